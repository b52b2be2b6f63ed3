#pragma once

// Where and at which pyramid levels detection searches. Level 0 is the image itself; each further level is
// smaller by 2^(1/lpo), lpo being the levels per octave.
//
// Markers: no_level_limit (99999999) in start_level or end_level means no limit; unbounded_region covers
// every coordinate; the empty region is {0, 0, -1, -1}. A new record has the unbounded region and no end
// limit; callers narrow it with set_region, set_start_level, set_end_level and restrict, and widen it with
// merge.

#include <iosfwd>

#include "core/types/rect.hpp"

inline constexpr int no_level_limit = 99999999;
inline constexpr Rect_Generic<int> unbounded_region{-99999999, -99999999, 199999999, 199999999};

// A region in the pixel coordinates of one pyramid level.
struct Level_Region {
    Rect_Generic<int> region;
    int level = 0;
    int lpo = 0;

    // The region expressed at another level: f = 2^((level - target) / lpo) in single precision; inner
    // keeps only indexes wholly inside (ceil of the start, floor of the end), otherwise every index touched
    // counts (floor, ceil). Results beyond the 32-bit range saturate.
    Level_Region to_level(int target, bool inner) const;
};

std::ostream& operator<<(std::ostream& os, Level_Region const& r);

class Pyramid_Search_Region {
  public:
    Pyramid_Search_Region(int start_level, int lpo);

    void set_start_level(int level) { start_level_ = level; }
    // end_lpo becomes lpo.
    void set_end_level(int level);
    // lpo, end_lpo and the region lpo all become value.
    void set_lpo(int value);
    // The region at level 0 with the search's lpo.
    void set_region(Rect_Generic<int> const& rect);

    int get_lpo() const { return lpo_; }
    int start_level() const { return start_level_; }
    int end_level() const { return end_level_; }
    int end_lpo() const { return end_lpo_; }
    Level_Region const& level_region() const { return level_region_; }

    bool has_level_limits() const { return start_level_ != no_level_limit && end_level_ != no_level_limit; }
    bool has_region() const { return !(level_region_.region == unbounded_region); }
    bool is_set() const { return has_level_limits() && has_region(); }

    // The smaller start level, the larger end level (no limit wins) and the bounding box of both regions,
    // taken as they stand, at level 0.
    void merge(Pyramid_Search_Region const& other);

    // Intersects the region with the image rectangle and limits the levels to those at which a window of
    // window_width x window_height fits; a above 0 raises the start level to objects of at least a x the
    // image width, b below 1 lowers the end level to objects of at most b x the image width.
    void restrict(Rect_Generic<int> const& image, int window_width, int window_height, float a, float b);

  private:
    Level_Region level_region_;
    int start_level_;
    int lpo_;
    int end_level_;
    int end_lpo_;
};

std::ostream& operator<<(std::ostream& os, Pyramid_Search_Region const& r);
