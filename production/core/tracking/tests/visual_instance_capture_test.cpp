// Visual instance capture: the quality table, the border penalty against OpenCV's convex intersection
// (tools/tracking_ref/visibility_check.py), the add and replace rules, the sort, the picture against
// OpenCV's affine warp decoded with PIL (tools/tracking_ref/instance_check.py), and failures of the crop
// and the encoder, which leave the pictures as they were.

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattice_invariants.hpp"
#include "lattice_support.hpp"
#include "test_support.hpp"

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

namespace visual_instance_capture_test_cases {

using lattice_test::check_invariants;
using lattice_test::make_face;

// The tests hand this size to both reference scripts, in the first line of cases.txt and on the
// instance_check.py command line, so a change here reaches them. The face positions in the case
// tables are fixed numbers and do not follow it.
constexpr int frame_width = 320;
constexpr int frame_height = 240;

// A smooth picture: a gradient with a bright blob, so that a crop and a warp of it differ little.
Byte_Matrix frame_plane() {
    Byte_Matrix plane(frame_width, frame_height);
    for (int r = 0; r < frame_height; ++r)
        for (int c = 0; c < frame_width; ++c) {
            // The blob is centred at column 150, row 110. There the value is 50 + 45 + 22 + 120 =
            // 237, about the highest in the picture, so the cap at 255 does not bite; a steeper
            // gradient or a taller blob would flatten the top.
            double const d = std::hypot(c - 150.0, r - 110.0);
            double const v = 50.0 + 0.3 * c + 0.2 * r + 120.0 * std::exp(-(d / 40.0) * (d / 40.0));
            plane(r, c) = static_cast<unsigned char>(std::min(255.0, v));
        }
    return plane;
}

// Gives one plane for GRAY and three equal planes for any other space. The RGB form serves the
// failure cases, which need a picture that the encoder refuses.
boost::shared_ptr<Image> frame_image(Color_Space space = GRAY) {
    Image::byte_channel_list planes;
    int const n = space == GRAY ? 1 : 3;
    for (int i = 0; i < n; ++i)
        planes.append(frame_plane());
    return Image::from_byte_channels(planes, space);
}

// The quality settings of the worked example.
Tracker::settings_t quality_settings() {
    Tracker::settings_t s = lattice_test::quick_settings();
    Tracker::instance_params_t& p = s.instance_params;
    // The border sweep passes these same numbers to compute_quality by hand to get the quality
    // without the penalty, so a value changed here must be changed there too.
    p.min_scale_level = -4.0f;
    p.scale_weight = 0.5f;
    p.min_instance_weight = 0.0f;
    p.confidence_weight = 0.5f;
    p.limit_yaw = false;
    p.max_yaw = 30.0f;
    s.cutoff_params.confidence_offset = 1.0f;
    return s;
}

// A lattice with one confirmed track; each face given is placed in a new frame.
struct capture_fixture {
    Lattice lattice;
    // Points into the list node that the constructor adds to this lattice, so it is good only
    // while that node stays in the list.
    Lattice_Track* track = nullptr;
    std::uint32_t next_frame = 0;

