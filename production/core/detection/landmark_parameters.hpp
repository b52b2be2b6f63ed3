#pragma once

// The compiled-in search extents of the facial landmark detectors: for every yaw sector and every
// landmark searched in it, where the landmark may lie relative to the face centre and at which scales it
// is sought, both in units of the face detection's scale factor. Positions are those of the upright face
// (origin at the face centre, x to the right, y downwards); "left" and "right" are the subject's.
//
// The table is immutable once built; copies share its lists.

#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Landmark_Parameters {
  public:
    struct landmark_extent_t {
        float x;               // first position along x
        float y;               // first position along y
        float width;           // the last position along x is x + width - 1
        float height;          // the last position along y is y + height - 1
        float min_scale_ratio; // smallest scale sought, as a fraction of the sector detection's scale
        float max_scale_ratio; // largest scale sought, likewise
    };

    static constexpr int sector_count = 5;

    // Five lists, sector 0 to 4, holding 5, 3, 3, 3 and 5 extents in the order of the sector's landmark
    // models.
    Landmark_Parameters();

    int num_sectors() const { return extents_.size(); }
    Array_List<landmark_extent_t> const& sector(int k) const { return extents_[k]; }

  private:
    Array<Array_List<landmark_extent_t>> extents_;
};
