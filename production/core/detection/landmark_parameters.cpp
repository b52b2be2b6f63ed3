#include "core/detection/landmark_parameters.hpp"

namespace {

struct extent_row_t {
    int sector;
    Landmark_Parameters::landmark_extent_t extent;
};

// Each value is the shortest decimal of the stored float: the long forms (7.1510005, ...) are exactly the
// floats the detectors were trained with, not rounding noise.
constexpr extent_row_t extent_rows[] = {
    // Sector 0 (yaw below -36): left eye, left upper cheek, left lower cheek, nose bridge, eye-nose.
    {0, {-10.93f, -4.424f, 7.1510005f, 6.121f, 0.501f, 0.831f}},
    {0, {-1.042f, -3.997f, 8.116f, 8.017f, 0.642f, 1.043f}},
    {0, {-0.547f, -1.344f, 7.832f, 9.057f, 0.609f, 1.016f}},
    {0, {-14.549f, -1.789f, 6.7839994f, 6.7190003f, 0.363f, 0.586f}},
    {0, {-12.419f, -1.152f, 6.554f, 6.969f, 0.366f, 0.585f}},
    // Sector 1: left eye, right eye, nose base.
    {1, {-1.77f, -1.485f, 3.447f, 3.546f, 0.484f, 0.658f}},
    {1, {-11.376f, -1.62f, 3.559f, 4.292f, 0.419f, 0.712f}},
    {1, {-8.862f, 5.171f, 4.6830006f, 5.0709996f, 0.391f, 0.582f}},
    // Sector 2 (frontal): left eye, right eye, nose base.
    {2, {3.855f, -0.378f, 3.375f, 3.419f, 0.429f, 0.641f}},
    {2, {-6.43f, -0.489f, 3.395f, 3.493f, 0.425f, 0.641f}},
    {2, {-1.739f, 5.866f, 3.9689999f, 4.0360003f, 0.472f, 0.65f}},
    // Sector 3: left eye, right eye, nose base.
    {3, {8.26f, -1.715f, 3.9099998f, 4.691f, 0.418f, 0.694f}},
    {3, {-0.863f, -1.547f, 3.533f, 3.9050002f, 0.467f, 0.649f}},
    {3, {4.649f, 5.376f, 4.9969997f, 5.3139997f, 0.388f, 0.575f}},
    // Sector 4 (yaw 36 and above): right eye, right upper cheek, right lower cheek, nose bridge, eye-nose.
    {4, {4.318f, -3.004f, 6.417f, 5.7939997f, 0.528f, 0.819f}},
    {4, {-6.552f, -3.044f, 7.214f, 7.5409994f, 0.634f, 1.094f}},
    {4, {-6.424f, 0.121f, 6.8479996f, 7.781f, 0.63f, 1.028f}},
    {4, {8.524f, -0.11f, 6.198f, 7.0940003f, 0.35f, 0.6f}},
    {4, {6.405f, 0.726f, 6.3539996f, 6.336f, 0.337f, 0.612f}},
};

} // namespace

Landmark_Parameters::Landmark_Parameters() {
    extents_.resize(sector_count);
    for (extent_row_t const& row : extent_rows)
        extents_[row.sector].append(row.extent);
}
