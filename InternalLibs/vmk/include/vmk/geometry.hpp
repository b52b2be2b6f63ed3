#pragma once
// Geometry of a face box: a centre, a size (x the width, y the height) and an angle in degrees, all in
// pixels of the image the face lies in. A positive angle turns the box counter-clockwise as seen on
// screen (y grows downwards). With θ the angle in radians rounded to single precision, c = cos θ and
// s = sin θ, the box's row direction is u = (c, −s) and its column direction v = (s, c). Everything is
// computed in single precision; NaN inputs give NaN outputs.
//
//     vmk_coordinate_type tl, tr, bl, br;
//     vmk::rotated_box_corners(tl, tr, bl, br, centre, size, -stored_rotation);

#include "vmk_sdk.h"

#include <cmath>

// Points and sizes, component-wise in single precision.
inline vmk_coordinate_type& operator+=(vmk_coordinate_type& a, vmk_coordinate_type const& b) {
    a.x += b.x;
    a.y += b.y;
    return a;
}
inline vmk_coordinate_type operator+(vmk_coordinate_type a, vmk_coordinate_type const& b) {
    return a += b;
}
inline vmk_coordinate_type operator-(vmk_coordinate_type const& a, vmk_coordinate_type const& b) {
    return {a.x - b.x, a.y - b.y};
}
inline vmk_coordinate_type operator*(float f, vmk_coordinate_type const& p) {
    return {f * p.x, f * p.y};
}
inline vmk_coordinate_type operator/(vmk_coordinate_type const& p, float f) {
    return {p.x / f, p.y / f};
}

namespace vmk {

// sqrt(x² + y²) in single precision.
inline float length(vmk_coordinate_type const& p) {
    return std::sqrt(p.x * p.x + p.y * p.y);
}

// The face box of two eyes, the first on the left of an upright face. With d their distance: eyes less
// than a pixel apart give a 1 x 1 box at their midpoint with angle 0; otherwise the box is 3.1 d wide and
// 3.8 d high, its centre 0.12 d from the midpoint along v (below it for level eyes), and its row
// direction u points from the first eye to the second.
void face_box_from_eyes(vmk_coordinate_type& centre, vmk_coordinate_type& size, float& angle,
                        vmk_coordinate_type const& first_eye, vmk_coordinate_type const& second_eye);

// The box of a face's attributes (position, width and height) multiplied by `factor` in place, as a face
// found on a scaled copy of a photo is carried over to the photo itself.
vmk_face_attributes_type& scale_box(vmk_face_attributes_type& box, float factor);

// Every landmark's position multiplied by `factor` in place; the categories stay.
void scale_landmarks(vmk_landmark_list_type& landmarks, float factor);

// The corners C ∓ (w/2)u ∓ (h/2)v: top-left, top-right, bottom-left, bottom-right.
void rotated_box_corners(vmk_coordinate_type& top_left, vmk_coordinate_type& top_right,
                         vmk_coordinate_type& bottom_left, vmk_coordinate_type& bottom_right,
                         vmk_coordinate_type const& centre, vmk_coordinate_type const& size, float angle);

// The point measured from the box's top-left corner along u and v: (c·dx − s·dy + w/2, s·dx + c·dy + h/2)
// with (dx, dy) the point minus the centre. The box's own centre gives (w/2, h/2) at any angle.
vmk_coordinate_type to_box_coordinates(vmk_coordinate_type const& point, vmk_coordinate_type const& centre,
                                       vmk_coordinate_type const& size, float angle);

} // namespace vmk
