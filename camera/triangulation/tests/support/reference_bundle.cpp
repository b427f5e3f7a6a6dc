/*
 * Dense Gauss-Newton reference bundle adjustment (see reference_bundle.h).
 *
 * Residuals, film millimetres: for an observation (x, y) of point P on image
 * i, dx = x - xo, dy = y - yo, (dx', dy') = (dx, dy) - D(dx, dy) with D the
 * additional-parameter deformation, (U, V, W) = R^T (P - S), and
 * r = (dx' + f U / W, dy' + f V / W), weighted by the observation's weights.
 * Pseudo-observations: value minus observed value, with the stored weights.
 * Derivatives are central differences; the system is solved in full by a
 * dense Cholesky factorisation. Nothing of the data is written.
 */
#include "camera/triangulation/tests/support/reference_bundle.h"

#include <math.h>
#include <string.h>
#include <algorithm>

#include "demo/synthetic/block_generator.h"

namespace {

struct Model {
    const TriangulationData *d = nullptr;
    const TriangulationHeader *h = nullptr;
    int32_t nImg = 0, nPts = 0;
    int32_t apSet = 0, p = 0;
    bool apWeighted = false, perImageInt = false, commonInt = false;
    double r0sq = 0, spacing = 0;
    std::vector<double> img;    /* 9 per image */
    double common[3] = {0, 0, 0};
    std::vector<double> pt;     /* 3 per point */
    std::vector<double> ap, apScale;
    std::vector<int32_t> imgIdx; /* 9 per image, -1 fixed */
    std::vector<int32_t> ptIdx;  /* 3 per point */
    std::vector<int32_t> apIdx;
    std::vector<char> adjusted;  /* point takes part in the adjustment */
    std::vector<double *> unk;   /* value of each unknown */
    std::vector<double> step;    /* difference step of each unknown */
    std::vector<double> typical; /* size of a negligible change of each unknown */
    bool exact = false;          /* exact derivatives, else linearised at the observed point */
};

double *imageValue(Model &m, int32_t i, int32_t k)
{
    if (k >= 6 && m.commonInt)
        return &m.common[k - 6];
    return &m.img[9 * i + k];
}

bool weightedControlPoint(const Model &m, int32_t q)
{
    return m.h->GroundMode != 0 && q < m.h->VerticalControlEnd && m.d->ControlPoints[q].Class < 0;
}

bool controlled(const Model &m, int32_t q, int32_t a)
{
    if (q < m.h->FullControlEnd)
        return true;
    if (q < m.h->HorizontalControlEnd)
        return a < 2;
    if (q < m.h->VerticalControlEnd)
        return a == 2;
    return false;
}

double controlValue(const Model &m, int32_t q, int32_t a)
{
    const TriControlPoint &c = m.d->ControlPoints[q];
    return a == 0 ? c.X : (a == 1 ? c.Y : c.Z);
}

/* The pieces of one observation equation at the current values: f, U, V,
 * W, xo, yo and the deformation at the point reduced by `reduceX`, `reduceY`
 * (the principal point the deformation is evaluated at). */
struct Pieces {
    double f, U, V, W, xo, yo, ddx, ddy;
};

Pieces observationPieces(Model &m, int32_t i, const double *P, double x, double y, double reduceX, double reduceY)
{
    double par[9];
    for (int k = 0; k < 9; ++k)
        par[k] = *imageValue(m, i, k);
    double R[9];
    truthRotation(par + 3, m.h->AngleCode, R);
    double D[3] = {P[0] - par[0], P[1] - par[1], P[2] - par[2]};
    Pieces pc;
    pc.f = par[6];
    pc.U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    pc.V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    pc.W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    pc.xo = par[7];
    pc.yo = par[8];
    pc.ddx = pc.ddy = 0;
    if (m.p > 0)
        apDeformation(m.apSet, m.ap.data(), m.apScale.data(), x - reduceX, y - reduceY, m.r0sq, m.spacing, &pc.ddx,
                      &pc.ddy);
    return pc;
}

void observationResidual(Model &m, int32_t i, const double *P, double x, double y, double r[2])
{
    double xo = *imageValue(m, i, 7), yo = *imageValue(m, i, 8);
    Pieces pc = observationPieces(m, i, P, x, y, xo, yo);
    r[0] = x - pc.xo - pc.ddx + pc.f * pc.U / pc.W;
    r[1] = y - pc.yo - pc.ddy + pc.f * pc.V / pc.W;
}

/* Derivatives of the residual with respect to one unknown, by central
 * differences. Exact mode differentiates the residual itself. Observed-point
 * mode linearises at the observed image point: wherever the computed film
 * coordinate f U / W appears in a derivative it is replaced by the observed
 * one reduced to the principal point, and the deformation is held at the
 * observed point; this is the classical linearisation the adjustment uses,
 * whose solution differs from the exact minimum by a term of the order of
 * (residual) x (residual + deformation) / (film extent). */
void observationDerivative(Model &m, int32_t i, double *P, double x, double y, double *v, double h, bool exact,
                           double *jx, double *jy)
{
    double keep = *v;
    if (exact) {
        double rp[2], rm[2];
        *v = keep + h;
        observationResidual(m, i, P, x, y, rp);
        *v = keep - h;
        observationResidual(m, i, P, x, y, rm);
        *v = keep;
        *jx = (rp[0] - rm[0]) / (2 * h);
        *jy = (rp[1] - rm[1]) / (2 * h);
        return;
    }
    double xo = *imageValue(m, i, 7), yo = *imageValue(m, i, 8);
    Pieces c = observationPieces(m, i, P, x, y, xo, yo);
    double dx = x - xo, dy = y - yo;
    for (int k = 3; k < 6; ++k) {
        if (v != &m.img[9 * i + k])
            continue;
        /* An angle: rotate the ray through the observed point, direction
         * R (-dx/f, -dy/f, 1) scaled to W = 1, and differentiate R^T of it. */
        double R[9], Rp[9], Rm[9], ang[3];
        memcpy(ang, &m.img[9 * i + 3], sizeof ang);
        truthRotation(ang, m.h->AngleCode, R);
        double u[3] = {-dx / c.f, -dy / c.f, 1.0}, Dt[3];
        for (int a = 0; a < 3; ++a)
            Dt[a] = R[a * 3] * u[0] + R[a * 3 + 1] * u[1] + R[a * 3 + 2] * u[2];
        ang[k - 3] = keep + h;
        truthRotation(ang, m.h->AngleCode, Rp);
        ang[k - 3] = keep - h;
        truthRotation(ang, m.h->AngleCode, Rm);
        double d[3];
        for (int c3 = 0; c3 < 3; ++c3)
            d[c3] = ((Rp[c3] - Rm[c3]) * Dt[0] + (Rp[3 + c3] - Rm[3 + c3]) * Dt[1] + (Rp[6 + c3] - Rm[6 + c3]) * Dt[2]) /
                    (2 * h);
        *jx = c.f * d[0] + dx * d[2];
        *jy = c.f * d[1] + dy * d[2];
        return;
    }
    *v = keep + h;
    Pieces a = observationPieces(m, i, P, x, y, xo, yo);
    *v = keep - h;
    Pieces b = observationPieces(m, i, P, x, y, xo, yo);
    *v = keep;
    double df = (a.f - b.f) / (2 * h), dU = (a.U - b.U) / (2 * h), dV = (a.V - b.V) / (2 * h),
           dW = (a.W - b.W) / (2 * h), dxo = (a.xo - b.xo) / (2 * h), dyo = (a.yo - b.yo) / (2 * h),
           dddx = (a.ddx - b.ddx) / (2 * h), dddy = (a.ddy - b.ddy) / (2 * h);
    *jx = -dx * df / c.f + c.f * dU / c.W + dx * dW / c.W - dxo - dddx;
    *jy = -dy * df / c.f + c.f * dV / c.W + dy * dW / c.W - dyo - dddy;
}

/* Dense Cholesky of the symmetric matrix A (n x n, full storage) in place,
 * lower triangle; false when not positive definite. */
bool cholesky(std::vector<double> &A, int32_t n)
{
    for (int32_t j = 0; j < n; ++j) {
        double s = A[(size_t)j * n + j];
        for (int32_t k = 0; k < j; ++k)
            s -= A[(size_t)j * n + k] * A[(size_t)j * n + k];
        if (!(s > 0))
            return false;
        double l = sqrt(s);
        A[(size_t)j * n + j] = l;
        for (int32_t i = j + 1; i < n; ++i) {
            double t = A[(size_t)i * n + j];
            const double *ai = &A[(size_t)i * n], *aj = &A[(size_t)j * n];
            for (int32_t k = 0; k < j; ++k)
                t -= ai[k] * aj[k];
            A[(size_t)i * n + j] = t / l;
        }
    }
    return true;
}

void choleskySolve(const std::vector<double> &L, int32_t n, std::vector<double> &b)
{
    for (int32_t i = 0; i < n; ++i) {
        double s = b[i];
        for (int32_t k = 0; k < i; ++k)
            s -= L[(size_t)i * n + k] * b[k];
        b[i] = s / L[(size_t)i * n + i];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int32_t k = i + 1; k < n; ++k)
            s -= L[(size_t)k * n + i] * b[k];
        b[i] = s / L[(size_t)i * n + i];
    }
}

