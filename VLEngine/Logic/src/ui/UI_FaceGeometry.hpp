#pragma once
// Face geometry of the face tag methods: points and boxes arrive in pixels of the photo as the user sees
// it (after its edits) and are stored in pixels of the original file. Each function takes the original
// size and the photo's edit list.

#include <opencv2/core/types_c.h>

#include "json/value.hpp"

namespace Logic::face_geometry {

// A point of the edited photo on the original.
CvPoint map_point(CvPoint point, CvSize original, json::array const& edits);
// The same, then kept inside the original: negative coordinates become 0, coordinates at or past the
// width or height become width - 1 or height - 1.
CvPoint map_point_clamped(CvPoint point, CvSize original, json::array const& edits);

// A stored box: its centre on the original, its size in pixels of the edited photo, its rotation.
struct stored_box {
    CvPoint centre;
    CvSize size;
    float rotate = 0;
};

// A box of the edited photo given by its top-left corner and its size: the corner is kept inside the
// edited photo, the size cut at its edges, and the centre (integer halves) mapped with clamping; the
// rotation undoes the turns of the edits.
stored_box corner_box(CvRect box, CvSize original, json::array const& edits);

// Degrees the user may give a box: a finite number within +-2^31. A json integer, a real or a text
// holding a number; std::logic_error "invalid box angle" for any other number or text, json::bad_get
// for other kinds.
double box_angle_argument(json::value const& angle);

// The stored angle of a centre-form box turned by `degrees` on the edited photo: the degrees less the
// turns of the edits, in single precision, brought into [-180, 360] by whole turns (below -180 into
// [-180, 180), above 360 into (0, 360]). `degrees` is a value box_angle_argument accepted.
float box_angle(double degrees, CvSize original, json::array const& edits);

} // namespace Logic::face_geometry
