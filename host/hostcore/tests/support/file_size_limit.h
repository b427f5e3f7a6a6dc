/*
 * Files that take no byte past a given size, for tests of write failures:
 * while a holder lives, the process's file size limit is that size and the
 * signal the limit raises is ignored, so that every write beyond it fails
 * (EFBIG) as on a full disk. The limit and the signal's handling are put
 * back when the holder ends.
 */
#ifndef HOSTCORE_TESTS_SUPPORT_FILE_SIZE_LIMIT_H
#define HOSTCORE_TESTS_SUPPORT_FILE_SIZE_LIMIT_H

#include <csignal>
#include <sys/resource.h>

struct FileSizeLimit {
    struct rlimit before;
    void (*handler)(int);
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before);
        handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = before;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
};

#endif
