// Track smoothing: the worked examples, the kernel, disabled channels, a negative radius and windows without
// weight, and random tracks against a numpy moving average (tools/tracking_ref/smoothing_oracle.py) for
// position, scale and the pose quaternions' components.

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattice_support.hpp"
#include "test_support.hpp"

#include "core/types/quaternion.hpp"

namespace smoothing_test_cases {

using channel_t = Tracker::smoothing_channel_t;

// A track of n faces in a lattice, the windows set by the caller.
struct track_fixture {
    Lattice lattice;
    // Points into this lattice's own list, so a copied fixture would still point at the original's
    // node.
    Lattice_Track* track = nullptr;

    explicit track_fixture(int n) {
        lattice.active_tracks.push_back(Lattice_Track(0));
        track = &lattice.active_tracks.tail()->value;
        for (int i = 0; i < n; ++i)
            lattice_test::place(lattice, *track, 2, static_cast<std::uint32_t>(i));
    }
    // The pointers lead into the lattice, so the tests both set up and read back the track through
    // them, and they are valid only as long as the fixture lives.
    std::vector<Tracked_Object*> windows() {
        std::vector<Tracked_Object*> out;
        for (auto it = track->objects.begin(); it != track->objects.end(); ++it)
            out.push_back(&(*it)->object.tracked_object);
        return out;
    }
};

// The three channels share one type, so a swapped order still compiles: pose, scale, position. The
// global switch is cleared here, leaving each channel's own flag to decide.
Tracker::smoothing_params_t only(channel_t pose, channel_t scale, channel_t position) {
    Tracker::smoothing_params_t p;
    p.smoothing_disabled = false;
    p.pose_smoothing = pose;
    p.scale_smoothing = scale;
    p.position_smoothing = position;
    return p;
}

channel_t const off{true, 0, 1.0f, 1.0f, 1.0f};

// Equal edge and centre weights with a ramp of 1 make a plain moving average of up to 2 * radius +
// 1 values.
channel_t flat(int radius) {
    return {false, radius, 1.0f, 1.0f, 1.0f};
}

std::vector<float> smoothed(std::vector<float> values, channel_t channel) {
    Array<float> a(static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        a[static_cast<int>(i)] = values[i];
    // smooth_sequence works in place, hence the Array filled from the vector.
    smooth_sequence(a, make_smoothing_kernel(channel), channel.radius);
    return std::vector<float>(a.begin(), a.end());
}

TEST(Smoothing, KernelsAndSequencesOfTheWorkedExamples) {
    Ranged_Array<float> const kernel = make_smoothing_kernel({false, 1, 0.5f, 1.0f, 1.0f});
    ASSERT_EQ(kernel.start(), -1);
    ASSERT_EQ(kernel.end(), 1);
    EXPECT_EQ(kernel[-1], 0.5f);
    EXPECT_EQ(kernel[0], 1.0f);
    EXPECT_EQ(kernel[1], 0.5f);

    struct case_t {
        char const* name;
        std::vector<float> values;
        channel_t channel;
        std::vector<float> expected;
    };
    // Near the ends the window is cut off and divided by the weights it really holds: with radius
    // 2 the first value averages three entries, 10 / 3, the second four, 10 / 4, and the middle
    // one five, 10 / 5.
    case_t const cases[] = {
        {"radius 2, flat", {0, 0, 10, 0, 0}, flat(2), {3.3333333f, 2.5f, 2.0f, 2.5f, 3.3333333f}},
        {"radius 0", {1, 5, -2}, flat(0), {1, 5, -2}},
        {"one value, radius 6", {7}, flat(6), {7}},
        // The safe forms: a negative radius counts as 0; a window whose weights sum to 0 keeps its value.
        {"negative radius", {1, 5, -2}, {false, -3, 1.0f, 1.0f, 1.0f}, {1, 5, -2}},
        {"all weights 0", {1, 5, -2}, {false, 1, 0.0f, 0.0f, 1.0f}, {1, 5, -2}},
        {"end windows of weight 0", {3, 6, 0, 12}, {false, 1, 1.0f, -1.0f, 1.0f}, {3, -3, 18, 12}},
    };
    // The last case has weights 1, -1, 1 on 3, 6, 0, 12: the end windows sum to 0 and keep 3 and
    // 12, the second value is 3 - 6 + 0 = -3 and the third 6 - 0 + 12 = 18. The 18 needs the
    // original 6; reading the already smoothed -3 would give 9.
    for (case_t const& c : cases) {
        std::vector<float> const got = smoothed(c.values, c.channel);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.name << ", value " << i;
    }
    // The single entry is the centre weight 1, not the edge weight 0.5.
    Ranged_Array<float> const negative = make_smoothing_kernel({false, -3, 0.5f, 1.0f, 1.0f});
    EXPECT_EQ(negative.start(), 0);
    EXPECT_EQ(negative.end(), 0);
    EXPECT_EQ(negative[0], 1.0f);
}

TEST(Smoothing, ScalesAreAveragedAsLevels) {
    track_fixture f(2);
    f.windows()[0]->scale_factor = 1.0f;
    f.windows()[1]->scale_factor = 4.0f;
    // Levels are logarithmic: 1 and 4 average as powers of two, (0 + 2) / 2 = 1, which gives 2,
    // where a plain mean of the factors would give 2.5. With radius 1 both faces see both values.
    smooth_track(*f.track, only(off, flat(1), off));
    EXPECT_FLOAT_EQ(f.windows()[0]->scale_factor, 2.0f);
    EXPECT_FLOAT_EQ(f.windows()[1]->scale_factor, 2.0f);
}

std::string windows_text(track_fixture& f) {
    std::ostringstream os;
    f.lattice.print_active_tracks(os);
    return os.str();
}

TEST(Smoothing, DisabledChannelsChangeNothingAndPoseSmoothingLevelsThePitch) {
    track_fixture f(4);
    float const pitches[] = {5.0f, -3.0f, 0.0f, 12.0f};
    int i = 0;
    for (Tracked_Object* w : f.windows()) {
        w->x = 10.0f * i;
        w->y = 3.0f * i * i;
        w->scale_factor = 1.0f + 0.3f * i;
        w->yaw = 10.0f * i;
        w->pitch = pitches[i];
        w->roll = -4.0f * i;
        w->confidence = 0.25f * i;
        ++i;
    }
    std::string const before = windows_text(f);
    // Smoothing as a whole is enabled here, so only the three channel flags keep the track as it
    // was printed before.
    smooth_track(*f.track, only(off, off, off));
    EXPECT_EQ(windows_text(f), before);

    // Pose only: pitch 0 everywhere; position, scale and confidence stay.
    smooth_track(*f.track, only(flat(1), off, off));
    i = 0;
    // Yaw and roll are not checked, because averaging moves them; the other values are recomputed
    // by the same expressions as above and must match exactly.
    for (Tracked_Object* w : f.windows()) {
        EXPECT_EQ(w->pitch, 0.0f) << "face " << i;
        EXPECT_EQ(w->x, 10.0f * i);
        EXPECT_EQ(w->scale_factor, 1.0f + 0.3f * i);
        EXPECT_EQ(w->confidence, 0.25f * i);
        ++i;
    }
}

TEST(Smoothing, AConstantPoseStaysWithItsPitchLevelled) {
    // One face leaves a window of one; seven are just 2 * 3 + 1, so only the middle face sees the
    // full kernel.
    for (int n : {1, 7}) {
        track_fixture f(n);
        for (Tracked_Object* w : f.windows()) {
            w->yaw = 25.0f;
            w->pitch = 0.0f;
            w->roll = -10.0f;
        }
        smooth_track(*f.track, only(flat(3), off, off));
        for (Tracked_Object* w : f.windows()) {
            EXPECT_NEAR(w->yaw, 25.0f, 1e-4f) << n << " faces";
            EXPECT_NEAR(w->roll, -10.0f, 1e-4f) << n << " faces";
            EXPECT_EQ(w->pitch, 0.0f);
        }
    }
}

// Random tracks of 1 to 200 faces against numpy: position and scale smoothed by the library, the pose
// quaternions' components averaged by numpy and turned back into angles through the library's own
// conversion.
TEST(Smoothing, RandomTracksAgreeWithANumpyMovingAverage) {
    std::mt19937 random(115);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    struct run_t {
        std::vector<float> x, y, scale, yaw, pitch, roll;
        channel_t position, scale_channel, pose;
        std::vector<float> got_x, got_y, got_scale, got_yaw, got_roll;
        std::vector<std::vector<float>> q; // the library's quaternion components before smoothing
    };
    auto random_channel = [&] {
        // Braces evaluate from left to right, so the seed fixes which draw fills which field. The
        // % 7 keeps the radius in 0 to 6 even if unit yields 1.0, and edge and centre weights
        // start at 0.1, away from windows that sum to 0.
        return channel_t{false, static_cast<int>(unit(random) * 7.0f) % 7, 0.1f + 1.9f * unit(random),
                         0.1f + 1.9f * unit(random), 0.5f + 1.5f * unit(random)};
    };
    std::vector<run_t> runs(40);
    std::ostringstream cases;
    // Nine significant digits are enough to carry any float through text unchanged.
    cases.precision(9);
    auto write = [&](char const* mode, channel_t const& c, std::vector<float> const& v) {
        cases << mode << ' ' << c.radius << ' ' << c.edge_weight << ' ' << c.centre_weight << ' ' << c.ramp;
        for (float value : v)
            cases << ' ' << value;
        cases << '\n';
    };
    for (std::size_t k = 0; k < runs.size(); ++k) {
        run_t& r = runs[k];
        int const n = k == 0 ? 1 : 1 + static_cast<int>(unit(random) * 199.0f);
        r.position = random_channel();
        r.scale_channel = random_channel();
        r.pose = random_channel();
        track_fixture f(n);
        float x = unit(random) * 500.0f, y = unit(random) * 300.0f;
        for (Tracked_Object* w : f.windows()) {
            x += (unit(random) - 0.5f) * 8.0f;
            y += (unit(random) - 0.5f) * 8.0f;
            w->x = x;
            w->y = y;
            w->scale_factor = 0.5f + 2.0f * unit(random);
            w->yaw = (unit(random) - 0.5f) * 60.0f;
            w->pitch = (unit(random) - 0.5f) * 20.0f;
            w->roll = (unit(random) - 0.5f) * 30.0f;
            r.x.push_back(w->x);
            r.y.push_back(w->y);
            r.scale.push_back(w->scale_factor);
            // Taken before smoothing, with the pitch still in it, since smooth_track overwrites
            // the angles.
            Quaternion const q(w->yaw, w->pitch, w->roll);
            r.q.resize(4);
            r.q[0].push_back(q.s);
            r.q[1].push_back(q.x);
            r.q[2].push_back(q.y);
            r.q[3].push_back(q.z);
        }
        smooth_track(*f.track, only(r.pose, r.scale_channel, r.position));
        for (Tracked_Object* w : f.windows()) {
            r.got_x.push_back(w->x);
            r.got_y.push_back(w->y);
            r.got_scale.push_back(w->scale_factor);
            r.got_yaw.push_back(w->yaw);
            r.got_roll.push_back(w->roll);
            EXPECT_EQ(w->pitch, 0.0f);
        }
        // Seven lines per run in a fixed order: x, y, scale, then the four quaternion components.
        // The reading loop below takes the answers in the same order, so the two must change
        // together.
        write("mean", r.position, r.x);
        write("mean", r.position, r.y);
        write("scale", r.scale_channel, r.scale);
        for (int c = 0; c < 4; ++c)
            write("mean", r.pose, r.q[c]);
    }
    tracking_test::temp_dir dir;
    {
        // The inner scope closes the file before the script runs.
        std::ofstream out(dir / "cases.txt");
        out << cases.str();
    }
    int status = 0;
    std::istringstream out(tracking_test::run(tracking_test::python + tracking_test::reference_dir +
                                                  "smoothing_oracle.py " + (dir / "cases.txt"),
                                              status));
    ASSERT_EQ(status, 0) << out.str();
    // Hands out one line per call. Past the end of the output it returns an empty vector, which
    // the size assertions turn into a failure.
    auto next_line = [&] {
        std::string line;
        std::getline(out, line);
        std::istringstream in(line);
        std::vector<double> values;
        double v;
        while (in >> v)
            values.push_back(v);
        return values;
    };
    // The tolerance is relative above 1 and absolute below: 1e-5 allows 0.004 at 400 but 0.00001
    // at 0.5. A failed ASSERT leaves only the lambda, so the test goes on with the next channel.
    auto expect_close = [](std::vector<float> const& got, std::vector<double> const& expected,
                           double tolerance, std::string const& what) {
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], tolerance * std::max(1.0, std::fabs(expected[i])))
                << what << ", face " << i;
    };
    for (std::size_t k = 0; k < runs.size(); ++k) {
        run_t const& r = runs[k];
        std::string const name = "run " + std::to_string(k) + " (" + std::to_string(r.x.size()) + " faces)";
        expect_close(r.got_x, next_line(), 1e-5, name + ", x");
        expect_close(r.got_y, next_line(), 1e-5, name + ", y");
        expect_close(r.got_scale, next_line(), 1e-5, name + ", scale");
        std::vector<double> q[4];
        for (auto& component : q)
            component = next_line();
        ASSERT_EQ(q[0].size(), r.got_yaw.size()) << name;
        for (std::size_t i = 0; i < r.got_yaw.size(); ++i) {
            // The components averaged by numpy go through the library's own conversion. The pitch
            // that comes out is ignored, as smooth_track sets it to 0.
            Pose_Angles const expected = Quaternion(static_cast<float>(q[0][i]), static_cast<float>(q[1][i]),
                                                    static_cast<float>(q[2][i]), static_cast<float>(q[3][i]))
                                             .to_angles();
            EXPECT_NEAR(r.got_yaw[i], expected.yaw, 1e-3f) << name << ", yaw of face " << i;
            EXPECT_NEAR(r.got_roll[i], expected.roll, 1e-3f) << name << ", roll of face " << i;
        }
    }
}

} // namespace smoothing_test_cases
