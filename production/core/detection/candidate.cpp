#include "core/detection/candidate_set.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

#include "core/general/exception.hpp"
#include "core/image_transformation/wavelets.hpp"

namespace {

// The documented raise sites of this unit: messages name these lines.
constexpr int bad_sampling_line = 72;
constexpr int coarsening_line = 76;
constexpr int several_steps_line = 127;

void raise_at(int line) {
    raise_exception(ERR_UNIMPLEMENTED, "upsample_resolution", __FILE__, line);
}

std::uint64_t position_key(std::int32_t x, std::int32_t y) {
    return (std::uint64_t(std::uint32_t(x)) << 32) | std::uint32_t(y);
}

} // namespace

void upsample_resolution(Candidate_Set& set, int sampling) {
    int target;
    switch (sampling) {
    case CRITICAL_SAMPLING:
        target = 2;
        break;
    case L2_OVERCOMPLETE:
        target = 1;
        break;
    case FULL_OVERCOMPLETE:
        target = 0;
        break;
    default:
        raise_at(bad_sampling_line);
    }
    if (set.resolution < target) raise_at(coarsening_line);
    if (set.resolution == target) return;
    if (set.resolution != target + 1) {
        // One call refines by one step; the set is left one step finer with its candidates as they were.
        --set.resolution;
        raise_at(several_steps_line);
    }

    int const count = set.candidates.size();
    if (count > std::numeric_limits<int>::max() / 9) throw std::bad_alloc();
    // Multiplying a key by 2^64 / golden ratio spreads neighbouring positions over the table's top bits.
    constexpr std::uint64_t golden_ratio_64 = 0x9e3779b97f4a7c15ULL;
    // The merged list keeps each position at its first place with the largest score seen. The index of
    // positions gives the same result as searching the list from its start for every expanded candidate.
    Array_List<Candidate> merged(9 * count);
    // The index: an open-addressed table of places in the merged list (-1: free), at most three quarters
    // full, in one block instead of a node per position.
    int const bits = std::max(4, int(std::bit_width(std::size_t(12) * std::size_t(count))));
    std::size_t const mask = (std::size_t(1) << bits) - 1;
    std::vector<int> place(mask + 1, -1);
    for (Candidate const& c : set.candidates)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                Candidate const e{2 * c.x + dx, 2 * c.y + dy, c.score, c.resolution - 1};
                std::size_t slot =
                    std::size_t((position_key(e.x, e.y) * golden_ratio_64) >> (64 - bits));
                for (;; slot = (slot + 1) & mask) {
                    int const at = place[slot];
                    if (at < 0) {
                        place[slot] = merged.count();
                        merged.append(e);
                        break;
                    }
                    Candidate& kept = merged[at];
                    if (kept.x == e.x && kept.y == e.y) {
                        if (e.score > kept.score) kept.score = e.score;
                        break;
                    }
                }
            }
    set.candidates = merged.to_array();
    --set.resolution;
}

void scale_scores(Candidate_Set& set, float factor) {
    for (Candidate& c : set.candidates)
        c.score *= factor;
}

Candidate_Set threshold_candidates(Candidate_Set const& set, float threshold) {
    Array_List<Candidate> kept(set.candidates.size());
    for (Candidate const& c : set.candidates)
        if (c.score >= threshold) kept.append(c);
    return Candidate_Set(kept, set.resolution);
}

Array_List<Detected_Object> candidates_to_detections(Candidate_Set const& set, candidate_model_t const& model,
                                                     int level, int levels_per_octave) {
    Array_List<Detected_Object> detections(set.candidates.size());
    float const cx = float(model.window_width - 1) * 0.5f + model.center_offset_x;
    float const cy = float(model.window_height - 1) * 0.5f + model.center_offset_y;
    float const s = std::pow(2.0f, float(level) / float(levels_per_octave));
    Detected_Object d;
    d.width = model.window_width;
    d.height = model.window_height;
    d.scale_factor = s;
    d.source_model = model.model;
    d.set_model_name(model.object_name);
    for (Candidate const& c : set.candidates) {
        // Grid positions stay far inside the 32-bit range: they index a pyramid level.
        std::int64_t const g = std::int64_t(1) << c.resolution;
        d.x = (float(c.x * g) + cx) * s;
        d.y = (float(c.y * g) + cy) * s;
        d.confidence = (c.score - model.confidence_offset) * model.confidence_scale;
        d.log_likelihood = c.score;
        detections.append(d);
    }
    return detections;
}

std::ostream& operator<<(std::ostream& os, Candidate const& c) {
    return os << "(" << c.x << ", " << c.y << " @ reso= " << c.resolution << " : " << c.score << ")";
}

std::ostream& operator<<(std::ostream& os, Candidate_Set const& set) {
    os << "[resolution = " << set.resolution << "] "
       << "[";
    for (int i = 0; i < set.candidates.size(); ++i) {
        if (i > 0) os << ", ";
        os << set.candidates[i];
    }
    return os << "]";
}
