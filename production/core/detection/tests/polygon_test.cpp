// Convex polygon intersection against OpenCV's intersectConvexConvex (and exact clipping where OpenCV
// misjudges a touching vertex) on random quadrilaterals of several kinds, and the area and ordering rules on
// small cases.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/detection/polygon.hpp"

namespace {

using point = polygon::point_t;

// Corners lie at the half diagonal, half times the square root of two, a quarter turn apart. The
// side is therefore 2 * half, and an angle of 0 puts a corner, not an edge, on the x axis: half 1
// at the origin gives a first corner at about (1.414, 0).
std::vector<point> rotated_square(float cx, float cy, float half, float angle) {
    std::vector<point> out;
    for (int k = 0; k < 4; ++k) {
        float const a = angle + float(k) * 1.5707964f;
        out.push_back({cx + half * std::cos(a) * 1.4142135f, cy + half * std::sin(a) * 1.4142135f});
    }
    return out;
}

// The last argument makes OpenCV count a polygon lying wholly inside the other as overlap, which
// the nested kind below needs.
float opencv_area(std::vector<point> const& a, std::vector<point> const& b) {
    std::vector<cv::Point2f> ca, cb, out;
    for (auto const& p : a)
        ca.emplace_back(p.x, p.y);
    for (auto const& p : b)
        cb.emplace_back(p.x, p.y);
    return cv::intersectConvexConvex(ca, cb, out, true);
}

// Sutherland-Hodgman clipping in double precision, a second independent reference for touching cases.
double clipped_area(std::vector<point> const& a, std::vector<point> const& b) {
    // Shoelace formula, positive for counter-clockwise points with y pointing up. The sign is kept
    // because the winding of the clip polygon is decided from it.
    auto const signed_area = [](std::vector<std::pair<double, double>> const& p) {
        double s = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            auto const& [x0, y0] = p[k];
            auto const& [x1, y1] = p[(k + 1) % p.size()];
            s += x0 * y1 - y0 * x1;
        }
        return s / 2;
    };
    std::vector<std::pair<double, double>> subject, clip;
    for (auto const& p : a)
        subject.emplace_back(p.x, p.y);
    for (auto const& p : b)
        clip.emplace_back(p.x, p.y);
    // The side test below takes the left of each clip edge as inside, so the clip polygon must run
    // counter-clockwise. The subject may have either winding, since only the absolute area is
    // returned.
    if (signed_area(clip) < 0) std::reverse(clip.begin(), clip.end());
    // Each clip edge cuts what the previous edges left over, and an empty remainder ends the work
    // early.
    for (std::size_t k = 0; k < clip.size() && !subject.empty(); ++k) {
        auto const [cx0, cy0] = clip[k];
        auto const [cx1, cy1] = clip[(k + 1) % clip.size()];
        // Cross product of the clip edge with the vector to p: positive on the left, zero on the
        // line itself.
        auto const side = [&](std::pair<double, double> const& p) {
            return (cx1 - cx0) * (p.second - cy0) - (cy1 - cy0) * (p.first - cx0);
        };
        std::vector<std::pair<double, double>> out;
        for (std::size_t i = 0; i < subject.size(); ++i) {
            auto const& cur = subject[i];
            auto const& next = subject[(i + 1) % subject.size()];
            double const sc = side(cur), sn = side(next);
            // Points exactly on the line count as inside, so touching vertices are kept.
            if (sc >= 0) out.push_back(cur);
            if ((sc >= 0) != (sn >= 0)) {
                // The two sides differ here, so sc - sn cannot be zero. With sc = 3 and sn = -1
                // the crossing lies at t = 0.75 of the way from cur to next.
                double const t = sc / (sc - sn);
                out.emplace_back(cur.first + t * (next.first - cur.first),
                                 cur.second + t * (next.second - cur.second));
            }
        }
        subject = out;
    }
    // A remainder of one or two points is a mere touch and has no area.
    return subject.size() < 3 ? 0.0 : std::fabs(signed_area(subject));
}

