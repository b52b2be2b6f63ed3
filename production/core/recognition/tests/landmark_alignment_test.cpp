// Landmark alignment: the documented example, identity, scale factor and zero weights, the three
// decomposition cases, mirrored landmarks, and random similarity transforms whose truth is known by
// construction.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/landmark_alignment.hpp"

namespace {

using Point = Point_Generic<float>;

// The arctangent of 1 is a quarter of pi, which avoids M_PI, a macro that standard C++ does not
// promise.
double const pi = 4.0 * std::atan(1.0);

Point_List points(std::vector<Point> const& values) {
    Point_List list;
    for (Point const& p : values)
        list.append(p);
    return list;
}

Weight_List weights(std::vector<float> const& values) {
    Weight_List list;
    for (float w : values)
        list.append(w);
    return list;
}

// Turned by degrees (x' = x cos - y sin, y' = x sin + y cos), scaled, then moved; in double precision.
Point_List similar(Point_List const& p, double degrees, double scale, double tx, double ty) {
    // The cast to float comes last, so each coordinate is rounded once and the tolerances below
    // mostly measure the code under test.
    double const a = degrees * pi / 180.0;
    Point_List out;
    for (Point const& q : p)
        out.append(Point{float(scale * (q.x * std::cos(a) - q.y * std::sin(a)) + tx),
                         float(scale * (q.x * std::sin(a) + q.y * std::cos(a)) + ty)});
    return out;
}

// Every point gets weight 1 in the centre, scale and rotation lists alike, so the weighted
// centroid is the plain mean and a test using this record varies only the scale factor and the
// offset.
landmark_alignment_t record(Point_List reference, float scale_factor, float offset_x, float offset_y) {
    std::vector<float> const ones(reference.count(), 1.0f);
    return landmark_alignment_t{reference,    weights(ones), weights(ones), weights(ones),
                                scale_factor, offset_x,      offset_y};
}

// The mean of these five points is (64/5, 67/5) = (12.8, 13.4), which later expectations use. The
// list is shared between tests, so none of them may change it.
Point_List const example_reference = points({{0, 0}, {30, 2}, {15, 20}, {14, 35}, {5, 10}});

TEST(LandmarkAlignment, DocumentedExample) {
    landmark_alignment_t const m = record(example_reference, 1.0f, 0.0f, 10.0f);
    Point_List const landmarks = similar(example_reference, 30.0, 2.0, 100.0, 50.0);
    EXPECT_NEAR(alignment_angle(landmarks, m), 30.0f, 1e-3);
    // The scale leads from the landmarks back to the reference, so landmarks drawn twice as large
    // give 1/2.
    EXPECT_NEAR(alignment_scale(landmarks, m), 0.5f, 1e-6);
    Point const centre = alignment_center(landmarks, m);
    // The landmarks' centroid is about (108.77, 86.01). The offset (0, 10) turned by 30 degrees is
    // (-5, 8.66), and dividing it by the scale 0.5 gives (-10, 17.32), hence (98.77, 103.33).
    EXPECT_NEAR(centre.x, 98.77f, 1e-2);
    EXPECT_NEAR(centre.y, 103.33f, 1e-2);
    // The exact centre: the landmarks' centroid plus twice the offset turned by 30 degrees.
    Point const c = weighted_centroid(landmarks, m.centre_weights);
    EXPECT_NEAR(centre.x, c.x - 20.0 * std::sin(pi / 6.0), 1e-3);
    EXPECT_NEAR(centre.y, c.y + 20.0 * std::cos(pi / 6.0), 1e-3);
}

TEST(LandmarkAlignment, LandmarksOnTheReferencePoints) {
    landmark_alignment_t const m = record(example_reference, 1.0f, 3.0f, -4.0f);
    EXPECT_NEAR(alignment_scale(example_reference, m), 1.0f, 1e-6);
    EXPECT_NEAR(alignment_angle(example_reference, m), 0.0f, 1e-3);
    Point const centre = alignment_center(example_reference, m);
    // With scale 1 and angle 0 the offset is added to the centroid unchanged: 12.8 + 3 = 15.8 and
    // 13.4 - 4 = 9.4.
    EXPECT_NEAR(centre.x, 12.8f + 3.0f, 1e-4);
    EXPECT_NEAR(centre.y, 13.4f - 4.0f, 1e-4);
}

TEST(LandmarkAlignment, ScaleFactorScalesAndShortensTheOffset) {
    Point_List const landmarks = similar(example_reference, -40.0, 1.5, 20.0, -7.0);
    landmark_alignment_t const one = record(example_reference, 1.0f, 6.0f, 8.0f);
    landmark_alignment_t const two = record(example_reference, 2.0f, 6.0f, 8.0f);
    EXPECT_NEAR(alignment_scale(landmarks, two), 2.0f * alignment_scale(landmarks, one), 1e-6);
    Point const c = weighted_centroid(landmarks, one.centre_weights);
    Point const a = alignment_center(landmarks, one);
    Point const b = alignment_center(landmarks, two);
    // Lengths measured from the centroid do not depend on the angle, so these checks isolate the
    // effect of the scale on the offset.
    double const length_one = std::hypot(a.x - c.x, a.y - c.y);
    double const length_two = std::hypot(b.x - c.x, b.y - c.y);
    // The offset (6, 8) has length 10. Landmarks 1.5 times the reference size stretch it to 15; a
    // scale factor of 2 doubles the scale it is divided by, leaving 7.5.
    EXPECT_NEAR(length_one, 10.0 * 1.5, 1e-4);
    EXPECT_NEAR(length_two, length_one / 2.0, 1e-4);
}

TEST(LandmarkAlignment, ZeroWeightLeavesItsPointOut) {
    Point_List const landmarks = similar(example_reference, 75.0, 0.8, -30.0, 12.0);
    landmark_alignment_t const plain = record(example_reference, 1.0f, 4.0f, 2.0f);

    // The same points with an outlier of weight 0 in every list.
    Point_List with_outlier = example_reference.deep_copy();
    // The two extra points do not correspond under the similarity transform used above, so any
    // weight leaking to them would shift the scale, angle or centre.
    with_outlier.append(Point{500, -300});
    Point_List landmarks_with_outlier = landmarks.deep_copy();
    landmarks_with_outlier.append(Point{-1000, 77});
    // The weights still add up to 5, the same total as the five ones in the plain record.
    Weight_List const w = weights({1, 1, 1, 1, 1, 0});
    landmark_alignment_t const m{with_outlier, w, w, w, 1.0f, 4.0f, 2.0f};

    EXPECT_NEAR(alignment_scale(landmarks_with_outlier, m), alignment_scale(landmarks, plain), 1e-6);
    EXPECT_NEAR(alignment_angle(landmarks_with_outlier, m), alignment_angle(landmarks, plain), 1e-3);
    Point const a = alignment_center(landmarks_with_outlier, m);
    Point const b = alignment_center(landmarks, plain);
    EXPECT_NEAR(a.x, b.x, 1e-3);
    EXPECT_NEAR(a.y, b.y, 1e-3);
    EXPECT_NEAR(weighted_distance(landmarks_with_outlier, Point{1, 2}, w),
                weighted_distance(landmarks, Point{1, 2}, weights({1, 1, 1, 1, 1})), 1e-3);
}

// The arguments go in row by row: a and b form the top row, c and d the bottom one.
Float_Matrix matrix(float a, float b, float c, float d) {
    Float_Matrix m(2, 2);
    m(0, 0) = a;
    m(0, 1) = b;
    m(1, 0) = c;
    m(1, 1) = d;
    return m;
}

std::string text(Float_Matrix const& m) {
    return "[[" + std::to_string(m(0, 0)) + ", " + std::to_string(m(0, 1)) + "], [" +
           std::to_string(m(1, 0)) + ", " + std::to_string(m(1, 1)) + "]]";
}

TEST(LandmarkAlignment, DecompositionCases) {
    struct svd_case {
        char const* name;
        Float_Matrix h;
        // The expected return value of svd_2x2: 0 when the first ordering of the singular values
        // passes, 1 when the second one was needed.
        int attempt;
        float sigma[2];
    };
    // U and V must be the identity in all three cases, so each singular value has to stay in the
    // place of its diagonal entry. That is why diag(3, 1) expects {3, 1} and not a sorted pair.
    svd_case const cases[] = {
        {"zero matrix", matrix(0, 0, 0, 0), 0, {0, 0}},
        {"diag(1, 3): ascending order passes", matrix(1, 0, 0, 3), 0, {1, 3}},
        {"diag(3, 1): ascending order fails, descending passes", matrix(3, 0, 0, 1), 1, {3, 1}},
    };
    Float_Matrix const identity = matrix(1, 0, 0, 1);
    for (auto const& c : cases) {
        Float_Matrix u, v;
        Array<float> sigma;
        EXPECT_EQ(svd_2x2(c.h, u, v, sigma), c.attempt) << c.name;
        // Exact comparison is deliberate here, since the entries are small whole numbers and the
        // factors are the identity.
        EXPECT_EQ(sigma[0], c.sigma[0]) << c.name;
        EXPECT_EQ(sigma[1], c.sigma[1]) << c.name;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(u(r, k), identity(r, k)) << c.name << ": U = " << text(u);
                EXPECT_EQ(v(r, k), identity(r, k)) << c.name << ": V = " << text(v);
            }
    }
}

