#include "vmk/geometry.hpp"

#include <cmath>

namespace vmk {

namespace {

constexpr double radians_per_degree = 0.017453292519943295;

struct turn {
    float c;
    float s;
};

// The angle becomes radians in double precision, then single precision, as every caller expects.
turn turn_of(float degrees) {
    float const theta = static_cast<float>(static_cast<double>(degrees) * radians_per_degree);
    return {std::cos(theta), std::sin(theta)};
}

} // namespace

void rotated_box_corners(vmk_coordinate_type& top_left, vmk_coordinate_type& top_right,
                         vmk_coordinate_type& bottom_left, vmk_coordinate_type& bottom_right,
                         vmk_coordinate_type const& centre, vmk_coordinate_type const& size, float angle) {
    turn const t = turn_of(angle);
    float const half_w = size.x * 0.5f;
    float const half_h = size.y * 0.5f;
    // Half the box along u = (c, -s) and along v = (s, c).
    float const ux = half_w * t.c;
    float const uy = -half_w * t.s;
    float const vx = half_h * t.s;
    float const vy = half_h * t.c;
    top_left = {centre.x - ux - vx, centre.y - uy - vy};
    top_right = {centre.x + ux - vx, centre.y + uy - vy};
    bottom_left = {centre.x - ux + vx, centre.y - uy + vy};
    bottom_right = {centre.x + ux + vx, centre.y + uy + vy};
}

vmk_coordinate_type to_box_coordinates(vmk_coordinate_type const& point, vmk_coordinate_type const& centre,
                                       vmk_coordinate_type const& size, float angle) {
    turn const t = turn_of(angle);
    float const dx = point.x - centre.x;
    float const dy = point.y - centre.y;
    return {t.c * dx - t.s * dy + size.x * 0.5f, t.s * dx + t.c * dy + size.y * 0.5f};
}

} // namespace vmk
