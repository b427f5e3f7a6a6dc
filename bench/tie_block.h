// The rendered blocks of the tie-point benchmarks (the matcher's truth-test
// blocks, blockkit/automatch/tests/support/rendered_block.h, with the
// cameras at one height), kept with their pixels; the whole run of the
// matcher and its errors, and OpenCV's feature matching on the same
// neighbouring pairs with the error of each match against the true
// projection. Shared by tiematch_bench and tiestep_bench.
#ifndef BENCH_TIE_BLOCK_H
#define BENCH_TIE_BLOCK_H

#include "blockkit/automatch/tests/support/rendered_block.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef KT_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

struct Scene {
    int strips, perStrip, side;
    RenderedBlock block;
    std::vector<std::vector<uint8_t>> grey; /* the images' pixels, for OpenCV */
    int pairs = 0;                          /* neighbouring pairs: along a strip or across two */
};

/* Renders the block of strips x perStrip images of side pixels (the
 * cameras at one height) and writes its images as files named prefix0.img,
 * prefix1.img, ... */
void sceneMake(Scene &s, int strips, int perStrip, int side, const std::string &prefix)
{
    s.strips = strips;
    s.perStrip = perStrip;
    s.side = side;
    s.block = blockLayout(strips, perStrip, side, 0.0);
    std::string why;
    if (!blockWrite(s.block, prefix, 0.0, -1, nullptr, &s.grey, &why)) {
        fprintf(stderr, "cannot write the block's images: %s\n", why.c_str());
        exit(1);
    }
}

/* Error of a point of image j matched to (x, y) of image i, both in pixels
 * from the outer corner. */
double pointError(const Scene &s, int i, double x, double y, int j, double u, double v)
{
    double X, Y, Z, c, r;
    if (!sceneGroundOf(s.block.cameras[(size_t)i], s.block.terrain, x, y, &X, &Y, &Z) ||
        !sceneProject(s.block.cameras[(size_t)j], X, Y, Z, &c, &r))
        return 1e9;
    return std::hypot(c - u, r - v);
}

struct Quality {
    std::vector<double> errors;
    bool failed = false;
    std::set<std::pair<int, int>> seen; /* image pairs that share an observed point */
};

/* The run once per iteration of the state: the last run's quality, the
 * wall seconds it took in *seconds. */
template <typename Run> Quality timedRuns(benchmark::State &state, Run run, double *seconds)
{
    Quality q;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        q = run();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return q;
}

/* The whole run of the matcher on the block (preparation, orientation from
 * the measured ties, topology, overlap, BaseComputation) and its errors. */
Quality runMatcher(const Scene &s)
{
    TieMatchParameters settings;
    std::vector<TieMatchImage> images;
    Kerr_ErrorReport *err = nullptr;
    matchBlock(s.block, 25, images, settings, &err);
    Quality q;
    if (err) {
        fprintf(stderr, "matcher failed: %s\n", kerr_ErrorReportText(err));
        kerr_DeleteErrorReportEx(&err);
        q.failed = true;
    } else {
        BlockErrors r = measureErrors(s.block, images.data(), (int)images.size());
        q.errors = r.errors;
        for (const auto &p : r.pairPoints) q.seen.insert(p.first);
    }
    tieImagesFree(images);
    return q;
}

#ifdef KT_HAVE_OPENCV
/* OpenCV on the same adjacent pairs: detection and description per image,
 * matching with the ratio test, RANSAC fundamental matrix at 1 px. */
Quality runOpenCv(const Scene &s, bool sift)
{
    const int n = (int)s.block.cameras.size();
    cv::Ptr<cv::Feature2D> detector;
    if (sift)
        detector = cv::SIFT::create();
    else
        detector = cv::ORB::create(5000);
    std::vector<std::vector<cv::KeyPoint>> keys((size_t)n);
    std::vector<cv::Mat> descriptors((size_t)n);
    for (int i = 0; i < n; i++) {
        cv::Mat img(s.side, s.side, CV_8U, const_cast<uint8_t *>(s.grey[(size_t)i].data()));
        detector->detectAndCompute(img, cv::noArray(), keys[(size_t)i], descriptors[(size_t)i]);
    }
    cv::BFMatcher matcher(sift ? cv::NORM_L2 : cv::NORM_HAMMING);
    Quality q;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            if (!blockAdjacent(s.block, i, j)) continue;
            std::vector<std::vector<cv::DMatch>> knn;
            matcher.knnMatch(descriptors[(size_t)i], descriptors[(size_t)j], knn, 2);
            std::vector<cv::Point2f> a, b;
            for (const auto &m : knn)
                if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance) {
                    a.push_back(keys[(size_t)i][(size_t)m[0].queryIdx].pt);
                    b.push_back(keys[(size_t)j][(size_t)m[0].trainIdx].pt);
                }
            if (a.size() < 8) continue;
            std::vector<uint8_t> inliers;
            cv::findFundamentalMat(a, b, cv::FM_RANSAC, 1.0, 0.99, inliers);
            q.seen.insert({i, j});
            for (size_t k = 0; k < a.size(); k++)
                if (k < inliers.size() && inliers[k]) /* OpenCV puts pixel centres on whole numbers */
                    q.errors.push_back(pointError(s, i, a[k].x + 0.5, a[k].y + 0.5, j, b[k].x + 0.5, b[k].y + 0.5));
        }
    return q;
}
#endif

} // namespace

#endif
