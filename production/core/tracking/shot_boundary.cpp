/*
 * Measures how far each frame differs from the one before and judges that distance against the
 * recent ones. process_frame gets the distance from the derived class, fills the circular window
 * during the warm-up, and then leaves each later distance to judge, which replaces the oldest
 * entry and derives the threshold. Histogram_Shot_Boundary remembers the last frame's histograms,
 * so frames must arrive in order and once each. reset clears both the window state and that
 * memory, so that a new video is not compared with the end of the last one.
 */
#include "core/tracking/shot_boundary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/types/image.hpp"

namespace {

int window_length_of(int requested) {
    return std::max(requested, 0);
}

} // namespace

// The buffer is sized from the clamped member, not from the raw argument, which may be negative.
// This relies on window_length being declared before window.
Shot_Boundary::Shot_Boundary(int color_space_code, int length, float threshold_factor)
    : color_space(color_space_code), window_length(window_length_of(length)), factor(threshold_factor),
      window(window_length + 1) {}

// Old distances may stay in the buffer, because the warm-up writes each entry before judge reads
// it.
void Shot_Boundary::clear_window() {
    window_full = false;
    window_sum = 0.0f;
    window_max = 0.0f;
    position = 0;
    frames_since_boundary = 0;
}

void Shot_Boundary::reset() {
    clear_window();
    reset_state();
}

void Shot_Boundary::resize_window() {
    window.resize(window_length + 1);
    clear_window();
}

void Shot_Boundary::set_parameters(int color_space_code, int length, float threshold_factor) {
    // Called for its exception alone: an unsupported code throws here, before a member has
    // changed.
    Image::num_channels(color_space_code);
    color_space = color_space_code;
    window_length = window_length_of(length);
    factor = threshold_factor;
    resize_window();
    // Must follow the new color_space, since the histogram class checks its channel count against
    // it.
    reset_state();
}

Array_List<Byte_Matrix> Shot_Boundary::get_planes(Image& image) const {
    return image.get_byte_channels(Color_Space(color_space));
}

float Shot_Boundary::normalize_score(float strength) const {
    // With these defaults the strength comes back unchanged if score_range sets nothing. The
    // result is not clamped: in GRAY, -133.653 gives -0.1.
    float low = 0.0f, high = 1.0f;
    score_range(low, high);
    return (strength - low) / (high - low);
}

float Shot_Boundary::distance_above(Image& image, float threshold) {
    // Measuring a frame makes it the previous one for the histogram class, so process_frame on the
    // same image afterwards would see a distance of 0. The window is not touched.
    return frame_distance(image) - threshold;
}

float Shot_Boundary::process_frame(Image& image, bool limit_repeats) {
    float const x = frame_distance(image);
    if (window_full) return judge(x, limit_repeats);
    window[position] = x;
    window_sum += x;
    window_max = std::max(window_max, x);
    // With N = 2 the first three frames fill entries 0 to 2; position then returns to 0, the
    // oldest entry, and the fourth frame is the first to be judged.
    if (position + 1 == window_length + 1) {
        window_full = true;
        position = 0;
    } else {
        position += 1;
    }
    return x - warmup_offset();
}

float Shot_Boundary::judge(float x, bool limit_repeats) {
    int const entries = window_length + 1;
    frames_since_boundary += 1;
    float const leaving = window[position];
    window_sum += x - leaving;
    bool recompute = false;
    // A rescan is needed only when the departing distance held the maximum and the new one does
    // not exceed it.
    if (x > window_max)
        window_max = x;
    else if (leaving == window_max)
        recompute = true;
    window[position] = x;
    position = (position + 1) % entries;
    // The rescan comes after the new distance is stored, so that it counts and the departed one
    // does not.
    if (recompute) {
        window_max = window[0];
        for (int i = 1; i < entries; ++i)
            window_max = std::max(window_max, window[i]);
    }

    // With N = 3, factor 2 and distances 100, 100, 100, 900 the mean is 300 and the threshold 600,
    // so the strength is 300.
    float const threshold = (window_sum / float(entries)) * factor;
    // A NaN on either side is no boundary.
    if (!(x >= threshold)) return x - threshold;
    // This return and the next can give a strength of 0 or more without declaring a boundary; the
    // sign alone does not prove one.
    if (threshold <= minimum_threshold()) return x - threshold;
    if (x != window_max) return x - threshold;
    // The count already includes this frame. With N = 10, the five judged frames after a boundary
    // are held back and the sixth may be declared.
    if (limit_repeats && frames_since_boundary <= window_length / 2) return 0.0f;
    frames_since_boundary = 0;
    return x - threshold;
}

