// The face library's image transforms beside OpenCV compositions doing the same work, on 640 x 480 and
// 1920 x 1080 images. OpenCV takes as many threads as OpenMP is given (OMP_NUM_THREADS), so one run per
// thread count compares like with like.

#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/image_scaler.hpp"
#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/image_transformation/wavelet_transform.hpp"

namespace {

using Rect = Rect_Generic<int>;

// One picture in four forms, so that both libraries work on the same pixels: float and 8-bit, each
// as the face library's matrix and as a cv::Mat.
struct images {
    Float_Matrix floats;
    Byte_Matrix bytes;
    cv::Mat cv_floats;
    cv::Mat cv_bytes;
};

// Fills a picture on first use and returns the same one afterwards, so the cost falls outside the
// timed loops. The slot is chosen and checked by width alone: 640 has its own, every other width
// shares the second. Each width must therefore keep to one height, and a further width would
// overwrite the large picture that earlier references point to.
images const& image_of(int width, int height) {
    static images small, large;
    images& im = width == 640 ? small : large;
    if (im.floats.width() == width) return im;
    // The fixed seed gives the same noise for every fill, so runs can be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-4, 4);
    im.floats = Float_Matrix(Rect{0, 0, width, height});
    im.bytes = Byte_Matrix(Rect{0, 0, width, height});
    im.cv_floats = cv::Mat(height, width, CV_32F);
    im.cv_bytes = cv::Mat(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A slanted wave with a period of about 126 pixels across and 209 down, plus noise.
            // The values stay between about 63.5 and 191.5, so the clamp does not change them; it
            // guards the conversion to a byte below.
            float const v =
                std::clamp(127.5f + 60 * std::sin(x * 0.05f + y * 0.03f) + noise(rng), 0.0f, 255.0f);
            im.floats(y, x) = v;
            // The conversion cuts off the fraction: 127.9 is stored as 127 in both byte forms.
            im.bytes(y, x) = static_cast<unsigned char>(v);
            im.cv_floats.at<float>(y, x) = v;
            im.cv_bytes.at<unsigned char>(y, x) = static_cast<unsigned char>(v);
        }
    return im;
}

// Relies on the first two benchmark arguments being width and height, in the order in which sizes
// and rotate_sizes register them.
images const& image_of(benchmark::State const& state) {
    return image_of(int(state.range(0)), int(state.range(1)));
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1920, 1080});
}

// The Mat wraps the five coefficients without copying them, so the kernel table must outlive it.
// cv::Mat takes a non-const pointer, hence the cast; the taps are only read. The index 2 is the
// one given to Filter_5 in the benchmarks.
cv::Mat const& taps_2() {
    static cv::Mat const taps(1, 5, CV_32F, const_cast<float*>(filter_5_kernels[2]));
    return taps;
}

