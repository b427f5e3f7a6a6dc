// The rendered blocks of the tie-point benchmarks: strips of frame images
// over textured terrain with relief (flown alternately), the matcher's
// records with ties measured as an operator would, and the error of a
// matched point against the true projection. Shared by tiematch_bench and
// tiestep_bench.
#ifndef BENCH_TIE_BLOCK_H
#define BENCH_TIE_BLOCK_H

#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <algorithm>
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
    SceneTerrain terrain;
    std::vector<SceneCamera> cameras;
    std::vector<int> strip, along;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> grey;
    int pairs = 0; /* neighbouring pairs: along a strip or across two */
};

/* Renders the block of strips x perStrip images of side pixels, ground
 * pixels of 1 m from 1500 m, 60 % forward and 30 % side overlap, and writes
 * its images as files named prefix0.img, prefix1.img, ... */
void sceneMake(Scene &s, int strips, int perStrip, int side, const std::string &prefix)
{
    s.strips = strips;
    s.perStrip = perStrip;
    s.side = side;
    s.terrain.seed = 11;
    s.terrain.relief = 80;
    s.terrain.finestTexture = 0.5;
    const double H = 1500, base = 0.4 * side, spacing = 0.7 * side;
    for (int st = 0; st < strips; st++)
        for (int k = 0; k < perStrip; k++) {
            SceneCamera c;
            c.columns = c.rows = side;
            c.focal = H;
            const int along = st % 2 ? perStrip - 1 - k : k;
            c.X = along * base + 3.0 * std::sin(1.7 * k + st);
            c.Y = -st * spacing + 2.0 * std::cos(2.3 * k + st);
            c.Z = s.terrain.meanHeight + H;
            c.omega = 0.01 * std::sin(1.3 * k + st);
            c.phi = 0.01 * std::cos(0.7 * k + 3 * st);
            c.kappa = (st % 2 ? M_PI : 0.0) + 0.02 * std::sin(k + st);
            s.cameras.push_back(c);
            s.strip.push_back(st);
            s.along.push_back(along);
        }
    for (size_t i = 0; i < s.cameras.size(); i++) {
        std::vector<double> px = sceneRender(s.cameras[i], s.terrain, 0.0, 0, 1.0);
        std::string file = prefix + std::to_string(i) + ".img", why;
        remove(file.c_str());
        if (!sceneWriteImage(file, px, side, side, KPIX_U8, &why)) {
            fprintf(stderr, "cannot write %s: %s\n", file.c_str(), why.c_str());
            exit(1);
        }
        s.files.push_back(file);
        std::vector<uint8_t> g(px.size());
        for (size_t k = 0; k < px.size(); k++) g[k] = (uint8_t)std::min(255.0, std::max(0.0, std::round(px[k])));
        s.grey.push_back(g);
    }
}

bool adjacent(const Scene &s, int i, int j)
{
    const int ds = std::abs(s.strip[(size_t)i] - s.strip[(size_t)j]);
    const int da = std::abs(s.along[(size_t)i] - s.along[(size_t)j]);
    return (ds == 0 && da == 1) || (ds == 1 && da == 0);
}

/* Error of a point of image j matched to (x, y) of image i, both in pixels
 * from the outer corner. */
double pointError(const Scene &s, int i, double x, double y, int j, double u, double v)
{
    double X, Y, Z, c, r;
    if (!sceneGroundOf(s.cameras[(size_t)i], s.terrain, x, y, &X, &Y, &Z) ||
        !sceneProject(s.cameras[(size_t)j], X, Y, Z, &c, &r))
        return 1e9;
    return std::hypot(c - u, r - v);
}

struct Quality {
    std::vector<double> errors;
    bool failed = false;
    std::set<std::pair<int, int>> seen; /* image pairs that share an observed point */
};

/* The matcher's records with ties measured as an operator would (each
 * ground point in one pair of adjacent images). */