Histogram_Shot_Boundary::Histogram_Shot_Boundary(int color_space_code, int length, float threshold_factor)
    : Shot_Boundary(color_space_code, length, threshold_factor), bin_of_value(256) {
    allocate_histograms();
    // 256 / 10 rounds up to a width of 26, which puts value 255 in bin 9, the last. A width of 25
    // would put it in bin 10, past the end of the row.
    auto const width = static_cast<unsigned char>(std::ceil(256.0 / double(num_bins)));
    for (int v = 0; v < 256; ++v)
        bin_of_value[v] = static_cast<unsigned char>(float(v) / float(width));
}

void Histogram_Shot_Boundary::allocate_histograms() {
    // An unsupported colour space throws here, before the members are replaced.
    int const channels = Image::num_channels(color_space);
    Rect_Generic<int> const shape{0, 0, num_bins, block_rows * block_columns};
    Array<Matrix<int>> previous(channels), current(channels);
    for (int i = 0; i < channels; ++i) {
        previous[i] = Matrix<int>(shape);
        current[i] = Matrix<int>(shape);
    }
    previous_histograms = previous;
    current_histograms = current;
    have_previous = false;
}

void Histogram_Shot_Boundary::reset_state() {
    int const blocks = block_rows * block_columns;
    // Storage that still fits is kept with its old counts: once have_previous is false, the next
    // frame clears and refills previous_histograms.
    if (previous_histograms.size() == Image::num_channels(color_space) && previous_histograms.size() > 0 &&
        previous_histograms[0].width() == num_bins && previous_histograms[0].height() == blocks &&
        current_histograms.size() == previous_histograms.size()) {
        have_previous = false;
        return;
    }
    allocate_histograms();
}

void Histogram_Shot_Boundary::compute_histograms(Array_List<Byte_Matrix> const& planes,
                                                 Array<Matrix<int>> const& histograms) const {
    // The matrices are reused from frame to frame, so counting must start from zero.
    for (Matrix<int> const& h : histograms)
        for (int r = 0; r <= h.y_end(); ++r)
            std::fill(h.row(r), h.row(r) + h.width(), 0);
    if (planes.count() == 0) return;
    int const height = planes[0].height();
    int const width = planes[0].width();
    int const block_height = height / block_rows;
    int const block_width = width / block_columns;
    int const channels = std::min(histograms.size(), planes.count());
    for (int br = 0; br < block_rows; ++br) {
        int const row_begin = br * block_height;
        // The last block row takes the remainder, as the last column does below: a height of 101
        // gives rows 0 to 49 and 50 to 100.
        int const row_end = br + 1 == block_rows ? height : (br + 1) * block_height;
        for (int bc = 0; bc < block_columns; ++bc) {
            int const col_begin = bc * block_width;
            int const col_end = bc + 1 == block_columns ? width : (bc + 1) * block_width;
            int const block = br * block_columns + bc;
            for (int i = 0; i < channels; ++i) {
                // Each plane is read with the first plane's height and width, so none may be
                // smaller.
                Byte_Matrix const& plane = planes[i];
                int* const counts = histograms[i].row(block);
                for (int r = row_begin; r < row_end; ++r) {
                    unsigned char const* samples = plane.row(plane.y_start() + r) + plane.x_start();
                    for (int c = col_begin; c < col_end; ++c)
                        ++counts[bin_of_value[samples[c]]];
                }
            }
        }
    }
}

float Histogram_Shot_Boundary::frame_distance(Image& image) {
    Array_List<Byte_Matrix> const planes = get_planes(image);
    if (!have_previous) {
        compute_histograms(planes, previous_histograms);
        have_previous = true;
        return 0.0f;
    }
    compute_histograms(planes, current_histograms);
    float sum = 0.0f;
    int const blocks = block_rows * block_columns;
    for (int i = 0; i < current_histograms.size(); ++i) {
        Matrix<int> const& current = current_histograms[i];
        Matrix<int> const& previous = previous_histograms[i];
        for (int b = 0; b < blocks; ++b)
            for (int k = 0; k < num_bins; ++k) {
                // The difference must be taken before the old count is overwritten. Copying the
                // counts keeps the two sets in separate storage for the next frame.
                sum += float(std::abs(current(b, k) - previous(b, k)));
                previous(b, k) = current(b, k);
            }
    }
    // The sum is not divided by the number of samples, so larger planes give larger distances. In
    // GRAY, 100 samples moving between two bins of a block change two counts by 100 and give 200 /
    // 10 = 20.
    return sum / float(current_histograms.size() * num_bins);
}

void Histogram_Shot_Boundary::score_range(float& low, float& high) const {
    switch (color_space) {
    case GRAY:
        low = 0.0f, high = 1336.53f;
        return;
    case RGB:
        low = 0.0f, high = 1216.82f;
        return;
    case YUV:
        low = 0.0f, high = 521.453f;
        return;
    default:
        return;
    }
}
