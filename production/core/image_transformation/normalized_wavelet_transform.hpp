#pragma once

// The divisively normalised form of the first two levels of a Wavelet_Transform: every coefficient is
// divided by a measure of the coefficient magnitudes in the 3 x 3 neighbourhood around it. The result is
// always critically sampled; overcomplete sources are decimated into private copies first and are never
// modified.
//
// A normalised band covers the interior of its level's grid (one sample in from each edge) in the
// source's coordinates; a grid with fewer than three rows or columns gives empty bands. Level 1 ll is
// never written.
//
// Kinds (taken from the detection model set):
//   1  thresholded ratio: coefficient / measure, 0 where the measure lies below its threshold; ll is the
//      ratio to the local mean magnitude minus one.
//   2  regularised ratio: coefficient / (measure + threshold).
// Measures: the mean magnitude of one band (sum of nine magnitudes times 1/9 in single precision), and
// for the hl/lh pair the sum of their eighteen magnitudes times normalization_scale().

#include "core/image_transformation/wavelet_transform.hpp"

struct normalization_thresholds {
    float ll;
    float hh;
    float pair; // hl and lh together
};

// Level 1: 6e11 (never read: ll is skipped), 30, 60. Level 2: 600, 600, 1800. ERR_UNIMPLEMENTED for a
// wavelet type other than SYMMETRIC_4_4 or another level.
normalization_thresholds get_normalization_thresholds(int wavelet_type, int level);

// The process-wide factor of the pair measure: 0.5 until set_normalization_scale divides it.
float normalization_scale();

class Normalized_Wavelet_Transform : public Wavelet_Transform {
  public:
    // Fills levels 1 and 2 (not level 1 ll) and sampling from a transform filled by
    // Wavelet_Transform::create. ERR_UNIMPLEMENTED, before any band is replaced, when the requested
    // sampling is not critical_sampling or the source's is not one of the three filled kinds
    // ("create_from"), the source's wavelet type has no thresholds ("get_normalization_thresholds"), or the
    // kind is neither 1 nor 2 ("normalize_wavelet"). Only sampling may already hold the requested value.
    void create_from(Wavelet_Transform const& source, int normalized_sampling, int normalization_kind);

    // Divides the process-wide scale by factor. The library's context set-up calls it once per process,
    // before any detection runs.
    static void set_normalization_scale(float factor);
};

// Normalises one level into another; kind 1 or 2, otherwise ERR_UNIMPLEMENTED before anything is
// written.
void normalize_wavelet(Wavelet_Level const& source, int normalization_kind, Wavelet_Level& target,
                       float ll_threshold, float hh_threshold, float pair_threshold, bool skip_ll);
void normalize1_wavelet(Wavelet_Level const& source, Wavelet_Level& target, float ll_threshold,
                        float hh_threshold, float pair_threshold, bool skip_ll);
void normalize2_wavelet(Wavelet_Level const& source, Wavelet_Level& target, float ll_threshold,
                        float hh_threshold, float pair_threshold, bool skip_ll);
// Kind 2 for one band: target = source / (mean magnitude + threshold) over the target's region, which lies
// in the interior of the source's.
void normalize2_matrix(Float_Matrix const& source, Float_Matrix const& target, float threshold);
