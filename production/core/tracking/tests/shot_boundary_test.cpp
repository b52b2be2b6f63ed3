// Shot-boundary detection: the window's rules on scripted distances, the block histograms, and numpy
// oracles (tools/tracking_ref/shot_oracle.py) of the distance and of the strengths, bit for bit.

#include "core/tracking/shot_boundary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/types/image.hpp"
#include "test_support.hpp"

namespace {

using tracking_test::run;
using tracking_test::temp_dir;

// Eight zero-padded hex digits and the terminator fill the nine characters. Comparing this text
// compares bits: 1.0f gives 3f800000, and -0.0f differs from 0.0f.
std::string float_bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(u));
    return text;
}

// A detector whose distances are given in advance, with the histogram detector's offsets.
class Scripted_Shot_Boundary : public Shot_Boundary {
  public:
    Scripted_Shot_Boundary(int window_length, float factor, std::vector<float> distances)
        : Shot_Boundary(GRAY, window_length, factor), distances_(std::move(distances)) {}
    // Ignores the image and hands out the next scripted distance, one per call. Asking for more
    // than were given makes at() throw, and nothing rewinds next_, so a reset detector would carry
    // on where the script stood.
    float frame_distance(Image&) override { return distances_.at(next_++); }
    void reset_state() override {}
    float warmup_offset() const override { return 4500.0f; }
    float minimum_threshold() const override { return 500.0f; }
    void score_range(float& low, float& high) const override { low = 0.0f, high = 1000.0f; }

  private:
    std::vector<float> distances_;
    std::size_t next_ = 0;
};

