// Rendered blocks for the tie-point matcher's truth tests and benchmarks:
// strips of frame cameras over textured terrain with relief (odd strips
// flown back), their images written as files, the matcher's records with
// ties measured as an operator would, the whole run of the matcher, and
// every observation pair of its result held against the true geometry.
// Header-only (the benchmarks include it as well); writes only where the
// caller names.
#ifndef BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_RENDERED_BLOCK_H
#define BLOCKKIT_AUTOMATCH_TESTS_SUPPORT_RENDERED_BLOCK_H

#include "blockkit/automatch/tests/support/run_records.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct RenderedBlock {
    SceneTerrain terrain;
    std::vector<SceneCamera> cameras;
    std::vector<int> strip, along; /* each camera's strip and place along the strips */
    std::vector<std::string> files;
};

/* Strips along X flown alternately (odd strips back, kappa = pi), images of
 * side x side pixels, 60 % forward and 30 % side overlap, ground pixels of
 * about 1 m from 1500 m; the cameras' heights swing by up to heightSwing m
 * along the strips. */
inline RenderedBlock blockLayout(int strips, int perStrip, int side, double heightSwing)
{
    RenderedBlock t;
    t.terrain.seed = 11;
    t.terrain.meanHeight = 300;
    t.terrain.relief = 80;
    t.terrain.finestTexture = 0.5;
    const double H = 1500, gsd = 1.0, cover = side * gsd;
    const double base = 0.4 * cover, spacing = 0.7 * cover;
    for (int s = 0; s < strips; s++)
        for (int k = 0; k < perStrip; k++) {
            SceneCamera cam;
            cam.columns = cam.rows = side;
            cam.focal = H / gsd;
            int along = s % 2 ? perStrip - 1 - k : k;
            cam.X = along * base + 3.0 * std::sin(1.7 * k + s);
            cam.Y = -s * spacing + 2.0 * std::cos(2.3 * k + s);
            cam.Z = t.terrain.meanHeight + H + heightSwing * std::sin(0.9 * k + 2 * s);
            cam.omega = 0.01 * std::sin(1.3 * k + s);
            cam.phi = 0.01 * std::cos(0.7 * k + 3 * s);
            cam.kappa = (s % 2 ? M_PI : 0.0) + 0.02 * std::sin(k + s);
            t.cameras.push_back(cam);
            t.strip.push_back(s);
            t.along.push_back(along);
        }
    return t;
}

/* Renders the block's images and writes them as prefix0.img, prefix1.img,
 * ...: grey noise of `noise` levels (seeded per image), the strip
 * sixteenBitStrip (-1 none) in 16-bit pixels scaled by 200. Renders found
 * in *clean are taken, the others added to it (nullptr: none kept); *grey,
 * when given, gets each noise-free render in 8 bits. False with the reason
 * in *why when an image cannot be written. */
inline bool blockWrite(RenderedBlock &t, const std::string &prefix, double noise, int sixteenBitStrip,
                       std::vector<std::vector<double>> *clean, std::vector<std::vector<uint8_t>> *grey,
                       std::string *why)
{
    t.files.clear();
    for (size_t i = 0; i < t.cameras.size(); i++) {
        const SceneCamera &cam = t.cameras[i];
        const bool wide = t.strip[i] == sixteenBitStrip;
        const double scale = wide ? 200.0 : 1.0;
        std::vector<double> px;
        if (clean && clean->size() > i) {
            px = (*clean)[i];
        } else {
            px = sceneRender(cam, t.terrain, 0.0, 0, 1.0);
            if (clean) clean->push_back(px);
        }
        if (grey) {
            std::vector<uint8_t> g(px.size());
            for (size_t k = 0; k < px.size(); k++)
                g[k] = (uint8_t)std::min(255.0, std::max(0.0, std::round(px[k])));
            grey->push_back(g);
        }
        std::mt19937_64 rng(1000 + i);
        std::normal_distribution<double> spread(0.0, noise > 0 ? noise : 1.0);
        for (double &v : px) v = (v + (noise > 0 ? spread(rng) : 0.0)) * scale;
        const std::string file = prefix + std::to_string(i) + ".img";
        remove(file.c_str());
        if (!sceneWriteImage(file, px, cam.columns, cam.rows, wide ? KPIX_U16 : KPIX_U8, why)) return false;
        t.files.push_back(file);
    }
    return true;
}

