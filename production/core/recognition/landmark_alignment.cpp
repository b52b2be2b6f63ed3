/*
 * Fits a face's landmarks to a model's reference points and derives the scale, angle and centre of
 * the cut. alignment_center is the outermost step: it asks for the angle and the scale, then adds
 * a turned offset to a centroid. The angle comes from normalising both point sets, summing
 * weighted outer products into a 2 x 2 matrix and reading a rotation from its singular value
 * decomposition, which rests on eigen_2x2. No mutable state is shared, so calls may come in any
 * order.
 */
#include "core/recognition/landmark_alignment.hpp"

#include <cmath>
#include <utility>

namespace {

// pi as the single-precision value of 4 atan(1), the value the stored angles were computed with.
float const pi = float(4.0 * std::atan(1.0));

// Element (r, c) of the matrices below is row r, column c.
Float_Matrix square_2x2() {
    return Float_Matrix(2, 2);
}

// Needs a weight for each point. The missing division by the total weight cancels in
// alignment_scale, where both spreads use the same weights.
float spread(Point_List const& points, Weight_List const& weights) {
    Point_Generic<float> const c = weighted_centroid(points, weights);
    float sum = 0.0f;
    for (int i = 0; i < points.count(); ++i) {
        float const dx = c.x - points[i].x;
        float const dy = c.y - points[i].y;
        sum += weights[i] * (dx * dx + dy * dy);
    }
    return sum;
}

// out = a b^T for 2 x 2 matrices.
void product_transposed(Float_Matrix const& a, Float_Matrix const& b, Float_Matrix const& out) {
    // out is written while a and b are still being read, so it must be a different matrix from
    // both.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            out(r, c) = a(r, 0) * b(c, 0) + a(r, 1) * b(c, 1);
}

} // namespace

Point_Generic<float> weighted_centroid(Point_List const& points, Weight_List const& weights) {
    float total = 0.0f;
    float sx = 0.0f;
    float sy = 0.0f;
    for (int i = 0; i < points.count(); ++i) {
        total += weights[i];
        sx += weights[i] * points[i].x;
        sy += weights[i] * points[i].y;
    }
    // Weights need not sum to 1: x values 0 and 4 with weights 1 and 3 give 12 * 0.25 = 3.
    float const inverse = 1.0f / total;
    return Point_Generic<float>{sx * inverse, sy * inverse};
}

// With a at the weighted centroid this is the square root of spread.
float weighted_distance(Point_List const& points, Point_Generic<float> a, Weight_List const& weights) {
    float sum = 0.0f;
    for (int i = 0; i < points.count(); ++i) {
        float const dx = a.x - points[i].x;
        float const dy = a.y - points[i].y;
        sum += weights[i] * (dx * dx + dy * dy);
    }
    return std::sqrt(sum);
}

Point_List normalize_points(Point_List const& points, Weight_List const& weights) {
    Point_Generic<float> const c = weighted_centroid(points, weights);
    // Brings the weighted spread to 1, so size drops out before the angle is fitted. The weights
    // are not multiplied into the points; alignment_angle applies them in its sum.
    float const k = 1.0f / std::sqrt(spread(points, weights));
    Point_List result(points.count());
    for (int i = 0; i < points.count(); ++i)
        result.append(Point_Generic<float>{(points[i].x - c.x) * k, (points[i].y - c.y) * k});
    return result;
}

void outer_product(Point_Generic<float> a, Point_Generic<float> b, Float_Matrix const& out) {
    // y comes first, and the matrix readings in alignment_angle and alignment_center depend on it:
    // with x first the angle would change sign.
    float const u[2] = {a.y, a.x};
    float const t[2] = {b.y, b.x};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            out(r, c) = u[r] * t[c];
}

