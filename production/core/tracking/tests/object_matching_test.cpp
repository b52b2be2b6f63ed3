// Detection-to-track matching: the match records of tracks and faces, the gates and costs of a pair, and
// the assignment with its read-back gate, checked against a table of cases and against an independent
// reference (cv2.intersectConvexConvex, scipy's linear_sum_assignment) over random frames.

#include "core/tracking/object_matching.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/polygon.hpp"
#include "core/general/exception.hpp"
#include "core/tracking/lattice.hpp"
#include "lattice_support.hpp"
#include "test_support.hpp"

namespace {

using lattice_test::make_face;
using match_t = Tracker::object_match_t;
using point_t = Point_Generic<float>;

// An axis-aligned w x h box with its lower left corner at (x, y), listed in no particular order.
match_t box(float x, float y, float w, float h, float level = 0.0f, float weight = 1.0f, float yaw = 0.0f) {
    match_t r;
    // The corners go diagonally across and back, so a polygon routine that needs them in order
    // round the outline has to sort them first.
    r.polygon = {{x, y}, {x + w, y + h}, {x + w, y}, {x, y + h}};
    r.scale_level = level;
    r.weight = weight;
    r.yaw = yaw;
    return r;
}

// The order of the fields matters, because the cases below fill them by position. An empty pair of
// braces selects these defaults.
struct gates_t {
    float min_overlap = 0.3f;
    bool weight_by_confidence = true;
    float max_scale_difference = 4.0f;
    float max_yaw_difference = 60.0f;
};

// Takes both records by value, so sorting the corners here leaves the table's records as they
// were.
float cost_of(match_t track, match_t face, gates_t g = {}) {
    polygon::sort_by_angle(track.polygon);
    polygon::sort_by_angle(face.polygon);
    return match_cost(track, face, g.min_overlap, g.weight_by_confidence, g.max_scale_difference,
                      g.max_yaw_difference);
}

// Boxes 10 x 10 at 0 and at 6 share 40 of a union of 160: an overlap ratio of 0.25, s = 0.5.
TEST(ObjectMatching, PairCosts) {
    struct case_t {
        char const* what;
        match_t track, face;
        gates_t gates;
        float cost;
    };
    // Set exactly at the s = 0.5 of the two shifted boxes, to show that the gate lets equality
    // pass. It is compared with s, the square root of the overlap ratio, and not with the ratio
    // 0.25.
    gates_t const half{0.5f, true, 4.0f, 60.0f};
    // Without weighting the cost is -s alone, so identical windows cost -1 whatever their weights.
    gates_t const unweighted{0.3f, false, 4.0f, 60.0f};
    // An allowed pair costs -s times the square root of the product of the weights: 1 and 4 give
    // 2. If one weight is zero or negative, the factor is 1. A cost of 1 marks a forbidden pair.
    // The limits differ: a scale difference equal to its limit is refused, while a yaw difference
    // or an s equal to its limit passes.
    case_t const cases[] = {
        {"identical windows of weight 2", box(0, 0, 10, 10, 0, 2), box(0, 0, 10, 10, 0, 2), {}, -2.0f},
        {"identical windows, unweighted", box(0, 0, 10, 10, 0, 2), box(0, 0, 10, 10, 0, 2), unweighted,
         -1.0f},
        {"unequal weights", box(0, 0, 10, 10, 0, 1), box(0, 0, 10, 10, 0, 4), {}, -2.0f},
        {"windows that only touch", box(0, 0, 10, 10), box(10, 0, 10, 10), {}, 1.0f},
        {"s equal to min_overlap", box(0, 0, 10, 10), box(6, 0, 10, 10), half, -0.5f},
        {"s just below min_overlap", box(0, 0, 10, 10), box(6, 0, 10, 10), {0.5001f, true, 4, 60}, 1.0f},
        {"scale difference at its limit", box(0, 0, 10, 10, 0), box(0, 0, 10, 10, 4), {}, 1.0f},
        {"scale difference below its limit", box(0, 0, 10, 10, 0), box(0, 0, 10, 10, -3.99f), {}, -1.0f},
        {"yaw difference at its limit", box(0, 0, 10, 10, 0, 1, -20), box(0, 0, 10, 10, 0, 1, 40), {}, -1.0f},
        {"yaw difference above its limit",
         box(0, 0, 10, 10, 0, 1, -20),
         box(0, 0, 10, 10, 0, 1, 40.5f),
         {},
         1.0f},
        {"a weight of 0", box(0, 0, 10, 10, 0, 0), box(6, 0, 10, 10, 0, 4), half, -0.5f},
        {"a negative weight", box(0, 0, 10, 10, 0, 4), box(6, 0, 10, 10, 0, -1), half, -0.5f},
    };
    for (case_t const& c : cases)
        EXPECT_FLOAT_EQ(cost_of(c.track, c.face, c.gates), c.cost) << c.what;
}

struct assignment_case_t {
    char const* what;
    std::vector<match_t> tracks, faces;
    // rows gives the face index for each track and cols the track index for each face, with -1 for
    // unmatched. The two must mirror each other: rows {1, 0} goes with cols {1, 0}.
    std::vector<int> rows, cols;
};

TEST(ObjectMatching, AssignmentAndReadBack) {
    // In the last case the straight pairing shifts the boxes by 2 and 7, with s of about 0.82 and
    // 0.42, a total of -1.24. The crossed pairing shifts them by 2 and 3, with s of about 0.82 and
    // 0.73, and its total of -1.55 wins.
    assignment_case_t const cases[] = {
        {"each track takes the face over it, whatever the order",
         {box(0, 0, 10, 10), box(100, 0, 10, 10)},
         {box(101, 1, 10, 10), box(1, 0, 10, 10)},
         {1, 0},
         {1, 0}},
        {"a surplus face is unmatched",
         {box(0, 0, 10, 10)},
         {box(50, 0, 10, 10), box(0, 1, 10, 10)},
         {1},
         {-1, 0}},
        {"a surplus track is unmatched",
         {box(0, 0, 10, 10), box(50, 0, 10, 10)},
         {box(51, 0, 10, 10)},
         {-1, 0},
         {1}},
        {"a forced forbidden pair is unmatched on both sides",
         {box(0, 0, 10, 10), box(100, 0, 10, 10)},
         {box(1, 0, 10, 10), box(300, 0, 10, 10)},
         {0, -1},
         {0, -1}},
        {"every pair forbidden",
         {box(0, 0, 10, 10), box(20, 0, 10, 10)},
         {box(40, 0, 10, 10), box(60, 0, 10, 10)},
         {-1, -1},
         {-1, -1}},
        // The better total: the first track gives up its nearer face so that both tracks match.
        {"the least total, not the greedy choice",
         {box(0, 0, 10, 10), box(5, 0, 10, 10)},
         {box(2, 0, 10, 10), box(-2, 0, 10, 10)},
         {1, 0},
         {1, 0}},
    };
    for (assignment_case_t const& c : cases) {
        Array<match_t> tracks(static_cast<int>(c.tracks.size()));
        Array<match_t> faces(static_cast<int>(c.faces.size()));
        for (int i = 0; i < tracks.size(); ++i)
            tracks[i] = c.tracks[i];
        for (int j = 0; j < faces.size(); ++j)
            faces[j] = c.faces[j];
        // The caller sizes both results, one entry for each track and one for each face, before
        // the call fills them.
        Array<int> rows(tracks.size());
        Array<int> cols(faces.size());
        // The assignment may have to pair a track with a forbidden face, as when the far track at
        // 100 is left with the face at 300. The read-back turns such a pair into -1 on both sides.
        match_objects(tracks, faces, rows, cols, 0.3f, true, 4.0f, 60.0f);
        EXPECT_EQ(std::vector<int>(rows.begin(), rows.end()), c.rows) << c.what;
        EXPECT_EQ(std::vector<int>(cols.begin(), cols.end()), c.cols) << c.what;
    }
}

// A w x h rectangle centred on (cx, cy) turned by angle radians.
std::vector<point_t> turned_rectangle(float cx, float cy, float w, float h, float angle) {
    float const c = std::cos(angle), s = std::sin(angle);
    std::vector<point_t> points;
    // The corners run round the rectangle as fractions of its sides; a 24 x 32 window starts at
    // (-12, -16) from its centre. The first entry names its type, which fixes the type of the
    // other three.
    for (auto [dx, dy] : {std::pair{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}) {
        float const x = dx * w, y = dy * h;
        // Turns the offset about the origin before adding the centre, so the rectangle rotates in
        // place.
        points.push_back({cx + c * x - s * y, cy + s * x + c * y});
    }
    return points;
}

void write_record(std::ofstream& out, char const* kind, match_t const& r) {
    // The number of corners comes first, so that a reader knows how many coordinate pairs precede
    // the level, weight and yaw.
    out << kind << ' ' << r.polygon.size();
    for (point_t const& p : r.polygon)
        out << ' ' << p.x << ' ' << p.y;
    out << ' ' << r.scale_level << ' ' << r.weight << ' ' << r.yaw << '\n';
}

TEST(ObjectMatching, AgreesWithTheReferenceOnRandomFrames) {
    tracking_test::temp_dir dir;
    std::ofstream out(dir / "frames.txt");
    // Nine significant digits restore a float exactly, so the reference decides borderline gates
    // on the same numbers as the code under test.
    out.precision(9);
    std::mt19937 random(20261219);
    auto uniform = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(random); };
    auto count = [&] { return std::uniform_int_distribution<int>(1, 12)(random); };
    auto window = [&](float cx, float cy, float level) {
        match_t r;
        // Four levels double the size: level 4 gives a 48 x 64 window and level -4 one of 12 x 16.
        float const scale = std::pow(2.0f, level / 4.0f);
        r.polygon = turned_rectangle(cx, cy, 24.0f * scale, 32.0f * scale, uniform(-0.6f, 0.6f));
        r.scale_level = level;
        // The range reaches below 0, so that the rule for zero and negative weights is also
        // exercised in the random frames.
        r.weight = uniform(-0.5f, 3.0f);
        r.yaw = uniform(-90.0f, 90.0f);
        return r;
    };
    for (int frame = 0; frame < 500; ++frame) {
        int const n = count(), m = count();
        // Every third frame, starting with the first, turns the weighting by confidence off.
        gates_t const g{uniform(0.1f, 0.6f), frame % 3 != 0, 4.0f, 60.0f};
        Array<match_t> tracks(n), faces(m);
        for (int i = 0; i < n; ++i)
            tracks[i] = window(uniform(0, 160), uniform(0, 160), uniform(-6, 6));
        for (int j = 0; j < m; ++j) {
            // Most faces lie near a track, at a similar scale; the rest anywhere.
            if (uniform(0, 1) < 0.7f) {
                match_t const& near = tracks[std::uniform_int_distribution<int>(0, n - 1)(random)];
                // The mean of the corners is the centre of the rectangle; dividing by 4 relies on
                // the window having exactly four corners.
                point_t centre{0, 0};
                for (point_t const& p : near.polygon)
                    centre = {centre.x + p.x / 4, centre.y + p.y / 4};
                // A level within 3 of the track's stays under the scale limit of 4, so these pairs
                // depend on overlap and yaw. Faces placed freely can differ by up to 12 levels and
                // meet the scale gate too.
                faces[j] = window(centre.x + uniform(-10, 10), centre.y + uniform(-10, 10),
                                  near.scale_level + uniform(-3, 3));
            } else {
                faces[j] = window(uniform(0, 160), uniform(0, 160), uniform(-6, 6));
            }
        }
        // n and m are drawn separately, so frames with surplus tracks and frames with surplus
        // faces both occur.
        Array<int> rows(n), cols(m);
        match_objects(tracks, faces, rows, cols, g.min_overlap, g.weight_by_confidence,
                      g.max_scale_difference, g.max_yaw_difference);
        out << "frame " << n << ' ' << m << ' ' << g.min_overlap << ' ' << g.weight_by_confidence << ' '
            << g.max_scale_difference << ' ' << g.max_yaw_difference << '\n';
        for (match_t const& t : tracks)
            write_record(out, "track", t);
        for (match_t const& f : faces)
            write_record(out, "face", f);
        // The costs are written pair by pair beside the assignment, so that a wrong cost can be
        // told apart from a wrong choice among right costs.
        for (int i = 0; i < n; ++i) {
            out << "cost";
            for (int j = 0; j < m; ++j)
                out << ' '
                    << match_cost(tracks[i], faces[j], g.min_overlap, g.weight_by_confidence,
                                  g.max_scale_difference, g.max_yaw_difference);
            out << '\n';
        }
        out << "rows";
        for (int v : rows)
            out << ' ' << v;
        out << "\ncols";
        for (int v : cols)
            out << ' ' << v;
        out << '\n';
    }
    // The reference runs as a process of its own, so the buffered end of the file has to be on
    // disk first.
    out.close();
    int status = 0;
    std::string const report = tracking_test::run(tracking_test::python + tracking_test::reference_dir +
                                                      "match_oracle.py " + (dir / "frames.txt"),
                                                  status);
    EXPECT_EQ(status, 0) << report;
    // A search for the last match limited to position 0 is a test for a prefix. It demands that
    // the report names all 500 frames, so a reference that stopped early cannot pass on its exit
    // status alone.
    EXPECT_EQ(report.rfind("ok 500 ", 0), 0u) << report;
}

// A live track of one face at (x, y) with the given scale, its motion model started there.
struct one_track_t {
    Lattice lattice;
    boost::shared_ptr<Lattice_Object> head;
    one_track_t(float x, float y, float scale, float confidence, float yaw = 0.0f) {
        // The frame has to be there before the track starts, because the new track's object is
        // then read from the newest frame.
        lattice.add_frame(0);
        lattice.start_track(make_face(x, y, scale, confidence, yaw), lattice_test::quick_settings());
        // The lattice holds a single track, so the first object of the newest frame is its head.
        head = *lattice.frames.tail()->value.objects.begin();
    }
};

// Takes any callable. It returns false both when nothing is thrown and when another error code is;
// an exception of another type passes through and fails the test.
bool throws_unimplemented(auto const& build) {
    try {
        build();
    } catch (error_code_t code) {
        return code == ERR_UNIMPLEMENTED;
    }
    return false;
}

TEST(ObjectMatching, SpareValueOtherThanZeroIsRefused) {
    one_track_t t(50, 60, 1.0f, 1.0f);
    Array<boost::shared_ptr<Lattice_Object>> heads(1);
    heads[0] = t.head;
    Array<Object> faces(1);
    faces[0] = make_face(50, 60, 1.0f, 1.0f);
    struct case_t {
        float spare_value;
        bool refused;
    };
    // Negative zero compares equal to zero and is accepted. NaN compares unequal to everything,
    // itself included, and so must be refused.
    case_t const cases[] = {{-0.0f, false}, {0.0f, false}, {0.5f, true}, {std::nanf(""), true}};
    for (case_t const& c : cases) {
        Tracker::cutoff_params_t p;
        p.spare_value = c.spare_value;
        EXPECT_EQ(throws_unimplemented([&] { make_track_match_list(p, heads); }), c.refused) << c.spare_value;
        EXPECT_EQ(throws_unimplemented([&] { make_detection_match_list(p, faces); }), c.refused)
            << c.spare_value;
        if (!c.refused) {
            // An accepted value must also yield a record for the single input, so that merely not
            // throwing is not enough.
            EXPECT_EQ(make_track_match_list(p, heads).size(), 1);
            EXPECT_EQ(make_detection_match_list(p, faces).size(), 1);
        }
    }
}

TEST(ObjectMatching, RecordsOfTracksAndFaces) {
    // The predicted scale level is the record's level, and the window is scaled by its inverse.
    struct level_case_t {
        float level;
        // Follows from the level as 2^(level / 4): -4 gives 0.5, 0 gives 1 and 4 gives 2.
        float scale_factor;
    };
    for (level_case_t const c :
         {level_case_t{-4.0f, 0.5f}, level_case_t{0.0f, 1.0f}, level_case_t{4.0f, 2.0f}}) {
        one_track_t t(50, 60, scale_factor_of(c.level), 1.0f);
        match_t const r = make_track_match(t.head->object, *t.head->track, 1.0f);
        // The record takes its level from channel 2 of the motion model, predicted one step ahead.
        // Both sides make the same call, so the comparison is exact.
        EXPECT_EQ(r.scale_level, t.head->track->motion.channels[2].predict(1.0f)) << c.level;
        // A track with one face has a flat curve, so the prediction must return the level it was
        // started with, up to rounding.
        EXPECT_FLOAT_EQ(r.scale_level, c.level);
        Tracked_Object expected = t.head->object.tracked_object;
        // Replaces only the scale, so the expected outline has the position and angles of the
        // tracked object and the size of the predicted level.
        expected.scale_factor = c.scale_factor;
        Array<point_t> const outline = expected.get_polygon(-1.0f);
        // Stops here if the sizes differ, since the loop below indexes both outlines.
        ASSERT_EQ(r.polygon.size(), std::size_t(outline.size())) << c.level;
        for (int k = 0; k < outline.size(); ++k) {
            EXPECT_FLOAT_EQ(r.polygon[k].x, outline[k].x) << c.level;
            EXPECT_FLOAT_EQ(r.polygon[k].y, outline[k].y) << c.level;
        }
        EXPECT_TRUE(r.object.detection.confidence != t.head->object.detection.confidence ||
                    r.object.tracked_object.track_id == -1)
            << "the single record leaves its face record default";
    }
    // Detections: level 4 log2(s); weight = confidence + offset, and may be zero or negative.
    struct face_case_t {
        float scale_factor, confidence, offset;
        float level, weight;
    };
    // The third case gives 4 * log2(0.5) = -4 for the level and -1.5 + 1 = -0.5 for the weight,
    // which is passed on without being clamped.
    face_case_t const faces[] = {
        {2.0f, 1.0f, 1.0f, 4.0f, 2.0f}, {1.0f, -0.5f, 1.0f, 0.0f, 0.5f}, {0.5f, -1.5f, 1.0f, -4.0f, -0.5f}};
    for (face_case_t const& c : faces) {
        match_t const r =
            make_detection_match(make_face(10, 10, c.scale_factor, c.confidence, 15.0f), c.offset);
        EXPECT_FLOAT_EQ(r.scale_level, c.level) << c.scale_factor;
        EXPECT_FLOAT_EQ(r.weight, c.weight) << c.confidence;
        EXPECT_EQ(r.yaw, 15.0f);
    }
}

TEST(ObjectMatching, CoastingHeadWeighsAboutOneHundredth) {
    Tracker::settings_t s = lattice_test::quick_settings();
    Lattice lattice;
    // Five frames of confidence 1 confirm the track; the sixth frame it coasts.
    for (std::uint32_t f = 0; f < 6; ++f) {
        lattice.add_frame(f);
        // Read after the new frame is added, so these are the tracks waiting to be carried into
        // it. In frame 0 there are none yet, and the first branch does not touch the list.
        Array<boost::shared_ptr<Lattice_Object>> heads = lattice.get_track_heads(true).to_array();
        if (f == 0)
            lattice.start_track(make_face(40, 40, 1.0f, 1.0f, 10.0f), s);
        else if (f < 5)
            lattice.extend_track(heads[0]->track->id, make_face(40.0f + 4 * f, 40, 1.0f, 1.0f, 10.0f), s);
        else
            lattice.continue_track(heads[0], s);
    }
    // One more frame is added so that the object made while coasting is now the head to be
    // matched.
    lattice.add_frame(6);
    Array<boost::shared_ptr<Lattice_Object>> const heads = lattice.get_track_heads(true).to_array();
    // Guards the indexing below: a track that ended instead of coasting would leave the list
    // empty.
    ASSERT_EQ(heads.size(), 1) << "the track did not coast";
    Array<match_t> const list = make_track_match_list(s.cutoff_params, heads);
    // Against a face of weight 2 the factor is about sqrt(0.02) = 0.14, so a full overlap costs
    // about -0.14. The assignment thus prefers a track with recent faces when both want the same
    // one.
    EXPECT_NEAR(list[0].weight, 0.01f, 1e-5f);
    EXPECT_EQ(list[0].yaw, heads[0]->object.tracked_object.yaw);
    EXPECT_EQ(list[0].object.tracked_object.track_id, heads[0]->object.tracked_object.track_id);
}

TEST(ObjectMatching, ListsKeepTheirInputsOrder) {
    Tracker::cutoff_params_t p;
    Array<Object> faces(3);
    for (int j = 0; j < 3; ++j)
        faces[j] = make_face(10.0f * j, 0, 1.0f, 0.1f * j);
    Array<match_t> const detections = make_detection_match_list(p, faces);
    ASSERT_EQ(detections.size(), 3);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(detections[j].object.detection.x, 10.0f * j);
        // The default parameters add an offset of 1, so the confidences 0, 0.1 and 0.2 become the
        // weights 1, 1.1 and 1.2.
        EXPECT_FLOAT_EQ(detections[j].weight, 0.1f * j + 1.0f);
    }
    // Empty inputs are valid and give empty lists, as happens in a frame without faces or without
    // tracks.
    EXPECT_EQ(make_detection_match_list(p, Array<Object>()).size(), 0);
    EXPECT_EQ(make_track_match_list(p, Array<boost::shared_ptr<Lattice_Object>>()).size(), 0);
    EXPECT_EQ(faces[1].tracked_object.track_id, -1) << "the inputs are not changed";
}

TEST(ObjectMatching, RecordCopyReusesOrReplacesThePolygonBlock) {
    match_t source = box(0, 0, 1, 1, 1.5f, 2.5f, 7.0f);
    source.object.detection.confidence = 0.75f;
    match_t large;
    // Eight points leave more room than the four of the source, so the assignment has no need to
    // allocate.
    large.polygon.assign(8, point_t{});
    point_t const* const large_block = large.polygon.data();
    large = source;
    EXPECT_EQ(large.polygon.data(), large_block) << "a large enough block is reused";
    EXPECT_EQ(large.polygon, source.polygon);
    match_t small;
    small.polygon.assign(1, point_t{});
    // Asks for the spare capacity to be given up, so that four points should not fit and the copy
    // has to take a new block.
    small.polygon.shrink_to_fit();
    small = source;
    EXPECT_EQ(small.polygon, source.polygon);
    EXPECT_EQ(small.scale_level, 1.5f);
    EXPECT_EQ(small.weight, 2.5f);
    EXPECT_EQ(small.yaw, 7.0f);
    // The nested face record must be copied along with the polygon and the three numbers.
    EXPECT_EQ(small.object.detection.confidence, 0.75f);
}

} // namespace