TEST(LandmarkAlignment, DecompositionReproducesRandomMatrices) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(-5.0f, 5.0f);
    for (int i = 0; i < 200; ++i) {
        // The compiler may evaluate the four draws in any order. This does no harm, because the
        // checks compare against h itself and not against a fixed list of numbers.
        Float_Matrix const h = matrix(value(random), value(random), value(random), value(random));
        Float_Matrix u, v;
        Array<float> sigma;
        svd_2x2(h, u, v, sigma);
        // The tolerance grows with the size of the entries: four entries of magnitude 5 allow an
        // error of 0.002, while a small matrix is held to a tighter absolute bound.
        double const tolerance =
            1e-4 * (std::fabs(h(0, 0)) + std::fabs(h(0, 1)) + std::fabs(h(1, 0)) + std::fabs(h(1, 1)));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
                // Element (r, c) of U * diag(sigma) * V transposed. The singular vectors are the
                // columns of u and v, so v is indexed by c first; swapping its indices would test
                // a different convention.
                double const back =
                    double(u(r, 0)) * sigma[0] * v(c, 0) + double(u(r, 1)) * sigma[1] * v(c, 1);
                ASSERT_NEAR(back, h(r, c), tolerance)
                    << "H = " << text(h) << ", U = " << text(u) << ", V = " << text(v);
                // The dot product of columns r and c of U, which has to be 1 for a column with
                // itself and 0 for two different ones.
                double const uu = double(u(0, r)) * u(0, c) + double(u(1, r)) * u(1, c);
                ASSERT_NEAR(uu, r == c ? 1.0 : 0.0, 1e-5) << "U = " << text(u) << " is not orthonormal";
            }
    }
}

