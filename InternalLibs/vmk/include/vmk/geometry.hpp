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

namespace vmk {

// The corners C ∓ (w/2)u ∓ (h/2)v: top-left, top-right, bottom-left, bottom-right.
void rotated_box_corners(vmk_coordinate_type& top_left, vmk_coordinate_type& top_right,
                         vmk_coordinate_type& bottom_left, vmk_coordinate_type& bottom_right,
                         vmk_coordinate_type const& centre, vmk_coordinate_type const& size, float angle);

// The point measured from the box's top-left corner along u and v: (c·dx − s·dy + w/2, s·dx + c·dy + h/2)
// with (dx, dy) the point minus the centre. The box's own centre gives (w/2, h/2) at any angle.
vmk_coordinate_type to_box_coordinates(vmk_coordinate_type const& point, vmk_coordinate_type const& centre,
                                       vmk_coordinate_type const& size, float angle);

} // namespace vmk
