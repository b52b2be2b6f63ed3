#pragma once

// The settings every face search takes: where to search and for which face sizes, the thresholds, the
// thread count, the two ways of saving work in the pyramid search (the early stop and the coarse-to-fine
// pass), the per-model arbitration switch and the thumbnail switch. Detectors keep one copy and pass it by
// value into every search, so a search never changes the stored copy.
//
// The defaults are those of a context before its public settings are applied; they equal the lowest
// search-pruning preset: the whole image at 4 levels per octave, arbitration on, no early stop and no
// coarse-to-fine pass.

#include <iosfwd>

#include "core/types/pyramid_search_region.hpp"

struct detection_parameters_t {
    // The image rectangle and level range to search: unbounded rectangle, from level 0, 4 levels per
    // octave, no upper level.
    Pyramid_Search_Region search_region{0, 4};
    // Smallest face as a fraction of the image width; above 0 it raises the first level when the region is
    // fitted to an image.
    float adaptive_min_size = 0.0f;
    // Largest face as a fraction of the image width; below 1 it lowers the last level.
    float adaptive_max_size = 1.0f;
    // The cut the pyramid search applies to each model's final scores, in confidence units.
    float pre_pose_threshold = 0.0f;
    // Faces are kept when their confidence is strictly above it. The context sets it from the public
    // detection threshold.
    float user_threshold = 0.0f;
    // Threads of the parallel search loops; 0 or less means one.
    int num_threads = 0;
    // A level whose best confidence is strictly above it starts the early stop.
    float tdsc_threshold = 3.0f;
    // Levels still searched below the highest level that started the early stop.
    int tdsc_levels = 5;
    // Half-widths of a coarse-to-fine neighbourhood, in levels and in level pixels.
    int c2f_levels = 1;
    int c2f_radius = 8;
    bool use_tdsc = false;
    bool use_c2f = false;
    bool use_arbitation = true;
    // Every face the search returns gets a thumbnail.
    bool extract_thumbnails = false;
};

// The diagnostic form, an XML comment over several lines.
std::ostream& operator<<(std::ostream& os, detection_parameters_t const& parameters);