TEST(LandmarkAlignment, MirroredLandmarksGiveTheBestProperRotation) {
    // The reference points mirrored about the y axis, then turned by 20 degrees.
    Point_List mirrored;
    // Negating x alone reverses the orientation of the shape, so no rotation can map the reference
    // onto these landmarks exactly and only a best fit remains.
    for (Point const& p : example_reference)
        mirrored.append(Point{-p.x, p.y});
    Point_List const landmarks = similar(mirrored, 20.0, 1.0, 0.0, 0.0);
    landmark_alignment_t const m = record(example_reference, 1.0f, 0.0f, 0.0f);

    // The uncorrected rotation is a reflection.
    Point_List const a = normalize_points(landmarks, m.rotation_weights);
    Point_List const b = normalize_points(example_reference, m.rotation_weights);
    // The sum of the outer products of matching normalised points, rebuilt here from the same
    // helpers so that its decomposition can be inspected. It has to start at zero because the loop
    // only adds; term is overwritten for each point.
    Float_Matrix h = matrix(0, 0, 0, 0);
    Float_Matrix term(2, 2);
    for (int i = 0; i < a.count(); ++i) {
        outer_product(a[i], b[i], term);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                h(r, c) += term(r, c);
    }
    Float_Matrix u, v;
    Array<float> sigma;
    svd_2x2(h, u, v, sigma);
    // The determinant of V * U transposed, written out: entry (i, j) of that product is v(i, 0) *
    // u(j, 0) + v(i, 1) * u(j, 1).
    double const det = (v(0, 0) * u(0, 0) + v(0, 1) * u(0, 1)) * (v(1, 0) * u(1, 0) + v(1, 1) * u(1, 1)) -
                       (v(0, 0) * u(1, 0) + v(0, 1) * u(1, 1)) * (v(1, 0) * u(0, 0) + v(1, 1) * u(0, 1));
    // This guards the test's own premise. Without a negative determinant the landmarks would not
    // exercise the reflection case, and the angle check below would prove little.
    EXPECT_LT(det, 0.0);

    // The proper rotation that best turns the normalised reference points onto the landmarks, in closed
    // form: atan2 of the summed cross and dot products.
    double cross = 0, dot = 0;
    // The angle runs from the reference b to the landmarks a, which fixes the order in the cross
    // product; exchanging the two would flip the sign. A common positive factor in both sums
    // cancels in atan2, so the normalised size does not matter.
    for (int i = 0; i < a.count(); ++i) {
        cross += double(b[i].x) * a[i].y - double(b[i].y) * a[i].x;
        dot += double(b[i].x) * a[i].x + double(b[i].y) * a[i].y;
    }
    EXPECT_NEAR(alignment_angle(landmarks, m), std::atan2(cross, dot) * 180.0 / pi, 1e-2);
}

