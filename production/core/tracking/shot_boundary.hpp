#pragma once

// Shot-boundary detection: each frame is compared with the previous one, and the newest distance is judged
// against an adaptive threshold over a sliding window of the latest N + 1 distances.
//
// process_frame gives the boundary strength: during the warm-up (the first N + 1 frames after construction
// or reset) the distance minus warmup_offset; afterwards the distance minus the threshold (factor times
// the window mean, the newest distance included), which is negative below the threshold. A boundary is
// declared when the distance reaches the threshold, the threshold exceeds minimum_threshold and the
// distance is the window's largest; with limit_repeats, a boundary within N / 2 judged frames of the
// previous one (or of the end of the warm-up) gives exactly 0.0 and does not restart the count.
//
// A negative window length counts as 0, a window of one entry. A colour-space code outside GRAY, RGB and
// YUV raises ERR_UNIMPLEMENTED from construction and set_parameters, which then change nothing.
//
// Histogram_Shot_Boundary compares block histograms (2 x 2 blocks, 10 bins) of the frame's 8-bit planes in
// the detector's colour space.
//
// No lock: one detector serves one video, frame after frame, from one thread.

#include <cstdint>

#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"

class Image;

class Shot_Boundary {
  public:
    Shot_Boundary(int color_space, int window_length, float factor);
    virtual ~Shot_Boundary() = default;
    Shot_Boundary(Shot_Boundary const&) = delete;
    Shot_Boundary& operator=(Shot_Boundary const&) = delete;

    // The distance between this frame and the previous one.
    virtual float frame_distance(Image& image) = 0;
    // Forgets the per-video state of the distance.
    virtual void reset_state() = 0;
    // Subtracted from the distance while the window is not yet full.
    virtual float warmup_offset() const = 0;
    // The threshold must exceed this for a boundary to be declared.
    virtual float minimum_threshold() const { return -1.0f; }
    // The range (low, high) that normalize_score maps to 0..1; an unknown colour space leaves both as they
    // are.
    virtual void score_range(float& low, float& high) const = 0;

    float process_frame(Image& image, bool limit_repeats);
    // (strength - low) / (high - low).
    float normalize_score(float strength) const;
    float distance_above(Image& image, float threshold);

    // The window state cleared, then reset_state.
    void reset();
    // Stores the parameters, resizes the window to N + 1 entries keeping the first values, clears the
    // window state and calls reset_state.
    void set_parameters(int color_space, int window_length, float factor);
    // The window resized to N + 1 entries and its state cleared, without reset_state.
    void resize_window();
    void clear_window();
    // The image's 8-bit planes in color_space.
    Array_List<Byte_Matrix> get_planes(Image& image) const;

    int color_space;
    // N, at least 0: the window holds N + 1 distances.
    int window_length;
    float factor;
    // A circular buffer; an entry is undefined until written.
    Array<float> window;
    bool window_full = false;
    float window_sum = 0.0f;
    float window_max = 0.0f;
    // The next entry to write, 0..N.
    int position = 0;
    // Judged frames since the window filled or since the last declared boundary.
    int frames_since_boundary = 0;

  protected:
    // The strength of the newest distance against a full window.
    float judge(float distance, bool limit_repeats);
};

class Histogram_Shot_Boundary : public Shot_Boundary {
  public:
    Histogram_Shot_Boundary(int color_space, int window_length, float factor);

    // The first frame after construction or reset gives 0.0; later frames the summed absolute difference
    // of every channel's block histograms against the previous frame, divided by channels x num_bins.
    float frame_distance(Image& image) override;
    // Clears have_previous, and rebuilds the histograms when their shape no longer fits.
    void reset_state() override;
    float warmup_offset() const override { return warmup_offset_; }
    float minimum_threshold() const override { return minimum_threshold_; }
    // Low 0.0; high 1336.53 for GRAY, 1216.82 for RGB, 521.453 for YUV.
    void score_range(float& low, float& high) const override;

    int num_bins = 10;
    int block_columns = 2;
    int block_rows = 2;
    // One matrix per channel: block_rows x block_columns rows (block row x block_columns + block column)
    // by num_bins columns of counts.
    Array<Matrix<int>> previous_histograms;
    Array<Matrix<int>> current_histograms;
    bool have_previous = false;
    // The bin of each sample value: value / ceil(256 / num_bins).
    Array<unsigned char> bin_of_value;

  private:
    void allocate_histograms();
    void compute_histograms(Array_List<Byte_Matrix> const& planes,
                            Array<Matrix<int>> const& histograms) const;

    float warmup_offset_ = 4500.0f;
    float minimum_threshold_ = 500.0f;
};