void eigen_2x2(matrix_2x2d const& s, bool ascending, double& lambda1, double& lambda2, matrix_2x2d& e) {
    double const a = s.m[0][0];
    double const b = s.m[0][1];
    double const c = s.m[1][0];
    double const d = s.m[1][1];
    double const t = a + d;
    // For s = [[2, 1], [1, 2]], t is 4 and the determinant 3, so root is 2 and the values are 3
    // and 1.
    double const root = std::sqrt(t * t - 4.0 * (a * d - b * c));
    lambda1 = (t + root) * 0.5;
    lambda2 = (t - root) * 0.5;
    // Rounding can leave a zero eigenvalue slightly negative, and svd_2x2 takes its square root.
    if (lambda1 < 0.0) lambda1 = 0.0;
    if (lambda2 < 0.0) lambda2 = 0.0;
    if (ascending ? lambda1 > lambda2 : lambda2 > lambda1) std::swap(lambda1, lambda2);

    // Each column solves one row of (s - lambda I) e = 0, and the nonzero b or c in it keeps the
    // length below from being 0. A diagonal s gives the identity in either order, so columns and
    // values may be paired wrongly; the second attempt in svd_2x2 covers that.
    if (b != 0.0) {
        e.m[0][0] = b;
        e.m[1][0] = lambda1 - a;
        e.m[0][1] = b;
        e.m[1][1] = lambda2 - a;
    } else if (c != 0.0) {
        e.m[0][0] = lambda1 - d;
        e.m[1][0] = c;
        e.m[0][1] = lambda2 - d;
        e.m[1][1] = c;
    } else {
        e = matrix_2x2d{{{1.0, 0.0}, {0.0, 1.0}}};
    }
    for (int col = 0; col < 2; ++col) {
        double const length = std::sqrt(e.m[0][col] * e.m[0][col] + e.m[1][col] * e.m[1][col]);
        e.m[0][col] /= length;
        e.m[1][col] /= length;
    }
}

void perpendicular(double p, double q, double& out0, double& out1) {
    // (3, 4) gives (-4/3, 1), whose dot product with the input is 0. svd_2x2 brings it to unit
    // length afterwards.
    if (p != 0.0) {
        out0 = -q / p;
        out1 = 1.0;
    } else if (q != 0.0) {
        out0 = 1.0;
        out1 = -p / q;
    }
}

int svd_2x2(Float_Matrix const& h, Float_Matrix& u, Float_Matrix& v, Array<float>& sigma) {
    matrix_2x2d a;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            a.m[r][c] = h(r, c);
    matrix_2x2d s;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            s.m[r][c] = a.m[0][r] * a.m[0][c] + a.m[1][r] * a.m[1][c];
    float const tolerance =
        (std::fabs(h(0, 0)) + std::fabs(h(0, 1)) + std::fabs(h(1, 0)) + std::fabs(h(1, 1))) / 400.0f;

    u = square_2x2();
    v = square_2x2();
    sigma = Array<float>(2);
    int const last_attempt = 1;
    // For H = diag(2, 1) the ascending attempt pairs sigma (1, 2) with identity vectors, rebuilds
    // 1 where H has 2 and fails; the descending one has sigma (2, 1) and passes.
    for (int attempt = 0; attempt <= last_attempt; ++attempt) {
        double lambda[2];
        matrix_2x2d e;
        eigen_2x2(s, attempt == 0, lambda[0], lambda[1], e);
        sigma[0] = float(std::sqrt(lambda[0]));
        sigma[1] = float(std::sqrt(lambda[1]));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                v(r, c) = float(e.m[r][c]);
        // Any orthonormal U fits two zero singular values; normalising zero columns below would
        // divide 0 by 0.
        if (lambda[0] == 0.0 && lambda[1] == 0.0) {
            u(0, 0) = 1.0f;
            u(0, 1) = 0.0f;
            u(1, 0) = 0.0f;
            u(1, 1) = 1.0f;
            return attempt;
        }

        matrix_2x2d w; // U in double
        // H times an eigenvector is sigma times the matching column of U, hence the division that
        // follows.
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                w.m[r][c] = a.m[r][0] * e.m[0][c] + a.m[r][1] * e.m[1][c];
        for (int c = 0; c < 2; ++c)
            if (lambda[c] != 0.0) {
                w.m[0][c] /= sigma[c];
                w.m[1][c] /= sigma[c];
            }
        if ((lambda[0] == 0.0) != (lambda[1] == 0.0)) {
            int const replaced = lambda[0] == 0.0 ? 0 : 1;
            int const other = 1 - replaced;
            // diag(2, 0) in ascending order pairs the nonzero value with a zero column. Borrowing
            // the other column gives perpendicular a nonzero input.
            if (w.m[0][other] == 0.0 && w.m[1][other] == 0.0) {
                w.m[0][other] = w.m[0][replaced];
                w.m[1][other] = w.m[1][replaced];
            }
            perpendicular(w.m[0][other], w.m[1][other], w.m[0][replaced], w.m[1][replaced]);
        }
        for (int c = 0; c < 2; ++c) {
            float const length = float(std::sqrt(w.m[0][c] * w.m[0][c] + w.m[1][c] * w.m[1][c]));
            for (int r = 0; r < 2; ++r)
                u(r, c) = float(w.m[r][c] / length);
        }

        bool reproduces = true;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
                double const value =
                    double(u(r, 0)) * sigma[0] * v(c, 0) + double(u(r, 1)) * sigma[1] * v(c, 1);
                // Negated so that a NaN counts as a mismatch.
                if (!(std::fabs(value - double(h(r, c))) < double(tolerance))) reproduces = false;
            }
        if (reproduces) return attempt;
    }
    return last_attempt;
}

