/*
 * Reduces many overlapping hits to one detection per object. Hits above the threshold are thinned
 * to peaks, the peaks are shifted twice towards the weighted mean of the hits around them, and the
 * shifted peaks are sorted by scale and thinned again. Both thinning passes share one routine that
 * expects ascending scales: the second gets them from the sort, the first from the order of the
 * caller's list.
 */
#include "core/detection/arbitrator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The division is done in integers before the conversion: 25 and 24 give 49 / 4 = 12, not 12.25.
float window_radius(int width, int height) {
    return float((width + height) / 4);
}

} // namespace

Arbitrator::Arbitrator(float peak_radius_factor, float peak_scale_range, float merge_distance_factor,
                       float merge_scale_ratio)
    : peak_radius_factor(peak_radius_factor), peak_scale_range(peak_scale_range),
      merge_distance_factor(merge_distance_factor), merge_scale_ratio(merge_scale_ratio) {}

Array_List<Detected_Object> Arbitrator::arbitrate(Array_List<Detected_Object> const& detections, int width,
                                                  int height, float threshold) const {
    return sort_and_remove_overlaps(merge_detections(detections, width, height, threshold), width, height);
}

Array_List<Detected_Object> Arbitrator::merge_detections(Array_List<Detected_Object> const& detections,
                                                         int width, int height, float threshold) const {
    Array_List<Detected_Object> filtered(detections.count());
    // Strictly above, so every hit kept has a positive weight in the means below. A NaN likelihood
    // fails the comparison and is dropped.
    for (Detected_Object const& d : detections)
        if (d.log_likelihood > threshold) filtered.append(d);
    Array_List<Detected_Object> const peaks = remove_overlaps(filtered, width, height);
    Array_List<Detected_Object> const first =
        move_to_weighted_means(peaks, filtered, width, height, threshold);
    // The second shift starts from the moved centres but again averages the filtered hits, so hits
    // can change to another centre between the two passes.
    return move_to_weighted_means(first, filtered, width, height, threshold);
}

Array_List<Detected_Object> Arbitrator::remove_overlaps(Array_List<Detected_Object> const& d, int width,
                                                        int height) const {
    int const n = d.count();
    float const a = window_radius(width, height) * peak_radius_factor;
    std::vector<float> r2(n);
    for (int j = 0; j < n; ++j)
        r2[j] = a * a * d[j].scale_factor * d[j].scale_factor;

    // The last index whose scale is within the range of each detection's, by one forward sweep.
    std::vector<int> upper(n);
    // Never moves back, because a larger scale only raises the limit. With scales 1, 2, 4 and a
    // range of 3.5, the first detection reaches index 1 and the second index 2.
    int l = 0;
    for (int j = 0; j < n; ++j) {
        float const inverse = 1.0f / d[j].scale_factor;
        while (l < n && d[l].scale_factor * inverse <= peak_scale_range)
            ++l;
        upper[j] = l - 1;
    }

    std::vector<char> struck(n, 0);
    for (int i = 0; i + 1 < n; ++i) {
        if (struck[i]) continue;
        for (int j = i + 1; j <= upper[i]; ++j) {
            if (struck[j]) continue;
            float const dx = d[i].x - d[j].x, dy = d[i].y - d[j].y;
            float const d2 = dx * dx + dy * dy;
            if (!(r2[j] > d2)) continue;
            if (d[i].log_likelihood > d[j].log_likelihood) {
                struck[j] = 1;
            } else {
                // On equal likelihoods the earlier one goes. A struck detection stops comparing at
                // once, but those it struck before stay struck.
                struck[i] = 1;
                break;
            }
        }
    }

    Array_List<Detected_Object> out(n);
    for (int i = 0; i < n; ++i)
        if (!struck[i]) out.append(d[i]);
    return out;
}

Array_List<Detected_Object> Arbitrator::move_to_weighted_means(Array_List<Detected_Object> const& c,
                                                               Array_List<Detected_Object> const& members,
                                                               int width, int height, float threshold) const {
    int const k = c.count();
    float const b = window_radius(width, height) * merge_distance_factor;
    float const inv_b2 = 1.0f / (b * b);
    float const min_ratio = 1.0f / merge_scale_ratio;

    struct sums_t {
        float w = 0.0f, s = 0.0f, x = 0.0f, y = 0.0f;
        bool flagged = false;
    };
    std::vector<sums_t> sums(k);
    for (Detected_Object const& m : members) {
        int best = -1;
        float g = std::numeric_limits<float>::max();
        for (int i = 0; i < k; ++i) {
            float const dx = c[i].x - m.x, dy = c[i].y - m.y;
            float const d2 = dx * dx + dy * dy;
            // Strict, so of equally near centres the first wins.
            if (d2 < g) {
                g = d2;
                best = i;
            }
        }
        if (best < 0) continue;
        float const sc = c[best].scale_factor, sm = m.scale_factor;
        float const smin = sc > sm ? sm : sc;
        // A squared distance in units of b times the smaller scale. With a 24 by 24 window and
        // factor 0.5, b is 6: at scale 1 a distance of 4 gives 16 / 36 = 0.44 and is accepted, 5
        // gives 0.69 and is not.
        float const nd = g / (smin * smin) * inv_b2;
        float const ratio = sm / sc;
        if (!(nd < merge_distance_factor && ratio > min_ratio && ratio < merge_scale_ratio)) continue;
        // Direct callers must pass members above the threshold too, or the weights may sum to zero
        // and the division below breaks down.
        float const w = m.log_likelihood - threshold;
        sums_t& s = sums[best];
        s.w += w;
        s.s += sm * w;
        s.x += m.x * w;
        s.y += m.y * w;
        s.flagged = true;
    }

    Array_List<Detected_Object> out(k);
    for (int i = 0; i < k; ++i) {
        if (!sums[i].flagged) continue;
        // Starts as a copy, so the likelihood and the other fields remain those of the centre;
        // only position and scale are averaged.
        Detected_Object moved = c[i];
        moved.x = sums[i].x / sums[i].w;
        moved.y = sums[i].y / sums[i].w;
        moved.scale_factor = sums[i].s / sums[i].w;
        out.append(moved);
    }
    return out;
}

Array_List<Detected_Object>
Arbitrator::sort_and_remove_overlaps(Array_List<Detected_Object> const& detections, int width,
                                     int height) const {
    // The deep copy keeps the sort from reordering the caller's list.
    Array_List<Detected_Object> const sorted = detections.deep_copy();
    // NaN scales sort last, so that the order stays a strict weak one whatever the values.
    std::stable_sort(sorted.begin(), sorted.end(), [](Detected_Object const& a, Detected_Object const& b) {
        return a.scale_factor < b.scale_factor || (!std::isnan(a.scale_factor) && std::isnan(b.scale_factor));
    });
    return remove_overlaps(sorted, width, height);
}