/* Images next to each other in a strip or across two strips. */
inline bool blockAdjacent(const RenderedBlock &t, int i, int j)
{
    const int ds = std::abs(t.strip[(size_t)i] - t.strip[(size_t)j]);
    const int da = std::abs(t.along[(size_t)i] - t.along[(size_t)j]);
    return (ds == 0 && da == 1) || (ds == 1 && da == 0);
}

/* Ties measured in the images: ground points on a grid, projected into the
 * inner part of the images (images two bases apart share none: their common
 * band would give ties on one line, from which no plane map follows); the
 * ids are the grid cells. As an operator measures, each point in one pair
 * of adjacent images, so that every pair sharing ties overlaps broadly. */
inline void measureTies(const RenderedBlock &t, TieMatchImage *images)
{
    double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
    for (const SceneCamera &c : t.cameras) {
        minX = std::min(minX, c.X), maxX = std::max(maxX, c.X);
        minY = std::min(minY, c.Y), maxY = std::max(maxY, c.Y);
    }
    const double step = t.cameras[0].columns * 0.05;
    std::vector<std::vector<double>> xy(t.cameras.size());
    std::vector<std::vector<int32_t>> ids(t.cameras.size());
    int32_t id = 0;
    for (double Y = minY - 0.5 * t.cameras[0].rows; Y <= maxY + 0.5 * t.cameras[0].rows; Y += step)
        for (double X = minX - 0.5 * t.cameras[0].columns; X <= maxX + 0.5 * t.cameras[0].columns; X += step) {
            id++;
            const double Z = sceneHeight(t.terrain, X, Y);
            std::vector<int> seeing;
            std::vector<double> at;
            for (size_t i = 0; i < t.cameras.size(); i++) {
                double col, row;
                const SceneCamera &c = t.cameras[i];
                if (!sceneProject(c, X, Y, Z, &col, &row)) continue;
                if (col < 0.12 * c.columns || col >= 0.88 * c.columns || row < 0.05 * c.rows || row >= 0.95 * c.rows)
                    continue;
                seeing.push_back((int)i);
                at.push_back(col);
                at.push_back(row);
            }
            std::vector<std::pair<size_t, size_t>> pairs;
            for (size_t a = 0; a < seeing.size(); a++)
                for (size_t b = a + 1; b < seeing.size(); b++)
                    if (blockAdjacent(t, seeing[a], seeing[b])) pairs.push_back({a, b});
            if (pairs.empty()) continue;
            const std::pair<size_t, size_t> &p = pairs[(size_t)id % pairs.size()];
            for (size_t a : {p.first, p.second}) {
                xy[(size_t)seeing[a]].push_back(at[2 * a]);
                xy[(size_t)seeing[a]].push_back(at[2 * a + 1]);
                ids[(size_t)seeing[a]].push_back(id);
            }
        }
    for (size_t i = 0; i < t.cameras.size(); i++) {
        TieMatchImage &m = images[i];
        const size_t n = ids[i].size();
        m.MatchCount[0] = (int32_t)n;
        m.PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (n + 1));
        m.TieCoordinates = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 2));
        m.MeasuredTies = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 2));
        for (size_t k = 0; k < n; k++) {
            m.PointIds[k] = ids[i][k];
            m.TieCoordinates[2 * k] = m.MeasuredTies[2 * k] = xy[i][2 * k];
            m.TieCoordinates[2 * k + 1] = m.MeasuredTies[2 * k + 1] = xy[i][2 * k + 1];
        }
    }
}

/* The images and settings as the camera model makes them for a tie-point
 * start, with the measured ties, before SetInitPa. */
