/*
 * A named pipe with a peer, for tests that hand the pipe to a call which
 * must refuse it. A thread waits at the pipe's other end, so that a call
 * that wrongly opens the pipe (and would wait there for ever) finds a peer:
 * it reads the peer's few bytes or writes into the peer, and returns, and
 * the test sees what the call did instead of hanging. A call that refuses
 * the pipe never opens it; the holder then releases the waiting peer.
 * `opened()` tells whether the call opened the pipe.
 */
#ifndef HOSTCORE_TESTS_SUPPORT_FIFO_PEER_H
#define HOSTCORE_TESTS_SUPPORT_FIFO_PEER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

struct FifoPeer {
    std::string path;
    bool made = false;
    std::thread peer;
    std::atomic<bool> released{false};
    std::atomic<bool> usedByCall{false};
    std::atomic<bool> done{false};

    /* The pipe at `fifoPath`; the peer writes `bytes` to a call that reads
     * the pipe (`callReads`), else reads what a call writes into it. */
    FifoPeer(const std::string &fifoPath, bool callReads, const std::string &bytes = "not a file at all\n")
        : path(fifoPath)
    {
        unlink(path.c_str());
        made = mkfifo(path.c_str(), 0600) == 0;
        if (!made) return;
        peer = std::thread([this, callReads, bytes] {
            /* waits until the other end is opened: by the call, or by the
             * holder releasing the peer */
            int fd = open(path.c_str(), callReads ? O_WRONLY : O_RDONLY);
            if (fd < 0) {
                done = true;
                return;
            }
            if (!released) usedByCall = true;
            if (callReads && !released) {
                ssize_t n = write(fd, bytes.data(), bytes.size());
                (void)n;
            } else if (!callReads) {
                char buf[4096];
                while (read(fd, buf, sizeof buf) > 0) usedByCall = true;
            }
            close(fd);
            done = true;
        });
    }
    /* Ends the peer: one still waiting, or not yet at its open, is given
     * the other end (read and write at once, which never waits) until it
     * has gone, and finds nobody there. */
    void finish()
    {
        if (!peer.joinable()) return;
        released = true;
        while (!done) {
            int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) close(fd);
            std::this_thread::yield();
        }
        peer.join();
    }
    bool opened()
    {
        finish();
        return usedByCall;
    }
    ~FifoPeer()
    {
        finish();
        if (made) unlink(path.c_str());
    }
    FifoPeer(const FifoPeer &) = delete;
    FifoPeer &operator=(const FifoPeer &) = delete;
};

#endif