TEST(LandmarkAlignment, RandomSimilarityTransforms) {
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> coordinate(-60.0, 60.0);
    // Staying 10 degrees short of a half turn keeps the measured angle from wrapping, where
    // 179.999 and -179.999 would be nearly the same rotation but differ by almost 360 in the
    // comparison.
    std::uniform_real_distribution<double> angle(-170.0, 170.0);
    // Drawing the logarithm evenly makes shrinking and enlarging equally likely: 0.2 to 1 covers
    // as much of the range as 1 to 5.
    std::uniform_real_distribution<double> log_scale(std::log(0.2), std::log(5.0));
    std::uniform_real_distribution<double> shift(-400.0, 400.0);
    std::uniform_real_distribution<float> weight(0.5f, 2.0f);
    std::uniform_int_distribution<int> count(5, 20);
    for (int trial = 0; trial < 200; ++trial) {
        int const n = count(random);
        Point_List reference;
        // Three independent lists of positive weights. The landmarks are an exact similarity of
        // the reference, so the angle and scale must come out the same whatever the weights, and
        // only the centroid depends on them.
        Weight_List wc, ws, wr;
        for (int i = 0; i < n; ++i) {
            reference.append(Point{float(coordinate(random)), float(coordinate(random))});
            wc.append(weight(random));
            ws.append(weight(random));
            wr.append(weight(random));
        }
        double const phi = angle(random);
        double const k = std::exp(log_scale(random));
        Point_List const landmarks = similar(reference, phi, k, shift(random), shift(random));
        float const dx = float(coordinate(random)) / 4.0f;
        float const dy = float(coordinate(random)) / 4.0f;
        landmark_alignment_t const m{reference, wc, ws, wr, 1.0f, dx, dy};
        std::string const what = "trial " + std::to_string(trial) + ": " + std::to_string(n) + " points, " +
                                 std::to_string(phi) + " degrees, scale " + std::to_string(k);

        EXPECT_NEAR(alignment_angle(landmarks, m), phi, 0.01) << what;
        // The allowed error is relative, 1e-5 of the expected 1/k, since the expected scale itself
        // ranges from 0.2 to 5.
        EXPECT_NEAR(alignment_scale(landmarks, m), 1.0 / k, 1e-5 / k) << what;
        Point const c = weighted_centroid(landmarks, wc);
        double const a = phi * pi / 180.0;
        Point const centre = alignment_center(landmarks, m);
        // With a scale factor of 1, dividing the offset by the scale 1/k multiplies it by k. The
        // offset is turned by phi and added to the landmarks' centroid under the centre weights,
        // so the shift needs no term of its own.
        EXPECT_NEAR(centre.x, c.x + k * (dx * std::cos(a) - dy * std::sin(a)), 1e-3) << what;
        EXPECT_NEAR(centre.y, c.y + k * (dx * std::sin(a) + dy * std::cos(a)), 1e-3) << what;
    }
}

TEST(LandmarkAlignment, RotationMatrixAndPerpendicular) {
    Float_Matrix const q = rotation_matrix(90.0f);
    // A quarter turn takes the x axis onto the y axis, the same sense of rotation as in similar().
    // The small tolerance is there because a floating-point cosine of 90 degrees need not be
    // exactly zero.
    EXPECT_NEAR(q(0, 0), 0.0f, 1e-7);
    EXPECT_NEAR(q(0, 1), -1.0f, 1e-7);
    EXPECT_NEAR(q(1, 0), 1.0f, 1e-7);
    EXPECT_NEAR(q(1, 1), 0.0f, 1e-7);

    struct perpendicular_case {
        double p, q;
        double expected[2];
    };
    // For (2, 4) the result is (-4/2, 1) = (-2, 1), whose dot product with the input is 2 * -2 + 4
    // * 1 = 0. A zero first component would make that division impossible, so (0, 4) expects (1,
    // 0).
    perpendicular_case const cases[] = {{2, 4, {-2, 1}}, {0, 4, {1, 0}}, {0, 0, {7, 8}}};
    for (auto const& c : cases) {
        // The outputs start at 7 and 8 so that the zero vector's case can show that they are left
        // as they were.
        double out[2] = {7, 8};
        perpendicular(c.p, c.q, out[0], out[1]);
        EXPECT_EQ(out[0], c.expected[0]) << "(" << c.p << ", " << c.q << ")";
        EXPECT_EQ(out[1], c.expected[1]) << "(" << c.p << ", " << c.q << ")";
    }
}

} // namespace