void Filter5_apply(benchmark::State& state) {
    images const& im = image_of(state);
    Filter_5 const f(2);
    // Allocated before the loop, so only the filtering is timed. The OpenCV cases come to much the
    // same: their output is allocated in the first iteration and reused while size and type stay
    // the same.
    Float_Matrix out(im.floats.get_rect());
    for (auto _ : state) {
        f.apply(im.floats, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Filter5_apply)->Apply(sizes);

void Cv_sepFilter2D(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat out;
    for (auto _ : state) {
        // The same taps serve both directions, as a row for x and transposed for y. The
        // transposition is repeated in each iteration but covers only five values.
        cv::sepFilter2D(im.cv_floats, out, CV_32F, taps_2(), taps_2().t());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(Cv_sepFilter2D)->Apply(sizes);

void Downsample_apply_float(benchmark::State& state) {
    images const& im = image_of(state);
    Filter_5 const f(2);
    // The output's rectangle has to be worked out beforehand here, while pyrDown sizes its own
    // output.
    Float_Matrix out(Rect::subsample(im.floats.get_rect(), 0, 0));
    for (auto _ : state) {
        f.downsample_apply(im.floats, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Downsample_apply_float)->Apply(sizes);

void Downsample_apply_byte(benchmark::State& state) {
    images const& im = image_of(state);
    Filter_5 const f(2);
    Byte_Matrix out(Rect::subsample(im.bytes.get_rect(), 0, 0));
    for (auto _ : state) {
        f.downsample_apply(im.bytes, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Downsample_apply_byte)->Apply(sizes);

// pyrDown filters with its own fixed 5 x 5 Gaussian kernel, not with taps_2(), and rounds the
// halved size up: 640 x 480 becomes 320 x 240.
void Cv_pyrDown_float(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::pyrDown(im.cv_floats, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(Cv_pyrDown_float)->Apply(sizes);

void Cv_pyrDown_byte(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::pyrDown(im.cv_bytes, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(Cv_pyrDown_byte)->Apply(sizes);

// About 0.841; four such steps in a row halve the size.
float const quarter_octave = float(std::pow(2.0, -0.25));

void Scale_quarter_octave(benchmark::State& state) {
    images const& im = image_of(state);
    Image_Scaler const scaler(2, 1);
    Float_Matrix out(Rect::scale(im.floats.get_rect(), quarter_octave));
    for (auto _ : state) {
        scaler.scale(im.floats, quarter_octave, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Scale_quarter_octave)->Apply(sizes);

void Cv_GaussianBlur_resize(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat blurred, out;
    // The conversion to int rounds down: 640 x 480 becomes 538 x 403, and 1920 x 1080 becomes 1614
    // x 908.
    cv::Size const size(int(im.cv_floats.cols * quarter_octave), int(im.cv_floats.rows * quarter_octave));
    for (auto _ : state) {
        // The light blur comes first because bilinear sampling alone would let fine detail alias
        // when the picture shrinks.
        cv::GaussianBlur(im.cv_floats, blurred, cv::Size(5, 5), 0.5);
        cv::resize(blurred, out, size, 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(Cv_GaussianBlur_resize)->Apply(sizes);

// A 128 x 128 window at 30 degrees; range(2) is the scale in hundredths.
void rotate_sizes(benchmark::internal::Benchmark* b) {
    // Two picture sizes at two scales make four cases; 640/480/60 is the small picture at scale
    // 0.6.
    for (int s : {60, 30})
        b->Args({640, 480, s})->Args({1920, 1080, s});
}

// Shared by the float and byte cases, which differ only in the matrix type. The picture's centre
// is passed together with the middle of the window, (64, 64), matching the shift in
// cv_rotate_window.
template <class M> void rotate_window(benchmark::State& state, M const& input) {
    Image_Scaler const scaler(2, 1);
    float const s = float(state.range(2)) / 100;
    M out(Rect{0, 0, 128, 128});
    Point_Generic<float> const centre{float(input.width()) / 2, float(input.height()) / 2};
    for (auto _ : state) {
        scaler.rotate_and_scale(input, centre, 30.0f, {s, s}, {64, 64}, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void Rotate_and_scale_float(benchmark::State& state) {
    rotate_window(state, image_of(state).floats);
}
BENCHMARK(Rotate_and_scale_float)->Apply(rotate_sizes);
void Rotate_and_scale_byte(benchmark::State& state) {
    rotate_window(state, image_of(state).bytes);
}
BENCHMARK(Rotate_and_scale_byte)->Apply(rotate_sizes);

void cv_rotate_window(benchmark::State& state, cv::Mat const& input) {
    float const s = float(state.range(2)) / 100;
    // OpenCV counts positive angles as counter-clockwise; the angle here has the opposite sign to
    // the one given to the scaler. The matrix turns and scales about the picture's centre and
    // leaves that point where it is.
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(input.cols) / 2, float(input.rows) / 2), -30.0, s);
    // Moves the centre to the middle of the window. For 640 x 480 the shifts are 64 - 320 = -256
    // and 64 - 240 = -176. The matrix holds doubles, so it must be accessed as such.
    m.at<double>(0, 2) += 64 - input.cols / 2.0;
    m.at<double>(1, 2) += 64 - input.rows / 2.0;
    cv::Mat out;
    for (auto _ : state) {
        // The matrix maps input to output, and warpAffine inverts it itself. At scale 0.3 the
        // window spans about 427 input pixels a side, and turned by 30 degrees it reaches beyond
        // the 480 rows of the small picture; those pixels get 127, close to the picture's mean.
        cv::warpAffine(input, out, m, cv::Size(128, 128), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(127));
        benchmark::DoNotOptimize(out.data);
    }
}
void Cv_warpAffine_float(benchmark::State& state) {
    cv_rotate_window(state, image_of(state).cv_floats);
}
BENCHMARK(Cv_warpAffine_float)->Apply(rotate_sizes);
void Cv_warpAffine_byte(benchmark::State& state) {
    cv_rotate_window(state, image_of(state).cv_bytes);
}
BENCHMARK(Cv_warpAffine_byte)->Apply(rotate_sizes);

void Wavelet_critical_two_levels(benchmark::State& state) {
    images const& im = image_of(state);
    Wavelet_Transform t;
    for (auto _ : state) {
        t.create(im.floats, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);
        // The second level is built from the first, so its last band stands for the whole result
        // here.
        benchmark::DoNotOptimize(t.levels[1].hh.data());
    }
}
BENCHMARK(Wavelet_critical_two_levels)->Apply(sizes);

void Wavelet_l2_overcomplete(benchmark::State& state) {
    images const& im = image_of(state);
    Wavelet_Transform t;
    for (auto _ : state) {
        t.create(im.floats, SYMMETRIC_4_4, L2_OVERCOMPLETE, 2);
        benchmark::DoNotOptimize(t.levels[1].hh.data());
    }
}
BENCHMARK(Wavelet_l2_overcomplete)->Apply(sizes);

// One level with OpenCV: four separable filterings, then every second sample when decimated.
void cv_wavelet_level(cv::Mat const& in, bool decimate, cv::Mat bands[4]) {
    // The taps sum to 8 and are not normalised, so the low band grows by 64 per level. This
    // changes the values, not the amount of work.
    static cv::Mat const low = (cv::Mat_<float>(1, 4) << 1, 3, 3, 1);
    // The taps sum to zero, so flat areas give zero in the bands that use this filter.
    static cv::Mat const high = (cv::Mat_<float>(1, 4) << -1, -3, 3, 1);
    // Read together with x_filters, index by index: band 0 is low in both directions and feeds the
    // next level, band 1 is high in x only, band 2 high in y only, band 3 high in both.
    cv::Mat const* y_filters[4] = {&low, &low, &high, &high};
    cv::Mat const* x_filters[4] = {&low, &high, &low, &high};
    for (int b = 0; b < 4; ++b) {
        cv::Mat full;
        // A kernel of four taps has no middle, and OpenCV would anchor it at index 2 by default;
        // the anchor is set to index 1 in both directions.
        cv::sepFilter2D(in, full, CV_32F, *x_filters[b], y_filters[b]->t(), cv::Point(1, 1));
        // Nearest-neighbour resizing to half the size picks samples without blending them, and odd
        // sizes round up: 135 rows give 68. Without decimation the band shares the data of full,
        // which is a new Mat for each band, so the bands do not overwrite one another.
        if (decimate)
            cv::resize(full, bands[b], cv::Size((full.cols + 1) / 2, (full.rows + 1) / 2), 0, 0,
                       cv::INTER_NEAREST);
        else
            bands[b] = full;
    }
}

void Cv_wavelet_critical_two_levels(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat first[4], second[4];
    for (auto _ : state) {
        cv_wavelet_level(im.cv_floats, true, first);
        // Only the low band is split again: 640 x 480 gives first bands of 320 x 240 and second
        // bands of 160 x 120.
        cv_wavelet_level(first[0], true, second);
        benchmark::DoNotOptimize(second[3].data);
    }
}
BENCHMARK(Cv_wavelet_critical_two_levels)->Apply(sizes);

void Cv_wavelet_l2_overcomplete(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat first[4], second[4];
    for (auto _ : state) {
        cv_wavelet_level(im.cv_floats, true, first);
        // The second level keeps every sample, so its bands stay at 320 x 240 for the small
        // picture, four times as many values as in the critical case.
        cv_wavelet_level(first[0], false, second);
        benchmark::DoNotOptimize(second[3].data);
    }
}
BENCHMARK(Cv_wavelet_l2_overcomplete)->Apply(sizes);

void normalize(benchmark::State& state, int kind) {
    images const& im = image_of(state);
    Wavelet_Transform source;
    // The transform is made once before the loop, so only the normalisation is timed.
    source.create(im.floats, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);
    Normalized_Wavelet_Transform n;
    for (auto _ : state) {
        n.create_from(source, CRITICAL_SAMPLING, kind);
        benchmark::DoNotOptimize(n.levels[1].hh.data());
    }
}
void Normalize_kind_1(benchmark::State& state) {
    normalize(state, 1);
}
BENCHMARK(Normalize_kind_1)->Apply(sizes);
void Normalize_kind_2(benchmark::State& state) {
    normalize(state, 2);
}
BENCHMARK(Normalize_kind_2)->Apply(sizes);

// The same seven bands: box sums of the magnitudes, then a division.
void Cv_boxFilter_divide(benchmark::State& state) {
    images const& im = image_of(state);
    cv::Mat first[4], second[4];
    // As in normalize, the bands are prepared outside the timing.
    cv_wavelet_level(im.cv_floats, true, first);
    cv_wavelet_level(first[0], true, second);
    for (auto _ : state) {
        // The arrays decay to pointers in this list, which is why the address comparison below can
        // tell the levels apart.
        for (cv::Mat* level : {first, second}) {
            // Band 0 of the first level is skipped because the second level was made from it;
            // three bands and four give the seven.
            for (int b = level == first ? 1 : 0; b < 4; ++b) {
                cv::Mat magnitude = cv::abs(level[b]), mean, out;
                // boxFilter divides by the window's area by default, so this is the average of
                // nine magnitudes.
                cv::boxFilter(magnitude, mean, CV_32F, cv::Size(3, 3));
                // Magnitudes are not negative, so the divisor is at least 600 and flat areas cause
                // no division by zero. A value of 300 where the mean is 300 becomes 300 / 900,
                // about 0.33.
                cv::divide(level[b], mean + 600.0f, out);
                benchmark::DoNotOptimize(out.data);
            }
        }
    }
}
BENCHMARK(Cv_boxFilter_divide)->Apply(sizes);

} // namespace

// The rows of bench/run.sh's table.
// Arguments: width/height (and the rotation's scale index).
VL_BENCH_ROW("Filter_5 vs sepFilter2D,", "Filter5_apply/*", "Cv_sepFilter2D/*", "time", "within 1.5");
VL_BENCH_ROW("halving float vs pyrDown,", "Downsample_apply_float/*", "Cv_pyrDown_float/*", "time", "within 1.5");
VL_BENCH_ROW("halving 8-bit vs pyrDown,", "Downsample_apply_byte/*", "Cv_pyrDown_byte/*", "time", "within 1.5");
VL_BENCH_ROW("scale 2^-1/4 vs blur+resize,", "Scale_quarter_octave/*", "Cv_GaussianBlur_resize/*", "time", "within 2");
// The rotation cases carry a third argument, so their names end in the scale, as in
// Rotate_and_scale_float/640/480/60.
VL_BENCH_ROW("rotate float vs warpAffine,", "Rotate_and_scale_float/*", "Cv_warpAffine_float/*", "time", "within 2");
VL_BENCH_ROW("rotate 8-bit vs warpAffine,", "Rotate_and_scale_byte/*", "Cv_warpAffine_byte/*", "time", "within 2");
VL_BENCH_ROW("wavelet critical,", "Wavelet_critical_two_levels/*", "Cv_wavelet_critical_two_levels/*", "time", "at least 1");
VL_BENCH_ROW("wavelet l2-overcomplete,", "Wavelet_l2_overcomplete/*", "Cv_wavelet_l2_overcomplete/*", "time", "at least 1");
// Both kinds of normalisation are set against the same OpenCV case.
VL_BENCH_ROW("normalisation 1 vs boxFilter,", "Normalize_kind_1/*", "Cv_boxFilter_divide/*", "time", "");
VL_BENCH_ROW("normalisation 2 vs boxFilter,", "Normalize_kind_2/*", "Cv_boxFilter_divide/*", "time", "");

int main(int argc, char** argv) {
    // Has to run before the benchmarks start, which is why this program has a main of its own.
    // With OMP_NUM_THREADS=4, OpenCV is given four threads too.
    cv::setNumThreads(omp_get_max_threads());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