boost::shared_ptr<Image> gray_image(int w, int h, std::mt19937& rng) {
    Byte_Matrix plane(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plane(y, x) = static_cast<unsigned char>(rng());
    Image::byte_channel_list planes;
    planes.append(plane);
    return Image::from_byte_channels(planes, GRAY);
}

boost::shared_ptr<Image> yuv_image(int w, int h, std::mt19937& rng) {
    Image::byte_channel_list planes;
    for (int c = 0; c < 3; ++c) {
        Byte_Matrix plane(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plane(y, x) = static_cast<unsigned char>(c == 0 ? rng() : 100 + rng() % 56);
        planes.append(plane);
    }
    return Image::from_byte_channels(planes, YUV);
}

// The distances serve only for their number here: the frame is a one-pixel placeholder, so the
// detector has to be one that ignores its image and holds at least as many distances.
std::vector<float> strengths(Shot_Boundary& detector, std::vector<float> const& distances, bool limit) {
    boost::shared_ptr<Image> const frame = Image::from_float_matrix(Float_Matrix(1, 1));
    std::vector<float> out;
    for (std::size_t i = 0; i < distances.size(); ++i)
        out.push_back(detector.process_frame(*frame, limit));
    return out;
}

std::vector<float> calm(int n, float v = 100.0f) {
    return std::vector<float>(std::size_t(n), v);
}

TEST(Shot_Boundary, WarmUpThenJudgedFrames) {
    // 16 warm-up frames (N = 15) return the distance minus 4500; the 17th is the first judged.
    std::vector<float> d = calm(16);
    // One odd value makes the sum show which entry was dropped: had the 90 left instead of a 100,
    // the sum would be 1600, not 1590.
    d[3] = 90.0f;
    d.push_back(100.0f);
    Scripted_Shot_Boundary detector(15, 6.0f, d);
    std::vector<float> const s = strengths(detector, d, true);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s[std::size_t(i)], d[std::size_t(i)] - 4500.0f) << "frame " << i;
    EXPECT_TRUE(detector.window_full);
    EXPECT_EQ(detector.frames_since_boundary, 1);
    // The oldest entry (100) leaves and the new 100 enters: the window still sums to 15 x 100 + 90.
    float const threshold = (1590.0f / 16.0f) * 6.0f;
    // The mean 1590 / 16 = 99.375 times 6 is 596.25, so the strength is 100 - 596.25 = -496.25.
    EXPECT_EQ(s[16], 100.0f - threshold);
    EXPECT_LT(s[16], 0.0f);
}

// A declared boundary among the first 7 judged frames gives exactly 0.0 with the limit and keeps the count
// running; without it the strength is distance - threshold and the count restarts.
TEST(Shot_Boundary, RepeatsAreLimitedAfterTheWindowFillsAndAfterACut) {
    struct case_t {
        char const* name;
        std::vector<int> cut_frames; // judged frame numbers, counted from 1
        bool limit;
        std::vector<int> expected_zero_at;
        int frames_since_boundary;
    };
    case_t const cases[] = {
        // 20 judged frames in all.
        {"cut at judged frame 7 with the limit", {7}, true, {7}, 20},
        {"cut at judged frame 8 with the limit", {8}, true, {}, 12},
        {"cut at judged frame 3 without the limit", {3}, false, {}, 17},
        {"two cuts 5 frames apart with the limit", {9, 14}, true, {14}, 11},
    };
    // Judged frame f sits at index 15 + f, as the 16 warm-up frames take indices 0 to 15. A lone
    // 5000 lifts the window's mean to (15 * 100 + 5000) / 16 = 406.25 and the threshold to 2437.5,
    // leaving a strength of 2562.5.
    for (case_t const& c : cases) {
        std::vector<float> d = calm(16 + 20);
        for (int f : c.cut_frames)
            d[std::size_t(15 + f)] = 5000.0f;
        Scripted_Shot_Boundary detector(15, 6.0f, d);
        std::vector<float> const s = strengths(detector, d, c.limit);
        // In the last case both spikes are in the window at frame 14, so the threshold is (14 *
        // 100 + 2 * 5000) / 16 * 6 = 4275. The distance still exceeds it by 725; the zero comes
        // from the limit, not from the threshold.
        for (int f : c.cut_frames) {
            float const got = s[std::size_t(15 + f)];
            bool const zero = std::find(c.expected_zero_at.begin(), c.expected_zero_at.end(), f) !=
                              c.expected_zero_at.end();
            if (zero) {
                EXPECT_EQ(float_bits(got), float_bits(0.0f)) << c.name << ": judged frame " << f;
            } else {
                EXPECT_GT(got, 0.0f) << c.name << ": judged frame " << f;
            }
        }
        // The count restarts at an accepted cut and runs on to frame 20: a cut at 8 leaves 12, one
        // at 3 leaves 17. The cut held back at 7 leaves the count at 20, and in the last case only
        // the cut at 9 restarts it, giving 11.
        EXPECT_EQ(detector.frames_since_boundary, c.frames_since_boundary) << c.name;
    }
}

TEST(Shot_Boundary, WindowMaximumFollowsTheWindow) {
    // The warm-up's largest distance leaves the window at the first judged frame: the maximum is
    // recomputed over the window after the new entry is written.
    std::vector<float> d = calm(16);
    // Index 0 is the oldest of the 16 entries, so the 50 that follows overwrites the 400 and
    // leaves the 300 as the largest. A maximum that could only grow would stay at 400.
    d[0] = 400.0f;
    d[5] = 300.0f;
    d.push_back(50.0f);
    Scripted_Shot_Boundary detector(15, 6.0f, d);
    strengths(detector, d, true);
    EXPECT_EQ(detector.window_max, 300.0f);

    // A distance equal to the window's maximum is the maximum: with a low factor it is declared.
    std::vector<float> e = calm(16, 700.0f);
    e.push_back(700.0f);
    Scripted_Shot_Boundary equal(15, 1.0f, e);
    std::vector<float> const s = strengths(equal, e, false);
    // The mean of equal distances times factor 1 is 700 again, so the strength is exactly 0.0
    // although the frame is a boundary. With the limit off, that zero cannot mean a repeat held
    // back; the restarted count shows the declaration.
    EXPECT_EQ(float_bits(s[16]), float_bits(0.0f));
    EXPECT_EQ(equal.frames_since_boundary, 0) << "the equal distance was not declared a boundary";
}

TEST(Shot_Boundary, ResetStartsAFirstFrameAgain) {
    std::mt19937 rng(112);
    Histogram_Shot_Boundary detector(YUV, 15, 6.0f);
    // The first frame has no predecessor, so its distance is 0 and the strength is the bare
    // offset.
    EXPECT_EQ(detector.process_frame(*yuv_image(40, 30, rng), true), -4500.0f);
    EXPECT_LT(detector.process_frame(*yuv_image(40, 30, rng), true), -4500.0f + 1000.0f);
    // The next picture is new random data, so it gives exactly -4500 only if the reset also drops
    // what was kept of the frame before.
    detector.reset();
    EXPECT_FALSE(detector.window_full);
    EXPECT_EQ(detector.position, 0);
    EXPECT_EQ(detector.process_frame(*yuv_image(40, 30, rng), true), -4500.0f);
}

TEST(Histogram_Shot_Boundary, ShapesBinsAndScoreRanges) {
    struct case_t {
        Color_Space space;
        int matrices;
        float high;
    };
    case_t const cases[] = {{GRAY, 1, 1336.53f}, {RGB, 3, 1216.82f}, {YUV, 3, 521.453f}};
    for (case_t const& c : cases) {
        Histogram_Shot_Boundary const detector(c.space, 15, 6.0f);
        EXPECT_EQ(detector.previous_histograms.size(), c.matrices) << color_space_name(c.space);
        EXPECT_EQ(detector.current_histograms.size(), c.matrices) << color_space_name(c.space);
        EXPECT_EQ(detector.previous_histograms[0].width(), 10);
        EXPECT_EQ(detector.previous_histograms[0].height(), 4);
        EXPECT_EQ(detector.window.size(), 16);
        float low = -1.0f, high = -1.0f;
        detector.score_range(low, high);
        EXPECT_EQ(low, 0.0f);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(detector.normalize_score(c.high), 1.0f) << color_space_name(c.space);
        EXPECT_EQ(detector.normalize_score(0.0f), 0.0f) << color_space_name(c.space);
    }
    Histogram_Shot_Boundary const detector(GRAY, 15, 6.0f);
    // The pairs straddle bin edges 26 values apart: 25 / 26 = 0 and 26 / 26 = 1, while 255 / 26 =
    // 9 keeps the highest value in the last of the 10 bins, which therefore holds only 22 values.
    int const edges[][2] = {{0, 0}, {25, 0}, {26, 1}, {51, 1}, {52, 2}, {233, 8}, {234, 9}, {255, 9}};
    for (auto const& e : edges)
        EXPECT_EQ(detector.bin_of_value[e[0]], e[1]) << "value " << e[0];
}

TEST(Histogram_Shot_Boundary, IdenticalFramesAreAtDistanceZero) {
    std::mt19937 rng(1);
    boost::shared_ptr<Image> const frame = yuv_image(33, 17, rng);
    Histogram_Shot_Boundary detector(YUV, 15, 6.0f);
    EXPECT_EQ(detector.frame_distance(*frame), 0.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(detector.frame_distance(*frame), 0.0f);
}

// Outside their range, the settings never reach a buffer: a negative length is a window of one entry, and
// an unknown colour space fails before anything is kept.
TEST(Shot_Boundary, SettingsOutsideTheirRange) {
    std::mt19937 rng(3);
    Histogram_Shot_Boundary detector(GRAY, -4, 6.0f);
    EXPECT_EQ(detector.window_length, 0);
    EXPECT_EQ(detector.window.size(), 1);
    for (int i = 0; i < 20; ++i)
        detector.process_frame(*gray_image(16, 12, rng), i % 2 == 0);
    EXPECT_TRUE(detector.window_full);

    detector.set_parameters(YUV, -1, 2.0f);
    EXPECT_EQ(detector.window.size(), 1);
    EXPECT_EQ(detector.previous_histograms.size(), 3);
    for (int i = 0; i < 5; ++i)
        detector.process_frame(*yuv_image(16, 12, rng), true);

    for (int code : {-1, 3, 99}) {
        try {
            Histogram_Shot_Boundary const bad(code, 15, 6.0f);
            ADD_FAILURE() << "colour space " << code << " built";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << code;
        }
        try {
            detector.set_parameters(code, 7, 6.0f);
            ADD_FAILURE() << "colour space " << code << " set";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << code;
        }
        // A refused set_parameters must leave the old settings whole: the length stays 0 rather
        // than the 7 of the failed call, and the detector still takes YUV frames.
        EXPECT_EQ(detector.color_space, YUV);
        EXPECT_EQ(detector.window_length, 0);
        detector.process_frame(*yuv_image(16, 12, rng), true);
    }
}

// Raw bytes without a header, plane after plane; the size and the number of planes travel in the
// case line. Writing row by row from the row pointer leaves out any padding between rows.
void write_planes(std::string const& path, Image::byte_channel_list const& planes) {
    std::ofstream out(path, std::ios::binary);
    for (Byte_Matrix const& p : planes)
        for (int y = p.y_start(); y <= p.y_end(); ++y)
            out.write(reinterpret_cast<char const*>(p.row(y) + p.x_start()), p.width());
}

// Random frames of sizes that the block grid does not divide, grey and YUV, and grey frames compared in
// YUV (Y the grey plane, U and V planes of 128).
TEST(Histogram_Shot_Boundary, DistanceAgreesWithNumpy) {
    temp_dir dir;
    std::ofstream cases(dir / "cases.txt");
    std::mt19937 rng(37);
    struct shape_t {
        int w, h;
    };
    shape_t const shapes[] = {{1, 1}, {3, 2}, {37, 23}, {64, 48}, {101, 7}, {5, 77}};
    int n = 0;
    // Kind 0 feeds grey frames to a grey detector, 1 YUV frames to a YUV one, 2 grey frames to a
    // YUV one. For kind 2 only the grey plane is written, and the flag on the case line tells it
    // apart from kind 0.
    for (shape_t const s : shapes)
        for (int kind = 0; kind < 3; ++kind) {
            int const space = kind == 0 ? GRAY : YUV;
            bool const gray_as_yuv = kind == 2;
            Histogram_Shot_Boundary detector(space, 15, 6.0f);
            boost::shared_ptr<Image> previous =
                kind == 1 ? yuv_image(s.w, s.h, rng) : gray_image(s.w, s.h, rng);
            // Primes the detector with a first frame. From here previous has to follow along, so
            // that the p and c files hold the very pair that was compared.
            ASSERT_EQ(detector.frame_distance(*previous), 0.0f);
            for (int step = 0; step < 3; ++step) {
                boost::shared_ptr<Image> const current =
                    kind == 1 ? yuv_image(s.w, s.h, rng) : gray_image(s.w, s.h, rng);
                float const d = detector.frame_distance(*current);
                std::string const a = dir / ("p" + std::to_string(n)), b = dir / ("c" + std::to_string(n));
                ++n;
                Color_Space const written = kind == 1 ? YUV : GRAY;
                write_planes(a, previous->get_byte_channels(written));
                write_planes(b, current->get_byte_channels(written));
                cases << s.w << " " << s.h << " " << (kind == 1 ? 3 : 1) << " " << int(gray_as_yuv) << " "
                      << a << " " << b << " " << float_bits(d) << "\n";
                previous = current;
            }
        }
    cases.close();
    int status = 0;
    std::string const report = run(tracking_test::python + tracking_test::reference_dir +
                                       "shot_oracle.py distance " + (dir / "cases.txt"),
                                   status);
    EXPECT_EQ(status, 0) << report;
}

// Random distance sequences with injected cuts, some close together, for several window lengths (a
// negative one among them), with and without limit_repeats.
TEST(Shot_Boundary, StrengthsAgreeWithThePythonOracle) {
    temp_dir dir;
    std::ofstream cases(dir / "cases.txt");
    std::mt19937 rng(2464);
    std::uniform_real_distribution<float> base(20.0f, 160.0f), cut(1500.0f, 9000.0f);
    struct params_t {
        int length;
        float factor;
    };
    params_t const params[] = {{15, 6.0f}, {15, 6.0f}, {4, 3.0f}, {0, 1.0f}, {-3, 1.5f}, {30, 4.0f}};
    int declared = 0, held_back = 0;
    for (params_t const p : params)
        for (bool limit : {true, false})
            for (int k = 0; k < 5; ++k) {
                std::vector<float> d;
                // At least 40 frames outlast the longest warm-up, 30 + 1, so 9 or more are judged
                // in every sequence.
                int const frames = 40 + int(rng() % 200);
                for (int i = 0; i < frames; ++i) {
                    // About 6 in 100 are cuts and 3 repeat the distance before; the first frame
                    // has none to repeat, so an ordinary one is drawn instead.
                    unsigned const r = rng() % 100;
                    // Cuts, repeated values (ties with the maximum) and ordinary frames.
                    d.push_back(r < 6 ? cut(rng) : r < 9 && !d.empty() ? d.back() : base(rng));
                }
                Scripted_Shot_Boundary detector(p.length, p.factor, d);
                std::vector<float> const s = strengths(detector, d, limit);
                // Skips the warm-up of length + 1 frames, a negative length counting as 0: length
                // 15 starts at index 16, length -3 at index 1.
                for (std::size_t i = std::size_t(std::max(p.length, 0)) + 1; i < s.size(); ++i) {
                    declared += s[i] > 0.0f;
                    held_back += limit && float_bits(s[i]) == float_bits(0.0f);
                }
                cases << "seq " << p.length << " " << p.factor << " " << int(limit) << "\n";
                for (std::size_t i = 0; i < d.size(); ++i)
                    cases << "d " << float_bits(d[i]) << "\ns " << float_bits(s[i]) << "\n";
            }
    cases.close();
    // The script could also agree on sequences without a single cut, so these floors make sure
    // that boundaries and held-back repeats did occur.
    EXPECT_GT(declared, 50);
    EXPECT_GT(held_back, 10);
    int status = 0;
    std::string const report = run(tracking_test::python + tracking_test::reference_dir +
                                       "shot_oracle.py process " + (dir / "cases.txt"),
                                   status);
    EXPECT_EQ(status, 0) << report;
}

boost::shared_ptr<Image> read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Formatted reads stop before the single whitespace byte that ends the header; left in the
    // stream, it would shift each pixel by one.
    in.get();
    EXPECT_EQ(magic, "P5");
    Byte_Matrix plane(w, h);
    for (int y = 0; y < h; ++y)
        in.read(reinterpret_cast<char*>(plane.row(y)), w);
    Image::byte_channel_list planes;
    planes.append(plane);
    return Image::from_byte_channels(planes, GRAY);
}

// 24 calm grey frames, then the checkerboard: the tracker's detector declares the cut with the strength
// the oracle predicts.
TEST(Histogram_Shot_Boundary, CheckerboardAfterGreyIsACut) {
    temp_dir dir;
    int status = 0;
    // The script provides both pictures and prints the expected strengths, so it has to run, and
    // succeed, before they are read.
    std::string const expected = run(tracking_test::python + tracking_test::reference_dir +
                                         "shot_oracle.py scene " + dir.path.string(),
                                     status);
    ASSERT_EQ(status, 0) << expected;
    boost::shared_ptr<Image> const grey = read_pgm(dir / "grey.pgm");
    boost::shared_ptr<Image> const board = read_pgm(dir / "checker.pgm");
    ASSERT_EQ(grey->width(), 320);
    ASSERT_EQ(board->height(), 240);
    Histogram_Shot_Boundary detector(YUV, 15, 6.0f);
    std::ostringstream got;
    float last = 0.0f;
    // Frames 0 to 15 warm up, 16 to 23 are judged calm, and the board at 24 is the 9th judged
    // frame. That is past the first 7, where the limit would have turned its strength into 0.0.
    for (int i = 0; i < 25; ++i) {
        last = detector.process_frame(i < 24 ? *grey : *board, true);
        got << float_bits(last) << "\n";
    }
    EXPECT_EQ(got.str(), expected);
    EXPECT_GT(last, 0.0f);
    EXPECT_EQ(detector.frames_since_boundary, 0) << "the cut was not declared";
    // The normalised score is not clamped: a strength beyond the top of the score range gives more
    // than 1.
    EXPECT_GT(detector.normalize_score(last), 1.0f);
}

} // namespace
