/*
 * Maps between image coordinates and a box turned about its centre, and derives such a box from
 * two eye points. Angles are in degrees; the width runs along u = (c, -s) and the height along v =
 * (s, c). crop_rotated_box samples along the same axes, so the sign convention has to change in
 * both places together.
 */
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
    // centre is still read after the first writes, so top_left, top_right and bottom_left must not
    // refer to the same object as centre. With centre (10, 10), size (4, 2) and 90 degrees,
    // top_left is about (9, 12) and top_right about (9, 8).
    top_left = {centre.x - ux - vx, centre.y - uy - vy};
    top_right = {centre.x + ux - vx, centre.y + uy - vy};
    bottom_left = {centre.x - ux + vx, centre.y - uy + vy};
    bottom_right = {centre.x + ux + vx, centre.y + uy + vy};
}

void face_box_from_eyes(vmk_coordinate_type& centre, vmk_coordinate_type& size, float& angle,
                        vmk_coordinate_type const& first_eye, vmk_coordinate_type const& second_eye) {
    float const x0 = first_eye.x, y0 = first_eye.y, x1 = second_eye.x, y1 = second_eye.y;
    vmk_coordinate_type const middle{(x0 + x1) * 0.5f, (y0 + y1) * 0.5f};
    float const dx = x0 - x1;
    float const dy = y0 - y1;
    float const d = std::sqrt(dx * dx + dy * dy);
    // Coincident eyes would otherwise give a box of zero size, which crop_rotated_box refuses with
    // an exception.
    if (d < 1.0f) {
        centre = middle;
        size = {1.0f, 1.0f};
        angle = 0.0f;
        return;
    }
    // The shift along v, in double precision.
    double const X0 = x0, Y0 = y0, X1 = x1, Y1 = y1;
    // Eyes at (10, 20) and (30, 20) give d = 20, centre (20, 22.4), size 62 by 76 and angle 0.
    // Swapping them puts the centre at y = 17.6 and turns the box by 180 degrees, so the order
    // matters.
    centre = {static_cast<float>(static_cast<double>(middle.x) + (Y1 - Y0) * -0.12),
              static_cast<float>(static_cast<double>(middle.y) + (X0 - X1) * -0.12)};
    size = {static_cast<float>(static_cast<double>(d) * 3.1),
            static_cast<float>(static_cast<double>(d) * 3.8)};
    angle = static_cast<float>(static_cast<double>(std::atan2(y1 - y0, x1 - x0)) * -57.29577951308232);
}

vmk_face_attributes_type& scale_box(vmk_face_attributes_type& box, float factor) {
    box.position.x *= factor;
    box.position.y *= factor;
    box.width *= factor;
    box.height *= factor;
    return box;
}

void scale_landmarks(vmk_landmark_list_type& landmarks, float factor) {
    for (int32_t i = 0; i < landmarks.length; ++i) {
        landmarks.landmarks[i].position.x *= factor;
        landmarks.landmarks[i].position.y *= factor;
    }
}

vmk_coordinate_type to_box_coordinates(vmk_coordinate_type const& point, vmk_coordinate_type const& centre,
                                       vmk_coordinate_type const& size, float angle) {
    turn const t = turn_of(angle);
    float const dx = point.x - centre.x;
    float const dy = point.y - centre.y;
    // Projecting the offset on u and v undoes rotated_box_corners: top_left maps to (0, 0) and the
    // centre to half the size. Points outside the box are not clamped.
    return {t.c * dx - t.s * dy + size.x * 0.5f, t.s * dx + t.c * dy + size.y * 0.5f};
}

} // namespace vmk