std::vector<TieMatchImage> matcherInput(const Scene &s, TieMatchParameters &settings)
{
    const int n = (int)s.cameras.size(), side = s.side;
    settings = TieMatchParameters{};
    std::vector<TieMatchImage> images((size_t)n, TieMatchImage{});
    settings.ImageCount = (int16_t)n;
    settings.TotalTiePoints = 25;
    settings.CorrelationSize = 7;
    settings.SearchSize = 21;
    settings.LeastSquareSize = 21;
    settings.PointDensity = 100;
    settings.CoefficientLimit = 0.85f;
    settings.ExteriorAccuracy = 0.1f;
    settings.InitType = 1;
    std::vector<std::vector<double>> xy((size_t)n);
    std::vector<std::vector<int32_t>> ids((size_t)n);
    int32_t id = 0;
    const double step = 0.05 * side;
    for (double Y = -s.strips * 0.7 * side; Y <= 0.7 * side; Y += step)
        for (double X = -0.7 * side; X <= (s.perStrip + 0.7) * 0.4 * side + side; X += step) {
            id++;
            const double Z = sceneHeight(s.terrain, X, Y);
            std::vector<int> seeing;
            std::vector<double> at;
            for (int i = 0; i < n; i++) {
                double c, r;
                if (!sceneProject(s.cameras[(size_t)i], X, Y, Z, &c, &r)) continue;
                if (c < 0.12 * side || c >= 0.88 * side || r < 0.05 * side || r >= 0.95 * side) continue;
                seeing.push_back(i);
                at.push_back(c);
                at.push_back(r);
            }
            std::vector<std::pair<size_t, size_t>> pairs;
            for (size_t a = 0; a < seeing.size(); a++)
                for (size_t b = a + 1; b < seeing.size(); b++)
                    if (adjacent(s, seeing[a], seeing[b])) pairs.push_back({a, b});
            if (pairs.empty()) continue;
            const std::pair<size_t, size_t> &p = pairs[(size_t)id % pairs.size()];
            for (size_t a : {p.first, p.second}) {
                xy[(size_t)seeing[a]].push_back(at[2 * a]);
                xy[(size_t)seeing[a]].push_back(at[2 * a + 1]);
                ids[(size_t)seeing[a]].push_back(id);
            }
        }
    for (int i = 0; i < n; i++) {
        TieMatchImage &m = images[(size_t)i];
        const size_t k = ids[(size_t)i].size();
        m.FileName = kstr_Duplicate(s.files[(size_t)i].c_str());
        m.ImageNumber = i + 1;
        m.BlockIndex = i;
        m.Affine[0] = side / 2.0;
        m.Affine[1] = 1;
        m.Affine[3] = side / 2.0;
        m.Affine[5] = 1;
        m.MatchCount[0] = (int32_t)k;
        m.PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (k + 1));
        m.TieCoordinates = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * k + 2));
        m.MeasuredTies = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * k + 2));
        for (size_t q = 0; q < k; q++) {
            m.PointIds[q] = ids[(size_t)i][q];
            m.TieCoordinates[2 * q] = m.MeasuredTies[2 * q] = xy[(size_t)i][2 * q];
            m.TieCoordinates[2 * q + 1] = m.MeasuredTies[2 * q + 1] = xy[(size_t)i][2 * q + 1];
        }
    }
    return images;
}

void matcherFree(std::vector<TieMatchImage> &images)
{
    for (TieMatchImage &m : images) {
        kmsc_HeapFree(m.FileName);
        kmsc_HeapFree(m.PointIds);
        kmsc_HeapFree(m.TieCoordinates);
        kmsc_HeapFree(m.MeasuredTies);
        for (int l = 0; l < TIEMATCH_LEVELS; l++) kmsc_HeapFree(m.Features[l]);
    }
}

/* Every pair of observations of one id in the matcher's result: the first
 * one's ray onto the terrain, projected into the second image, against the
 * second one. */
void matcherErrors(const Scene &s, const std::vector<TieMatchImage> &images, Quality &q)
{
    const int n = (int)images.size();
    std::map<int32_t, std::vector<std::pair<int, int>>> byId;
    for (int i = 0; i < n; i++)
        for (int k = 1; k <= images[(size_t)i].FeatureCount[0]; k++)
            if (images[(size_t)i].PointIds && images[(size_t)i].PointIds[k])
                byId[images[(size_t)i].PointIds[k]].push_back({i, k});
    for (const auto &e : byId)
        for (size_t a = 0; a < e.second.size(); a++)
            for (size_t b = a + 1; b < e.second.size(); b++) {
                const int i = e.second[a].first, j = e.second[b].first;
                const TieFeature &fa = images[(size_t)i].Features[0][e.second[a].second];
                const TieFeature &fb = images[(size_t)j].Features[0][e.second[b].second];
                q.errors.push_back(pointError(s, i, fa.X, fa.Y, j, fb.X, fb.Y));
                q.seen.insert({i, j});
            }
}

/* The whole run of the matcher on the block (preparation, orientation from
 * the measured ties, topology, overlap, BaseComputation) and its errors. */
Quality runMatcher(const Scene &s)
{
    TieMatchParameters settings;
    std::vector<TieMatchImage> images = matcherInput(s, settings);
    Kerr_ErrorReport *err = nullptr;
    SetInitPa(&settings);
    EnsurePyramidAndStatis(images.data(), &settings, nullptr, &err);
    if (!err) GetImageParameter(images.data(), &settings, &err);
    if (!err) BlockTopo(images.data(), &settings, 4, &err);
    if (!err) OverlapFromTie(images.data(), &settings, &err);
    if (!err) BaseComputation(images.data(), &settings, nullptr, &err);
    Quality q;
    if (err) {
        fprintf(stderr, "matcher failed: %s\n", kerr_ErrorReportText(err));
        kerr_DeleteErrorReportEx(&err);
        q.failed = true;
    } else {
        matcherErrors(s, images, q);
    }
    matcherFree(images);
    return q;
}

#ifdef KT_HAVE_OPENCV
/* OpenCV on the same adjacent pairs: detection and description per image,
 * matching with the ratio test, RANSAC fundamental matrix at 1 px. */
Quality runOpenCv(const Scene &s, bool sift)
{
    const int n = (int)s.cameras.size();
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
            if (!adjacent(s, i, j)) continue;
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