Float_Matrix rotation_matrix(float degrees) {
    float const a = pi * degrees / 180.0f;
    Float_Matrix q = square_2x2();
    q(0, 0) = std::cos(a);
    q(0, 1) = -std::sin(a);
    q(1, 0) = std::sin(a);
    q(1, 1) = std::cos(a);
    return q;
}

float alignment_scale(Point_List const& landmarks, landmark_alignment_t const& alignment) {
    Weight_List const& w = alignment.scale_weights;
    return std::sqrt(spread(alignment.reference_points, w)) / std::sqrt(spread(landmarks, w)) *
           alignment.scale_factor;
}

float alignment_angle(Point_List const& landmarks, landmark_alignment_t const& alignment) {
    Weight_List const& w = alignment.rotation_weights;
    Point_List const a = normalize_points(landmarks, w);
    Point_List const b = normalize_points(alignment.reference_points, w);
    Float_Matrix h = square_2x2();
    Float_Matrix term = square_2x2();
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            h(r, c) = 0.0f;
    for (int i = 0; i < a.count(); ++i) {
        outer_product(a[i], b[i], term);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                h(r, c) = h(r, c) + w[i] * term(r, c);
    }

    Float_Matrix u, v;
    Array<float> sigma;
    svd_2x2(h, u, v, sigma);
    Float_Matrix r = square_2x2();
    // V U^T is the rotation that takes the landmarks back onto the reference points.
    product_transposed(v, u, r);
    if (r(0, 0) * r(1, 1) - r(0, 1) * r(1, 0) < 0.0f) {
        // A reflection: turn the axis of the smaller singular value round.
        int const column = sigma[0] > sigma[1] ? 1 : 0;
        v(0, column) = -v(0, column);
        v(1, column) = -v(1, column);
        product_transposed(v, u, r);
    }
    // Landmarks turned by 90 degrees give r(0, 0) = 0 and r(0, 1) = -1, so atan2(1, 0) yields 90.
    return std::atan2(-r(0, 1), r(0, 0)) * 180.0f / pi;
}

Point_Generic<float> alignment_center(Point_List const& landmarks, landmark_alignment_t const& alignment) {
    float const theta = alignment_angle(landmarks, alignment);
    float const s = alignment_scale(landmarks, alignment);
    Point_Generic<float> const c = weighted_centroid(landmarks, alignment.centre_weights);
    // The angle is negated because offsets are taken as (y, x): theta 90, scale 2 and offset x 10
    // give d = 5 and q(0, 1) = 1, a move of 5 in y.
    Float_Matrix const q = rotation_matrix(-theta);
    float const b = alignment.offset_y / s;
    float const d = alignment.offset_x / s;
    return Point_Generic<float>{b * q(1, 0) + d * q(1, 1) + c.x, b * q(0, 0) + d * q(0, 1) + c.y};
}