inline void blockMatcherInput(const RenderedBlock &t, int16_t points, std::vector<TieMatchImage> &images,
                              TieMatchParameters &settings)
{
    const int n = (int)t.cameras.size();
    tieRunSettings(settings, n, points);
    settings.InitType = 1;
    images.assign((size_t)n, TieMatchImage{});
    for (int i = 0; i < n; i++) {
        images[(size_t)i].FileName = kstr_Duplicate(t.files[(size_t)i].c_str());
        images[(size_t)i].ImageNumber = i + 1;
        images[(size_t)i].BlockIndex = i;
        images[(size_t)i].Affine[0] = t.cameras[(size_t)i].columns / 2.0;
        images[(size_t)i].Affine[1] = 1;
        images[(size_t)i].Affine[3] = t.cameras[(size_t)i].rows / 2.0;
        images[(size_t)i].Affine[5] = 1;
    }
    measureTies(t, images.data());
}

/* The run on a rendered block: the matcher's input, preparation,
 * orientation from the ties, topology, overlap and BaseComputation; the
 * first failure is left in *err. A sizeLimit above 0 replaces the
 * settings' SizeLimit. */
inline void matchBlock(const RenderedBlock &t, int16_t points, std::vector<TieMatchImage> &images,
                       TieMatchParameters &settings, Kerr_ErrorReport **err, int32_t sizeLimit = 0,
                       Kmet_MeterInfo *meter = nullptr)
{
    blockMatcherInput(t, points, images, settings);
    SetInitPa(&settings);
    if (sizeLimit > 0) settings.SizeLimit = sizeLimit;
    EnsurePyramidAndStatis(images.data(), &settings, nullptr, err);
    if (!*err) GetImageParameter(images.data(), &settings, err);
    if (!*err) BlockTopo(images.data(), &settings, 4, err);
    if (!*err) OverlapFromTie(images.data(), &settings, err);
    if (!*err) BaseComputation(images.data(), &settings, meter, err);
}

struct BlockErrors {
    std::vector<double> errors;
    std::map<std::pair<int, int>, int> pairPoints;                 /* lower image first */
    std::map<std::pair<int, int>, std::vector<double>> pairShifts; /* column, row offsets */
    std::vector<int> pointsPerImage;
};

/* Every pair of observations of one id: the first one's ray onto the
 * terrain, projected into the second image, against the second one. */
inline BlockErrors measureErrors(const RenderedBlock &t, const TieMatchImage *images, int n)
{
    BlockErrors r;
    std::map<int32_t, std::vector<std::pair<int, int>>> byId;
    r.pointsPerImage.assign((size_t)n, 0);
    for (int i = 0; i < n; i++)
        for (int k = 1; k <= images[i].FeatureCount[0]; k++)
            if (images[i].PointIds && images[i].PointIds[k] != 0) {
                byId[images[i].PointIds[k]].push_back({i, k});
                r.pointsPerImage[(size_t)i]++;
            }
    for (const auto &e : byId)
        for (size_t a = 0; a < e.second.size(); a++)
            for (size_t b = a + 1; b < e.second.size(); b++) {
                const int i = e.second[a].first, j = e.second[b].first;
                const TieFeature &fa = images[i].Features[0][e.second[a].second];
                const TieFeature &fb = images[j].Features[0][e.second[b].second];
                double X, Y, Z, col, row;
                if (!sceneGroundOf(t.cameras[(size_t)i], t.terrain, fa.X, fa.Y, &X, &Y, &Z) ||
                    !sceneProject(t.cameras[(size_t)j], X, Y, Z, &col, &row))
                    continue;
                r.errors.push_back(std::hypot(col - fb.X, row - fb.Y));
                r.pairPoints[{std::min(i, j), std::max(i, j)}]++;
                r.pairShifts[{i, j}].push_back(col - fb.X);
                r.pairShifts[{i, j}].push_back(row - fb.Y);
            }
    return r;
}

/* The q quantile of the values (NAN when there are none). */
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[(size_t)std::min((double)v.size() - 1, q * (double)v.size())];
}

#endif