/* Builds the normal equations at the current values; returns omega and the
 * number of residual components. */
double buildNormals(Model &m, std::vector<double> &N, std::vector<double> &g, int32_t *components)
{
    const int32_t n = (int32_t)m.unk.size();
    N.assign((size_t)n * n, 0.0);
    g.assign(n, 0.0);
    double omega = 0;
    int32_t comps = 0;
    std::vector<int32_t> local;
    std::vector<double> J;
    auto accumulate = [&](const std::vector<int32_t> &idx, const std::vector<double> &Jr, double w, double r) {
        for (size_t a = 0; a < idx.size(); ++a) {
            g[idx[a]] += w * Jr[a] * r;
            for (size_t b = 0; b < idx.size(); ++b)
                N[(size_t)idx[a] * n + idx[b]] += w * Jr[a] * Jr[b];
        }
    };
    for (int32_t q = 0; q < m.nPts; ++q) {
        if (!m.adjusted[q])
            continue;
        for (int32_t o = m.d->Points[q].FirstObservation; o < m.d->Points[q + 1].FirstObservation; ++o) {
            const TriObservation &ob = m.d->Observations[o];
            if (ob.Target < 0)
                continue;
            int32_t i = ob.Target;
            local.clear();
            for (int k = 0; k < 9; ++k)
                if (m.imgIdx[9 * i + k] >= 0)
                    local.push_back(m.imgIdx[9 * i + k]);
            for (int32_t k = 0; k < m.p; ++k)
                local.push_back(m.apIdx[k]);
            for (int a = 0; a < 3; ++a)
                if (m.ptIdx[3 * q + a] >= 0)
                    local.push_back(m.ptIdx[3 * q + a]);
            double r[2];
            double *P = &m.pt[3 * q];
            observationResidual(m, i, P, ob.X, ob.Y, r);
            std::vector<double> Jx(local.size()), Jy(local.size());
            for (size_t u = 0; u < local.size(); ++u)
                observationDerivative(m, i, P, ob.X, ob.Y, m.unk[local[u]], m.step[local[u]], m.exact, &Jx[u], &Jy[u]);
            accumulate(local, Jx, ob.SigmaX, r[0]);
            accumulate(local, Jy, ob.SigmaY, r[1]);
            omega += ob.SigmaX * r[0] * r[0] + ob.SigmaY * r[1] * r[1];
            comps += 2;
        }
        if (weightedControlPoint(m, q)) {
            for (int a = 0; a < 3; ++a) {
                double w = m.d->ControlPoints[q].Sigmas[a];
                if (!controlled(m, q, a) || w == 0.0)
                    continue;
                double r = m.pt[3 * q + a] - controlValue(m, q, a);
                accumulate({m.ptIdx[3 * q + a]}, {1.0}, w, r);
                omega += w * r * r;
                ++comps;
            }
        }
    }
    /* Exterior pseudo-observations. */
    if (m.h->ExteriorMode != 0)
        for (int32_t i = 0; i < m.nImg; ++i)
            for (int k = 0; k < 6; ++k) {
                double w = m.d->Images[i].Sigmas[k];
                if (w == 0.0f || m.imgIdx[9 * i + k] < 0)
                    continue;
                double r = m.img[9 * i + k] - m.d->Images[i].Observed[k];
                accumulate({m.imgIdx[9 * i + k]}, {1.0}, w, r);
                omega += w * r * r;
                ++comps;
            }
    /* Interior pseudo-observations. */
    if (m.h->InteriorMode < 0) {
        for (int32_t i = 0; i < m.nImg; ++i) {
            if (m.commonInt && i > 0)
                break;
            for (int k = 6; k < 9; ++k) {
                double w = m.d->Images[i].Sigmas[k];
                if (m.perImageInt && w == 0.0f)
                    continue;
                double r = *imageValue(m, i, k) - m.d->Images[i].Observed[k];
                accumulate({m.imgIdx[9 * i + k]}, {1.0}, w, r);
                omega += w * r * r;
                ++comps;
            }
        }
    }
    /* Additional-parameter pseudo-observations. */
    if (m.apWeighted)
        for (int32_t k = 0; k < m.p; ++k) {
            double r = m.ap[k];
            accumulate({m.apIdx[k]}, {1.0}, 0.5, r);
            omega += 0.5 * r * r;
            ++comps;
        }
    *components = comps;
    return omega;
}