    capture_fixture() {
        lattice.active_tracks.push_back(Lattice_Track(0));
        track = &lattice.active_tracks.tail()->value;
        // Set by hand, so that the tests do not depend on the confirmation thresholds.
        track->confirmed = true;
    }
    void face(Object const& f) {
        auto const placed = lattice_test::place(lattice, *track, 2, next_frame++);
        Tracked_Object& t = placed->object.tracked_object;
        // The assignment below overwrites the whole tracked object, including the frame number
        // that the new placement received. It is saved here and put back, and the track id and
        // confidence level are set after the copy for the same reason.
        std::int32_t const frame = t.frame_number;
        t = f.tracked_object;
        t.frame_number = frame;
        t.track_id = 0;
        t.confidence_level = 2;
    }
};

TEST(Visual_Instance_Capture, QualityOfTheNewestFace) {
    struct case_t {
        char const* name;
        Object face;
        bool limit_yaw;
        float expected;
    };
    // At scale 1 the quality is 1 + (2 + confidence) / 2, so confidence 0.5 gives 2.25. A yaw
    // equal to max_yaw already counts as too far when the limit is on. The border multiplies by
    // 0.1 whatever the result was: 2.25 becomes 0.225, and a rejected -1 becomes -0.1, which ranks
    // above a plain rejection. Confidence -1.5 would give 1.25 by the formula, so its -1 shows
    // that the weight is checked on its own and not through the final quality.
    case_t const cases[] = {
        {"the worked example", make_face(160, 120, 1.0f, 0.5f), false, 2.25f},
        {"turned by max_yaw, limited", make_face(160, 120, 1.0f, 0.5f, 30.0f), true, -1.0f},
        {"turned by max_yaw, not limited", make_face(160, 120, 1.0f, 0.5f, 30.0f), false, 2.25f},
        {"turned by max_yaw and cut by the border", make_face(2, 120, 1.0f, 0.5f, 30.0f), true, -0.1f},
        {"cut by the border", make_face(160, 2, 1.0f, 0.5f), false, 0.225f},
        {"below the scale level", make_face(160, 120, 0.4f, 0.5f), false, -1.0f},
        {"below the weight", make_face(160, 120, 1.0f, -1.5f), false, -1.0f},
        {"twice the size", make_face(160, 120, 2.0f, 0.0f), false, 3.0f},
    };
    for (case_t const& c : cases) {
        // A new fixture for each row keeps the track down to one face, which is then also the
        // newest.
        capture_fixture f;
        f.face(c.face);
        Tracker::settings_t s = quality_settings();
        s.instance_params.limit_yaw = c.limit_yaw;
        EXPECT_NEAR(capture_quality(*f.track, frame_image(), s), c.expected, 1e-5f) << c.name;
    }
}

// Records for each face its outline and whether capture_quality applied the penalty, then lets the
// script judge all of them in one run. The C++ side checks only that the quality is the plain one
// or a tenth of it.
TEST(Visual_Instance_Capture, BorderPenaltyAgreesWithOpenCv) {
    Tracker::settings_t const s = quality_settings();
    boost::shared_ptr<Image> const image = frame_image();
    std::ostringstream cases;
    // Nine significant digits are enough to bring a float back exactly, so the script judges the
    // same outline as the code under test, even where it barely touches the border.
    cases.precision(9);
    cases << "frame " << frame_width << ' ' << frame_height << '\n';
    struct sweep_t {
        float x0, y0, dx, dy;
    };
    // Across each edge and through each corner, one pixel a step.
    sweep_t const sweeps[] = {
        {0, 120, 1, 0},
        {frame_width, 120, -1, 0},
        {160, 0, 0, 1},
        {160, frame_height, 0, -1},
        {0, 0, 1, 1},
        {frame_width, 0, -1, 1},
        {0, frame_height, 1, -1},
        {frame_width, frame_height, -1, -1},
    };
    // Two rolls, two scales, eight sweeps and 60 steps make 1920 faces. Each sweep starts with the
    // face centre on an edge or corner and moves inwards; the first runs from x = 0 to x = 59.
    for (float roll : {0.0f, 20.0f}) {
        for (float scale : {1.0f, 1.5f}) {
            for (sweep_t const& sweep : sweeps) {
                for (int step = 0; step < 60; ++step) {
                    capture_fixture f;
                    Object face =
                        make_face(sweep.x0 + sweep.dx * step, sweep.y0 + sweep.dy * step, scale, 0.5f);
                    face.tracked_object.roll = roll;
                    f.face(face);
                    // Read back from the track, not from the face passed in, because the fixture
                    // changes the confidence level and the quality depends on what the track
                    // holds.
                    Tracked_Object const& w = f.track->objects.tail()->value->object.tracked_object;
                    float const plain = object_array_manipulation::compute_quality(w, 30.0f, false, -4.0f,
                                                                                   0.5f, 0.0f, 0.5f, 1.0f);
                    float const q = capture_quality(*f.track, image, s);
                    // Exact comparison is meant: both sides must come from the same arithmetic. It
                    // also needs a plain quality other than 0, since otherwise the two outcomes
                    // could not be told apart.
                    ASSERT_TRUE(q == plain || q == plain * 0.1f) << q << " from " << plain;
                    Array<Point_Generic<float>> const outline = w.get_polygon(-1.0f);
                    cases << "face";
                    for (Point_Generic<float> const& p : outline)
                        cases << ' ' << p.x << ' ' << p.y;
                    // The last number on the line is the verdict under test: 0 for full quality, 1
                    // for the border penalty.
                    cases << ' ' << (q == plain ? 0 : 1) << '\n';
                }
            }
        }
    }
    tracking_test::temp_dir dir;
    {
        // The inner block closes the stream, so the whole file is on disk before the script opens
        // it.
        std::ofstream out(dir / "cases.txt");
        out << cases.str();
    }
    int status = 0;
    std::string const out = tracking_test::run(tracking_test::python + tracking_test::reference_dir +
                                                   "visibility_check.py " + (dir / "cases.txt"),
                                               status);
    EXPECT_EQ(status, 0) << out;
}

TEST(Visual_Instance_Capture, StretchQuadKeepsAParallelogramAtFactorOne) {
    Array<Point_Generic<float>> quad(4);
    // The corners form a parallelogram because opposite ones have equal sums: (0,0) + (3,5) and
    // (4,1) + (-1,4) both give (3,5).
    quad[0] = {0, 0};
    quad[1] = {4, 1};
    quad[2] = {3, 5};
    quad[3] = {-1, 4};
    Array<Point_Generic<float>> same(4);
    // Copied point by point because copies of an Array share their elements; with a plain copy the
    // expected corners would move along with the stretched ones and the check would prove nothing.
    for (int i = 0; i < 4; ++i)
        same[i] = quad[i];
    stretch_quad(same, 1.0f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(same[i].x, quad[i].x, 1e-5f) << "point " << i;
        EXPECT_NEAR(same[i].y, quad[i].y, 1e-5f) << "point " << i;
    }
    // Factor 2 on an upright 2 x 4 box: both sides grow by 2 at each end.
    Array<Point_Generic<float>> box(4);
    box[0] = {0, 0};
    box[1] = {2, 0};
    box[2] = {2, 4};
    box[3] = {0, 4};
    stretch_quad(box, 2.0f);
    // The height goes from 4 to 8 around the unmoved centre (1, 2), so y runs from -2 to 6, while
    // x keeps its range from 0 to 2.
    float const expected[4][2] = {{0, -2}, {2, -2}, {2, 6}, {0, 6}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(box[i].x, expected[i][0], 1e-5f) << "point " << i;
        EXPECT_NEAR(box[i].y, expected[i][1], 1e-5f) << "point " << i;
    }
}

TEST(Visual_Instance_Capture, AddsWhileThereIsRoomThenReplacesTheLowestWhenStrictlyHigher) {
    struct step_t {
        char const* name;
        float confidence;
        float yaw;
        std::vector<float> qualities;
        std::vector<int> frames;
    };
    // Quality at scale 1: 1 + (2 + confidence) / 2; a yaw of 40 is rejected (-1).
    step_t const steps[] = {
        {"rejected, added while there is room", 0.0f, 40.0f, {-1.0f}, {0}},
        {"added", 0.0f, 0.0f, {-1.0f, 2.0f}, {0, 1}},
        {"replaces the lowest", -1.0f, 0.0f, {1.5f, 2.0f}, {2, 1}},
        {"equal to the lowest: no change", -1.0f, 0.0f, {1.5f, 2.0f}, {2, 1}},
        {"replaces the lowest again", 0.0f, 0.0f, {2.0f, 2.0f}, {4, 1}},
        {"of equal lowest ones, the earlier", 1.0f, 0.0f, {2.5f, 2.0f}, {5, 1}},
        {"below both: no change", -1.0f, 0.0f, {2.5f, 2.0f}, {5, 1}},
    };
    Tracker::settings_t s = quality_settings();
    s.instance_params.limit_yaw = true;
    s.instance_params.num_visual_instances = 2;
    boost::shared_ptr<Image> const image = frame_image();
    // Made once, outside the loop, because the pictures kept by one step are the starting point of
    // the next.
    capture_fixture f;
    for (step_t const& step : steps) {
        // The face must be placed before the capture, which scores the newest face of the track.
        f.face(make_face(160, 120, 1.0f, step.confidence, step.yaw));
        capture_visual_instance(*f.track, image, s);
        Array_List<Visual_Instance> const& kept = f.track->visual_instances;
        ASSERT_EQ(kept.count(), static_cast<int>(step.qualities.size())) << step.name;
        for (int i = 0; i < kept.count(); ++i) {
            EXPECT_FLOAT_EQ(kept[i].quality, step.qualities[i]) << step.name << ", picture " << i;
            EXPECT_EQ(kept[i].frame_number, step.frames[i]) << step.name << ", picture " << i;
            EXPECT_GT(kept[i].thumbnail.data_size(), 0) << step.name << ", picture " << i;
        }
    }
    EXPECT_EQ(check_invariants(f.lattice), "");
}

TEST(Visual_Instance_Capture, SortsByQualityHighestFirst) {
    Lattice_Track track(0);
    for (float q : {1.0f, 3.0f, 2.0f}) {
        Visual_Instance v;
        v.quality = q;
        track.visual_instances.append(v);
    }
    sort_visual_instances(track);
    EXPECT_EQ(track.visual_instances[0].quality, 3.0f);
    EXPECT_EQ(track.visual_instances[1].quality, 2.0f);
    EXPECT_EQ(track.visual_instances[2].quality, 1.0f);
    Visual_Instance a, b;
    a.quality = b.quality = 2.0f;
    // Equal qualities must compare false both ways, as a sort needs a strict order; a comparison
    // by "greater or equal" would break it.
    EXPECT_FALSE(visual_instance_quality_greater(a, b));
    b.quality = 1.5f;
    EXPECT_TRUE(visual_instance_quality_greater(a, b));
}

TEST(Visual_Instance_Capture, ThePictureIsTheUprightFaceCrop) {
    struct case_t {
        float x, y, scale, roll;
    };
    // An upright face and one turned each way, each at a different scale, so that a wrong sign of
    // the roll or a lost scale changes the crop.
    case_t const cases[] = {{150, 105, 1.5f, 0.0f}, {140, 110, 2.0f, 20.0f}, {60, 60, 1.0f, -15.0f}};
    Tracker::settings_t s = quality_settings();
    s.instance_params.num_visual_instances = 1;
    boost::shared_ptr<Image> const image = frame_image();
    tracking_test::temp_dir dir;
    {
        Byte_Matrix const plane = frame_plane();
        std::ofstream out(dir / "frame.bytes", std::ios::binary);
        // Written row by row as bare pixels, 320 x 240 = 76800 bytes without a header, which is
        // why the script also needs the size on its command line.
        for (int r = 0; r < frame_height; ++r)
            out.write(reinterpret_cast<char const*>(plane.row(r)), frame_width);
    }
    for (case_t const& c : cases) {
        capture_fixture f;
        Object face = make_face(c.x, c.y, c.scale, 0.5f);
        face.tracked_object.roll = c.roll;
        f.face(face);
        capture_visual_instance(*f.track, image, s);
        ASSERT_EQ(f.track->visual_instances.count(), 1);
        f.track->visual_instances[0].thumbnail.write_to_file(dir / "face.jpg");
        std::ostringstream command;
        // The script gets the JPEG together with the raw frame and the face's position, scale and
        // roll, so it can make the crop itself and compare.
        command << tracking_test::python << tracking_test::reference_dir << "instance_check.py "
                << (dir / "face.jpg") << ' ' << (dir / "frame.bytes") << ' ' << frame_width << ' '
                << frame_height << ' ' << c.x << ' ' << c.y << ' ' << c.scale << ' ' << c.roll << " 0.1";
        int status = 0;
        std::string const out = tracking_test::run(command.str(), status);
        EXPECT_EQ(status, 0) << "face at (" << c.x << ", " << c.y << ") scale " << c.scale << " roll "
                             << c.roll << ": " << out;
    }
}

// Returns the code of the Exception that body raises, or 0 if it returns normally. An exception of
// another type is not caught and fails the calling test.
int code_of(std::function<void()> const& body) {
    try {
        body();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

TEST(Visual_Instance_Capture, FailuresPassOutAndLeaveThePicturesAsTheyWere) {
    Tracker::settings_t s = quality_settings();
    s.instance_params.num_visual_instances = 2;
    boost::shared_ptr<Image> const gray = frame_image();
    boost::shared_ptr<Image> const rgb = frame_image(RGB);

    // The add path: a pitched face, and a picture the encoder refuses.
    {
        capture_fixture f;
        Object pitched = make_face(160, 120, 1.0f, 0.5f);
        pitched.tracked_object.pitch = 5.0f;
        f.face(pitched);
        EXPECT_EQ(code_of([&] { capture_visual_instance(*f.track, gray, s); }), ERR_UNIMPLEMENTED);
        EXPECT_EQ(f.track->visual_instances.count(), 0);
        // A face without pitch follows, so the crop no longer fails and the error can come only
        // from the RGB picture.
        f.face(make_face(160, 120, 1.0f, 0.5f));
        EXPECT_EQ(code_of([&] { capture_visual_instance(*f.track, rgb, s); }), ERR_UNIMPLEMENTED);
        EXPECT_EQ(f.track->visual_instances.count(), 0);
        EXPECT_EQ(check_invariants(f.lattice), "");
    }
    // The replace path: the picture that a better face would replace stays whole.
    {
        capture_fixture f;
        // These score 2.0 and 2.1 and fill both slots, leaving the first as the lowest. The later
        // face with confidence 1.0 scores 2.5 and would replace it.
        for (float confidence : {0.0f, 0.2f}) {
            f.face(make_face(160, 120, 1.0f, confidence));
            capture_visual_instance(*f.track, gray, s);
        }
        ASSERT_EQ(f.track->visual_instances.count(), 2);
        Visual_Instance const before = f.track->visual_instances[0];
        // The bytes are copied out because copies of a Visual_Instance share them: an overwrite in
        // place would change "before" as well and go unnoticed.
        std::vector<unsigned char> const bytes(before.thumbnail.data(),
                                               before.thumbnail.data() + before.thumbnail.data_size());
        f.face(make_face(160, 120, 1.0f, 1.0f));
        EXPECT_EQ(code_of([&] { capture_visual_instance(*f.track, rgb, s); }), ERR_UNIMPLEMENTED);
        Visual_Instance const& after = f.track->visual_instances[0];
        EXPECT_EQ(after.quality, before.quality);
        EXPECT_EQ(after.frame_number, before.frame_number);
        EXPECT_EQ(std::vector<unsigned char>(after.thumbnail.data(),
                                             after.thumbnail.data() + after.thumbnail.data_size()),
                  bytes);
    }
    // Through the lattice: the error passes out of the frame's capture and the lattice keeps its invariants.
    {
        Tracker::settings_t t = s;
        t.cutoff_params.confirm_threshold_2 = 10.0f;
        Lattice lattice;
        lattice.add_frame(0);
        Object pitched = make_face(160, 120, 1.0f, 1.0f);
        pitched.tracked_object.pitch = 5.0f;
        lattice.start_track(pitched, t);
        // Must hold for the next check to mean anything, since an unconfirmed track is not offered
        // the frame and would raise no error.
        ASSERT_TRUE(lattice.active_tracks.head()->value.confirmed);
        EXPECT_EQ(code_of([&] { lattice.capture_visual_instances(gray, t); }), ERR_UNIMPLEMENTED);
        EXPECT_EQ(lattice.active_tracks.head()->value.visual_instances.count(), 0);
        EXPECT_EQ(check_invariants(lattice), "");
    }
}

TEST(Visual_Instance_Capture, TheLatticeOffersTheFrameToConfirmedTracksInIt) {
    Tracker::settings_t s = quality_settings();
    // Three slots for one capture, so a count of 0 cannot come from a lack of room.
    s.instance_params.num_visual_instances = 3;
    s.cutoff_params.confirm_threshold_2 = 10.0f;
    Lattice lattice;
    lattice.add_frame(0);
    lattice.start_track(make_face(60, 60, 1.0f, 1.0f), s); // confirmed, not in the newest frame
    // The new frame leaves the first track behind: its only face is in frame 0, so it gets no
    // picture although it is confirmed.
    lattice.add_frame(1);
    lattice.start_track(make_face(160, 120, 1.0f, 1.0f), s); // confirmed
    lattice.start_track(make_face(250, 120, 1.0f, 0.0f), s); // not confirmed
    lattice.capture_visual_instances(frame_image(), s);
    std::vector<int> counts;
    for (auto it = lattice.active_tracks.begin(); it != lattice.active_tracks.end(); ++it)
        counts.push_back(it->visual_instances.count());
    // The counts follow the order in which the tracks were started.
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 0}));
}

} // namespace visual_instance_capture_test_cases