TEST(Polygon, IntersectionAreaAgreesWithOpenCV) {
    // A fixed seed lets a reported case number be reproduced with the same build.
    std::mt19937 random(45);
    std::uniform_real_distribution<float> position(-20.0f, 20.0f), size(2.0f, 15.0f), angle(0.0f, 6.2831853f),
        fraction(0.0f, 1.0f);
    int worst_case = -1, opencv_misjudged = 0;
    float worst = 0.0f;
    for (int n = 0; n < 500; ++n) {
        std::vector<point> a =
            rotated_square(position(random), position(random), size(random), angle(random));
        std::vector<point> b;
        switch (n % 5) {
        case 0: // two free rotated squares, overlapping or disjoint
            b = rotated_square(position(random), position(random), size(random), angle(random));
            break;
        case 1: { // sharing a vertex
            b = rotated_square(0, 0, size(random), angle(random));
            // The shift is taken before the loop because the loop moves b[2] too.
            float const dx = a[0].x - b[2].x, dy = a[0].y - b[2].y;
            for (auto& p : b)
                p.x += dx, p.y += dy;
            // Adding the shift rounds, so the corner is overwritten to make both polygons share
            // exactly the same coordinates.
            b[2] = a[0];
            break;
        }
        case 2: { // a vertex of b on an edge of a
            b = rotated_square(0, 0, size(random), angle(random));
            float const t = fraction(random);
            // A point between a[0] and a[1]; rounding may leave it slightly to either side of the
            // edge.
            point const on{a[0].x + t * (a[1].x - a[0].x), a[0].y + t * (a[1].y - a[0].y)};
            float const dx = on.x - b[0].x, dy = on.y - b[0].y;
            for (auto& p : b)
                p.x += dx, p.y += dy;
            break;
        }
        case 3: // disjoint
            // Half sizes stay below 15, so a reaches at most about 42.4 from its own corner and b
            // about 21.2 from its centre. A distance of 100 keeps them apart at every angle.
            b = rotated_square(a[0].x + 100.0f, a[0].y, size(random), angle(random));
            break;
        case 4: { // nested
            float const cx = (a[0].x + a[2].x) / 2, cy = (a[0].y + a[2].y) / 2;
            // Undoes the corner radius of rotated_square to recover the half side of a. At half
            // that size, b has its corners about 0.71 * half from the shared centre, inside a at
            // every angle.
            float const half = std::hypot(a[0].x - cx, a[0].y - cy) / 1.4142135f;
            b = rotated_square(cx, cy, half * 0.5f, angle(random));
            break;
        }
        }
        // OpenCV's routine misjudges some cases where a vertex lies on the other polygon's edge; there the
        // exact clipping decides.
        double const exact = clipped_area(a, b);
        float const cv_area = opencv_area(a, b);
        // The tolerance is relative with a floor: 0.05 for an area of 50, but 0.001 for areas of 1
        // or less, where a relative bound would be too strict.
        bool const opencv_sound = std::fabs(cv_area - exact) <= 1e-3 * std::max(exact, 1.0);
        opencv_misjudged += opencv_sound ? 0 : 1;
        float const expected = opencv_sound ? cv_area : float(exact);
        float const got = polygon::area(polygon::intersection(a, b));
        float const error = std::fabs(got - expected) / std::max(expected, 1.0f);
        if (error > 1e-3f)
            ADD_FAILURE() << "case " << n << " kind " << n % 5 << ": expected " << expected << " got " << got
                          << " (OpenCV " << cv_area << ", clipping " << exact << ")";
        if (error > worst) worst = error, worst_case = n;
    }
    // Limits how often the clipping may replace OpenCV as the reference, to fewer than 25 of the
    // 500 pairs.
    EXPECT_LT(opencv_misjudged, 25) << "the vertex-on-edge cases are the only doubtful ones";
    EXPECT_LE(worst, 1e-3f) << "case " << worst_case;
}

TEST(Polygon, AreaAndOrderingRules) {
    EXPECT_EQ(polygon::area({}), 0.0f);
    EXPECT_EQ(polygon::area({{0, 0}, {4, 4}}), 0.0f);
    EXPECT_EQ(polygon::area({{0, 0}, {4, 0}, {4, 3}}), 6.0f);
    EXPECT_EQ(polygon::area({{0, 0}, {0, 3}, {4, 3}}), 6.0f) << "either winding";

    // The corners are listed so that the outline crosses itself, which makes the sort do real
    // work. About the centre (1, 1) the expected order is 135, 45, -45 and -135 degrees.
    std::vector<point> square = {{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    polygon::sort_by_angle(square);
    // Angles about (1, 1), largest first: (2, 2) 45 deg, ... (0, 0) -135 deg, (2, 0) -45 deg.
    std::vector<point> const expected = {{0, 2}, {2, 2}, {2, 0}, {0, 0}};
    ASSERT_EQ(square.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(square[k].x == expected[k].x && square[k].y == expected[k].y) << k;
    EXPECT_TRUE(polygon::greater_angle({{0, 0}, 1.0f}, {{0, 0}, 0.5f}));
    // Equal angles must compare false, as std::sort demands of its comparators.
    EXPECT_FALSE(polygon::greater_angle({{0, 0}, 1.0f}, {{0, 0}, 1.0f}));

    // Squares that only touch along an edge do not overlap.
    EXPECT_EQ(polygon::area(
                  polygon::intersection({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{2, 0}, {4, 0}, {4, 2}, {2, 2}})),
              0.0f);
    EXPECT_TRUE(polygon::intersection({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{5, 5}, {6, 5}, {6, 6}}).empty());
}

} // namespace