/* Intersection of point q with the current orientation: rays and, for a
 * weighted control point, its control values. False with fewer than two
 * rays or a singular system. */
bool intersectPoint(Model &m, int32_t q, int32_t maxSteps, double out[3])
{
    double P[3] = {m.pt[3 * q], m.pt[3 * q + 1], m.pt[3 * q + 2]};
    int32_t rays = 0;
    for (int32_t o = m.d->Points[q].FirstObservation; o < m.d->Points[q + 1].FirstObservation; ++o)
        rays += m.d->Observations[o].Target >= 0;
    if (rays < 2)
        return false;
    for (int it = 0; it < maxSteps; ++it) {
        double A[9] = {0}, b[3] = {0};
        for (int32_t o = m.d->Points[q].FirstObservation; o < m.d->Points[q + 1].FirstObservation; ++o) {
            const TriObservation &ob = m.d->Observations[o];
            if (ob.Target < 0)
                continue;
            double r[2], J[2][3];
            observationResidual(m, ob.Target, P, ob.X, ob.Y, r);
            for (int a = 0; a < 3; ++a)
                observationDerivative(m, ob.Target, P, ob.X, ob.Y, &P[a], 0.05, m.exact, &J[0][a], &J[1][a]);
            double w[2] = {ob.SigmaX, ob.SigmaY};
            for (int c = 0; c < 2; ++c)
                for (int a = 0; a < 3; ++a) {
                    b[a] -= w[c] * J[c][a] * r[c];
                    for (int e = 0; e < 3; ++e)
                        A[a * 3 + e] += w[c] * J[c][a] * J[c][e];
                }
        }
        if (weightedControlPoint(m, q))
            for (int a = 0; a < 3; ++a) {
                double w = m.d->ControlPoints[q].Sigmas[a];
                if (!controlled(m, q, a) || w == 0.0)
                    continue;
                A[a * 3 + a] += w;
                b[a] -= w * (P[a] - controlValue(m, q, a));
            }
        std::vector<double> L(A, A + 9), x(b, b + 3);
        if (!cholesky(L, 3))
            return false;
        choleskySolve(L, 3, x);
        double mx = 0;
        for (int a = 0; a < 3; ++a) {
            P[a] += x[a];
            mx = std::max(mx, fabs(x[a]));
        }
        if (mx < 1e-12)
            break;
    }
    memcpy(out, P, sizeof P);
    return true;
}

} // namespace

