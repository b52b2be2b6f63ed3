// Face-box geometry: corner points of a turned box and points in the box's own coordinates.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vmk/geometry.hpp"

namespace {

struct corners {
    vmk_coordinate_type tl, tr, bl, br;
};

corners corners_of(vmk_coordinate_type c, vmk_coordinate_type s, float angle) {
    corners k{};
    vmk::rotated_box_corners(k.tl, k.tr, k.bl, k.br, c, s, angle);
    return k;
}

void expect_near(vmk_coordinate_type got, vmk_coordinate_type want, float tolerance, char const* what) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
}

// Exact cases: upright boxes, quarter and half turns, and the face-box example of the library tables
// (a stored rotation r is passed as -r).
TEST(BoxGeometry, CornersOfKnownBoxes) {
    struct row {
        vmk_coordinate_type centre, size;
        float angle;
        corners want;
    };
    row const rows[] = {
        {{50, 40}, {20, 10}, 0, {{40, 35}, {60, 35}, {40, 45}, {60, 45}}},
        {{100, 100}, {60, 80}, -0.0f, {{70, 60}, {130, 60}, {70, 140}, {130, 140}}},
        // A quarter turn counter-clockwise on screen: the top edge now runs upwards on the left side.
        {{0, 0}, {20, 10}, 90, {{-5, 10}, {-5, -10}, {5, 10}, {5, -10}}},
        {{0, 0}, {20, 10}, -90, {{5, -10}, {5, 10}, {-5, -10}, {-5, 10}}},
        {{10, 20}, {4, 2}, 180, {{12, 21}, {8, 21}, {12, 19}, {8, 19}}},
    };
    for (row const& r : rows) {
        corners const k = corners_of(r.centre, r.size, r.angle);
        std::string const at = "angle " + std::to_string(r.angle);
        expect_near(k.tl, r.want.tl, 1e-4f, ("top-left, " + at).c_str());
        expect_near(k.tr, r.want.tr, 1e-4f, ("top-right, " + at).c_str());
        expect_near(k.bl, r.want.bl, 1e-4f, ("bottom-left, " + at).c_str());
        expect_near(k.br, r.want.br, 1e-4f, ("bottom-right, " + at).c_str());
    }
}

// The two operations are inverse views of one box: the corners land on the box's own corners, the
// centre on (w/2, h/2), and the edges keep their lengths, for any angle.
TEST(BoxGeometry, CornersMapBackToTheBoxFrame) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> pos(-500, 500), len(1, 300), deg(-720, 720);
    for (int i = 0; i < 200; ++i) {
        vmk_coordinate_type const c{pos(gen), pos(gen)}, s{len(gen), len(gen)};
        float const a = deg(gen);
        corners const k = corners_of(c, s, a);
        float const tol = 2e-3f * (1 + std::fabs(c.x) + std::fabs(c.y) + s.x + s.y) / 100;
        expect_near(vmk::to_box_coordinates(k.tl, c, s, a), {0, 0}, tol, "top-left");
        expect_near(vmk::to_box_coordinates(k.tr, c, s, a), {s.x, 0}, tol, "top-right");
        expect_near(vmk::to_box_coordinates(k.bl, c, s, a), {0, s.y}, tol, "bottom-left");
        expect_near(vmk::to_box_coordinates(k.br, c, s, a), {s.x, s.y}, tol, "bottom-right");
        vmk_coordinate_type const mid = vmk::to_box_coordinates(c, c, s, a);
        EXPECT_EQ(mid.x, s.x * 0.5f);
        EXPECT_EQ(mid.y, s.y * 0.5f);
        EXPECT_NEAR(std::hypot(k.tr.x - k.tl.x, k.tr.y - k.tl.y), s.x, tol);
        EXPECT_NEAR(std::hypot(k.bl.x - k.tl.x, k.bl.y - k.tl.y), s.y, tol);
    }
}

// A positive angle turns the top edge counter-clockwise as seen on screen, where y grows downwards: its
// direction from top-left to top-right is (cos a, -sin a).
TEST(BoxGeometry, PositiveAngleTurnsCounterClockwiseOnScreen) {
    corners const k = corners_of({0, 0}, {2, 2}, 30);
    float const len = std::hypot(k.tr.x - k.tl.x, k.tr.y - k.tl.y);
    EXPECT_NEAR((k.tr.x - k.tl.x) / len, std::cos(30 * 0.017453292519943295), 1e-6);
    EXPECT_NEAR((k.tr.y - k.tl.y) / len, -std::sin(30 * 0.017453292519943295), 1e-6);
}

TEST(BoxGeometry, NanInGivesNanOut) {
    vmk_coordinate_type const p = vmk::to_box_coordinates({NAN, 0}, {0, 0}, {2, 2}, 0);
    EXPECT_TRUE(std::isnan(p.x));
    corners const k = corners_of({0, 0}, {2, 2}, NAN);
    EXPECT_TRUE(std::isnan(k.tl.x) && std::isnan(k.br.y));
}

} // namespace