ReferenceResult referenceBundle(const TriangulationData *data, const ReferenceOptions &opt)
{
    ReferenceResult res;
    Model m;
    m.d = data;
    m.h = data->Header;
    m.exact = opt.exactDerivatives;
    const TriangulationHeader *h = m.h;
    m.nImg = h->ImageCount;
    m.nPts = h->PointCount;
    m.apSet = abs(h->ApModel);
    m.p = apSetSize(m.apSet);
    if (m.p == 0)
        m.apSet = 0;
    m.apWeighted = h->ApModel < 0 && m.p > 0;
    m.perImageInt = abs(h->InteriorMode) == 2;
    m.commonInt = abs(h->InteriorMode) == 1;
    m.r0sq = h->RadialReference;
    m.spacing = h->GridSpacing;
    m.img.resize(9 * m.nImg);
    for (int32_t i = 0; i < m.nImg; ++i)
        memcpy(&m.img[9 * i], data->Images[i].Parameters, 9 * sizeof(double));
    if (m.commonInt)
        for (int k = 0; k < 3; ++k) {
            double s = 0;
            for (int32_t i = 0; i < m.nImg; ++i)
                s += m.img[9 * i + 6 + k];
            m.common[k] = s / m.nImg;
        }
    m.pt.resize(3 * m.nPts);
    for (int32_t q = 0; q < m.nPts; ++q) {
        m.pt[3 * q] = data->Points[q].X;
        m.pt[3 * q + 1] = data->Points[q].Y;
        m.pt[3 * q + 2] = data->Points[q].Z;
    }
    m.ap.assign(m.p, 0.0);
    m.apScale.resize(m.p);
    for (int32_t k = 0; k < m.p; ++k)
        m.apScale[k] = apScale(m.apSet, k, h->InverseFocal);

    /* Unknowns. */
    auto addUnknown = [&](double *v, double st, double typ) {
        m.unk.push_back(v);
        m.step.push_back(st);
        m.typical.push_back(typ);
        return (int32_t)m.unk.size() - 1;
    };
    m.imgIdx.assign(9 * m.nImg, -1);
    for (int32_t i = 0; i < m.nImg; ++i)
        for (int k = 0; k < 6; ++k)
            if (data->Images[i].ParameterStatus[k] != 0)
                m.imgIdx[9 * i + k] = addUnknown(&m.img[9 * i + k], k < 3 ? 0.05 : 5e-5, k < 3 ? 1.0 : 1e-3);
    if (m.perImageInt)
        for (int32_t i = 0; i < m.nImg; ++i)
            for (int k = 6; k < 9; ++k)
                m.imgIdx[9 * i + k] = addUnknown(&m.img[9 * i + k], 1e-3, 1e-3);
    if (m.commonInt)
        for (int k = 0; k < 3; ++k) {
            int32_t u = addUnknown(&m.common[k], 1e-3, 1e-3);
            for (int32_t i = 0; i < m.nImg; ++i)
                m.imgIdx[9 * i + 6 + k] = u;
        }
    m.apIdx.resize(m.p);
    for (int32_t k = 0; k < m.p; ++k)
        m.apIdx[k] = addUnknown(&m.ap[k], 1e-3, 1.0);
    m.adjusted.assign(m.nPts, 0);
    m.ptIdx.assign(3 * m.nPts, -1);
    for (int32_t q = 0; q < m.nPts; ++q) {
        int16_t st = data->Points[q].State;
        bool takesPart = st == POINT_ACTIVE || (opt.checkPointsAsTies && st == POINT_CHECK);
        if (!takesPart)
            continue;
        m.adjusted[q] = 1;
        bool fixedControl = q < h->VerticalControlEnd && !weightedControlPoint(m, q);
        for (int a = 0; a < 3; ++a)
            if (!(fixedControl && controlled(m, q, a)))
                m.ptIdx[3 * q + a] = addUnknown(&m.pt[3 * q + a], 0.05, 1.0);
    }
    const int32_t n = (int32_t)m.unk.size();
    res.unknowns = n;

    /* Gauss-Newton. */
    std::vector<double> N, g;
    int32_t comps = 0;
    double omega = 0;
    for (int32_t it = 1; it <= opt.maxIterations; ++it) {
        omega = buildNormals(m, N, g, &comps);
        std::vector<double> L = N, delta(n);
        for (int32_t k = 0; k < n; ++k)
            delta[k] = -g[k];
        if (!cholesky(L, n)) {
            res.why = "reference normal matrix is singular";
            return res;
        }
        choleskySolve(L, n, delta);
        double worst = 0;
        for (int32_t k = 0; k < n; ++k) {
            *m.unk[k] += delta[k];
            worst = std::max(worst, fabs(delta[k]) / m.typical[k]);
        }
        res.iterations = it;
        if (worst < 3e-8) {
            res.converged = true;
            break;
        }
    }
    omega = buildNormals(m, N, g, &comps);
    res.omega = omega;
    res.redundancy = comps - n;
    res.sigma0Mm = res.redundancy > 0 ? sqrt(omega / res.redundancy) : 0.0;

    /* Results. */
    res.images.resize(9 * m.nImg);
    for (int32_t i = 0; i < m.nImg; ++i)
        for (int k = 0; k < 9; ++k)
            res.images[9 * i + k] = *imageValue(m, i, k);
    res.apValues = m.ap;
    res.apScales = m.apScale;
    res.intersected.assign(3 * m.nPts, NAN);
    for (int32_t q = 0; q < m.nPts; ++q) {
        int16_t st = data->Points[q].State;
        if (st != POINT_ACTIVE && st != POINT_CHECK)
            continue;
        bool fixedControl = q < h->VerticalControlEnd && !weightedControlPoint(m, q);
        double P[3];
        if (fixedControl && m.nImg > 1) {
            /* A fixed control point is re-intersected with all three
             * coordinates free, one step from its given coordinates and its
             * free coordinates; the free ones (Z of a horizontal point, X
             * and Y of a vertical one) keep the step's value between
             * iterations. The adjustment leaves the last step's result in
             * the point, and its image residuals use the given coordinates
             * with those free values. */
            double start[3] = {m.pt[3 * q], m.pt[3 * q + 1], m.pt[3 * q + 2]};
            bool done = false;
            for (int pass = 0; pass < 100 && !done; ++pass) {
                double save[3];
                memcpy(save, &m.pt[3 * q], sizeof save);
                memcpy(&m.pt[3 * q], start, sizeof start);
                bool ok = intersectPoint(m, q, 1, P);
                memcpy(&m.pt[3 * q], save, sizeof save);
                if (!ok)
                    break;
                double change = 0;
                for (int a = 0; a < 3; ++a)
                    if (!controlled(m, q, a)) {
                        change = std::max(change, fabs(P[a] - start[a]));
                        start[a] = P[a];
                    }
                memcpy(&res.intersected[3 * q], P, sizeof P);
                done = change < 1e-12;
            }
            for (int a = 0; a < 3; ++a)
                if (!controlled(m, q, a))
                    m.pt[3 * q + a] = start[a];
            continue;
        }
        if (intersectPoint(m, q, 30, P))
            memcpy(&res.intersected[3 * q], P, sizeof P);
        if (st == POINT_CHECK && !m.adjusted[q] && intersectPoint(m, q, 30, P))
            memcpy(&m.pt[3 * q], P, sizeof P);
    }
    res.points = m.pt;
    res.residuals.assign(2 * (size_t)h->ObservationCount, NAN);
    for (int32_t q = 0; q < m.nPts; ++q) {
        int16_t st = data->Points[q].State;
        if (st != POINT_ACTIVE && st != POINT_CHECK)
            continue;
        for (int32_t o = data->Points[q].FirstObservation; o < data->Points[q + 1].FirstObservation; ++o) {
            const TriObservation &ob = data->Observations[o];
            if (ob.Target < 0)
                continue;
            double r[2];
            observationResidual(m, ob.Target, &m.pt[3 * q], ob.X, ob.Y, r);
            res.residuals[2 * o] = -r[0];
            res.residuals[2 * o + 1] = -r[1];
        }
    }

    /* Theoretical accuracy from the inverse of the final normal matrix. */
    res.imageSigma.assign(9 * m.nImg, 0.0);
    res.pointSigma.assign(3 * m.nPts, 0.0);
    if (opt.computeCovariance) {
        std::vector<double> L = N;
        if (cholesky(L, n)) {
            std::vector<double> diag(n), e(n);
            for (int32_t k = 0; k < n; ++k) {
                std::fill(e.begin(), e.end(), 0.0);
                e[k] = 1.0;
                choleskySolve(L, n, e);
                diag[k] = e[k];
            }
            double s0 = h->Sigma0;
            for (int32_t i = 0; i < m.nImg; ++i)
                for (int k = 0; k < 9; ++k)
                    if (m.imgIdx[9 * i + k] >= 0)
                        res.imageSigma[9 * i + k] = s0 * sqrt(diag[m.imgIdx[9 * i + k]]);
            for (int32_t q = 0; q < 3 * m.nPts; ++q)
                if (m.ptIdx[q] >= 0)
                    res.pointSigma[q] = s0 * sqrt(diag[m.ptIdx[q]]);
            std::vector<int32_t> checkUnknowns;
            for (int32_t q = 0; q < m.nPts; ++q)
                if (data->Points[q].State == POINT_CHECK && m.adjusted[q]) {
                    res.checkPoints.push_back(q);
                    for (int a = 0; a < 3; ++a)
                        checkUnknowns.push_back(m.ptIdx[3 * q + a]);
                }
            const size_t nc = checkUnknowns.size();
            res.checkCovariance.assign(nc * nc, 0.0);
            for (size_t k = 0; k < nc; ++k) {
                std::fill(e.begin(), e.end(), 0.0);
                e[checkUnknowns[k]] = 1.0;
                choleskySolve(L, n, e);
                for (size_t l = 0; l < nc; ++l)
                    res.checkCovariance[k * nc + l] = s0 * s0 * e[checkUnknowns[l]];
            }
            res.apCovariance.assign((size_t)m.p * m.p, 0.0);
            for (int32_t k = 0; k < m.p; ++k) {
                std::fill(e.begin(), e.end(), 0.0);
                e[m.apIdx[k]] = 1.0;
                choleskySolve(L, n, e);
                for (int32_t l = 0; l < m.p; ++l)
                    res.apCovariance[(size_t)k * m.p + l] = s0 * s0 * e[m.apIdx[l]];
            }
        }
    }
    res.ok = res.converged;
    if (!res.ok && !res.why)
        res.why = "reference did not converge";
    return res;
}
