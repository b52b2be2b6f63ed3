// Candidates: refining the grid (against a reference of the rules written apart), the three refusals,
// thresholds, scaling, the conversion into detections and the printed forms.

#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/candidate_set.hpp"
#include "core/general/exception.hpp"
#include "reference.hpp"

namespace {

// Builds candidate sets by hand and at random and checks what upsample_resolution,
// threshold_candidates, scale_scores and candidates_to_detections make of them. make_set stamps
// the set's resolution on every candidate, so the 0 that ends the literals has no effect.
// positions and refusal_line then reduce an outcome to its coordinates or to the line number in an
// exception's text. upsample_resolution changes the set it is given, so the tests build a fresh
// one for each call. The random test writes out every set, refused or not, and compares the text
// with a reference program's output.
Candidate_Set make_set(int resolution, std::vector<Candidate> const& candidates) {
    Array_List<Candidate> list(0);
    for (Candidate c : candidates) {
        c.resolution = resolution;
        list.append(c);
    }
    return Candidate_Set(list, resolution);
}

// Keeps the order of the candidates and leaves out their scores, so a comparison checks places and
// sequence while the scores need checks of their own.
std::vector<std::pair<int, int>> positions(Candidate_Set const& set) {
    std::vector<std::pair<int, int>> out;
    for (Candidate const& c : set.candidates)
        out.emplace_back(c.x, c.y);
    return out;
}

// The line of the upsample_resolution refusal the call raised, 0 when it raised nothing.
int refusal_line(Candidate_Set& set, int sampling) {
    // The set is taken by reference, so after a refusal the caller can still look at the state in
    // which the exception left it.
    try {
        upsample_resolution(set, sampling);
    } catch (Exception const& e) {
        std::string const text = e.what();
        EXPECT_EQ(e.code(), 2) << text;
        EXPECT_NE(text.find("in function upsample_resolution() at "), std::string::npos) << text;
        // The line number follows the last colon of the message, hence the search from the end.
        // The tests compare this number with fixed values, so a refusal reported from another line
        // makes them fail even when its reason is the same.
        auto const colon = text.rfind(':');
        EXPECT_NE(text.find("production/core/detection/candidate.cpp:"), std::string::npos) << text;
        return std::stoi(text.substr(colon + 1));
    }
    return 0;
}

TEST(Candidates, RefiningOneCandidateGivesItsNineChildrenInRowOrder) {
    // One step doubles the coordinates and adds -1, 0 and 1 on both axes: (3, 4) becomes x from 5
    // to 7 and y from 7 to 9, with x running fastest. The children inherit the parent's score.
    Candidate_Set set = make_set(2, {{3, 4, 1.5f, 0}});
    upsample_resolution(set, 2);
    EXPECT_EQ(set.resolution, 1);
    std::vector<std::pair<int, int>> const expected = {{5, 7}, {6, 7}, {7, 7}, {5, 8}, {6, 8},
                                                       {7, 8}, {5, 9}, {6, 9}, {7, 9}};
    EXPECT_EQ(positions(set), expected);
    for (Candidate const& c : set.candidates) {
        EXPECT_EQ(c.score, 1.5f);
        EXPECT_EQ(c.resolution, 1);
    }
}

TEST(Candidates, SharedChildrenStayAtTheirFirstPlaceWithTheLargerScore) {
    // The parents' children span x from 5 to 7 and from 7 to 9, so the column x = 7 is reached
    // twice and 18 children become 15. The second parent raises the score of those three from 1 to
    // 2 but does not move them.
    Candidate_Set set = make_set(2, {{3, 4, 1.0f, 0}, {4, 4, 2.0f, 0}});
    upsample_resolution(set, 2);
    ASSERT_EQ(set.candidates.size(), 15);
    std::vector<std::pair<int, int>> const got = positions(set);
    for (int i = 0; i < 9; ++i) {
        bool const shared = got[i].first == 7;
        EXPECT_EQ(set.candidates[i].score, shared ? 2.0f : 1.0f) << "candidate " << i;
    }
    // Indices 2, 5 and 8 end the three rows of the first parent, which is where the shared column
    // was first produced.
    EXPECT_EQ(got[2], (std::pair<int, int>{7, 7}));
    EXPECT_EQ(got[5], (std::pair<int, int>{7, 8}));
    EXPECT_EQ(got[8], (std::pair<int, int>{7, 9}));
    std::set<std::pair<int, int>> const distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 15u);
}

TEST(Candidates, RefusalsLeaveTheSetAsDocumented) {
    // An empty set is not refused: its resolution still goes down to 1.
    Candidate_Set empty = make_set(2, {});
    upsample_resolution(empty, 2);
    EXPECT_EQ(empty.resolution, 1);
    EXPECT_EQ(empty.candidates.size(), 0);

    // Sampling 2 leads to resolution 1, and the cases here fit a target of 3 less the sampling.
    // Sampling 3 would then need two steps from resolution 2. This refusal comes after the
    // resolution has been lowered: the set says 1 while its candidate still has its old position,
    // so code that catches it must not take the set as unchanged.
    Candidate_Set two_steps = make_set(2, {{3, 4, 1.5f, 0}});
    EXPECT_EQ(refusal_line(two_steps, 3), 127);
    EXPECT_EQ(two_steps.resolution, 1);
    EXPECT_EQ(positions(two_steps), (std::vector<std::pair<int, int>>{{3, 4}}));

    // Sampling 1 asks for a coarser grid than the set already has. This is refused with the set
    // left as it was.
    Candidate_Set finer = make_set(1, {{3, 4, 1.5f, 0}});
    EXPECT_EQ(refusal_line(finer, 1), 76);
    EXPECT_EQ(finer.resolution, 1);
    EXPECT_EQ(finer.candidates.size(), 1);

    // These values lie outside 1 to 3 and are refused before anything changes, so the resolution
    // is still 2.
    for (int sampling : {0, 4, -1}) {
        Candidate_Set any = make_set(2, {{3, 4, 1.5f, 0}});
        EXPECT_EQ(refusal_line(any, sampling), 72) << "sampling " << sampling;
        EXPECT_EQ(any.resolution, 2);
        EXPECT_EQ(any.candidates.size(), 1);
    }

    // The set is already at the resolution asked for, so the call succeeds and adds no children.
    Candidate_Set same = make_set(1, {{3, 4, 1.5f, 0}});
    EXPECT_EQ(refusal_line(same, 2), 0);
    EXPECT_EQ(same.candidates.size(), 1);
}

TEST(Candidates, ThresholdKeepsScoresAtOrAboveInOrderAndScalingIsInPlace) {
    // A comparison with NaN is false, so the third candidate drops out as long as the test asks
    // whether the score is at or above the threshold. Asking instead whether it is below, and
    // dropping on yes, would let NaN through.
    Candidate_Set set = make_set(1, {{1, 1, 0.5f, 0}, {2, 1, 1.0f, 0}, {3, 1, NAN, 0}, {4, 1, 2.0f, 0}});
    Candidate_Set const kept = threshold_candidates(set, 1.0f);
    EXPECT_EQ(kept.resolution, 1);
    EXPECT_EQ(positions(kept), (std::vector<std::pair<int, int>>{{2, 1}, {4, 1}}));
    EXPECT_EQ(set.candidates.size(), 4);

    // Copying a set does not copy its candidates: scaling set turns the last score from 2 into 3,
    // and shared sees it. The list in kept was built separately and stays at 2.
    Candidate_Set const shared = set;
    scale_scores(set, 1.5f);
    EXPECT_EQ(shared.candidates[3].score, 3.0f) << "copies share their candidates";
    EXPECT_EQ(kept.candidates[1].score, 2.0f) << "a thresholded set has its own storage";
}

TEST(Candidates, DetectionsAreWindowCentresInImagePixels) {
    candidate_model_t model;
    // The centre of a window of 24 pixels, numbered 0 to 23, is 23 / 2 = 11.5. The offset is taken
    // off the score before scaling, (5 - 2) * 0.5 = 1.5, while log_likelihood keeps the raw score
    // of 5.
    model.window_width = model.window_height = 24;
    model.confidence_offset = 2.0f;
    model.confidence_scale = 0.5f;
    model.object_name = "face-y0-yi60-p0-pi45-r0-ri30.3";
    Candidate_Set const origin = make_set(0, {{0, 0, 5.0f, 0}});
    Array_List<Detected_Object> const at0 = candidates_to_detections(origin, model, 0, 4);
    ASSERT_EQ(at0.count(), 1);
    EXPECT_EQ(at0[0].x, 11.5f);
    EXPECT_EQ(at0[0].y, 11.5f);
    EXPECT_EQ(at0[0].scale_factor, 1.0f);
    EXPECT_EQ(at0[0].confidence, 1.5f);
    EXPECT_EQ(at0[0].log_likelihood, 5.0f);
    EXPECT_EQ(at0[0].width, 24);
    EXPECT_EQ(at0[0].model_category, 2);
    EXPECT_EQ(at0[0].model_name, model.object_name);
    EXPECT_EQ(at0[0].yaw, 0.0f);

    // The last two arguments are the level and the number of levels per octave, so the scale is 2
    // to the power of their quotient: 4 / 4 gives 2, and 2 / 4 gives the square root of 2.
    EXPECT_EQ(candidates_to_detections(origin, model, 4, 4)[0].scale_factor, 2.0f);
    EXPECT_EQ(candidates_to_detections(origin, model, 2, 4)[0].scale_factor, float(std::sqrt(2.0)));

    // Resolution 2: one grid step is 4 level pixels; the centre offsets move the centre.
    model.center_offset_x = 0.5f;
    // Offsets count in pixels of the level and are therefore scaled with the rest: x is (12 + 11.5
    // + 0.5) * 2 = 48 and y is (20 + 11.5 - 1) * 2 = 61.
    model.center_offset_y = -1.0f;
    Candidate_Set const coarse = make_set(2, {{3, 5, 1.0f, 0}});
    Detected_Object const d = candidates_to_detections(coarse, model, 4, 4)[0];
    EXPECT_EQ(d.x, (12.0f + 11.5f + 0.5f) * 2.0f);
    EXPECT_EQ(d.y, (20.0f + 11.5f - 1.0f) * 2.0f);
}

TEST(Candidates, PrintedForms) {
    std::ostringstream text;
    // The whole string is compared, so spaces and separators are part of the format, and the
    // resolution appears once for the set and again in each candidate.
    text << make_set(1, {{4, 7, 2.5f, 0}, {5, 7, 3.0f, 0}});
    EXPECT_EQ(text.str(), "[resolution = 1] [(4, 7 @ reso= 1 : 2.5), (5, 7 @ reso= 1 : 3)]");
    std::ostringstream empty;
    empty << make_set(2, {});
    EXPECT_EQ(empty.str(), "[resolution = 2] []");
}

// Random sets of up to 300 candidates, clustered so that children collide, with scores that tie, and three
// sets of 400 around anchors far from the origin: the refined list (positions, order, scores) and the
// refusals agree with the reference of the rules.
TEST(Candidates, RefiningAgreesWithTheReferenceOnRandomSets) {
    // The fixed seed repeats the same draws from run to run, so a reported difference can be
    // reproduced.
    std::mt19937 rng(44);
    detection_test::temp_folder folder;
    std::ostringstream cases, ours;
    for (int n = 0; n < 60; ++n) {
        // These ranges also draw samplings 0 and 4 and steps that are too large or go the wrong
        // way, so refusals are compared along with refinements.
        int const resolution = std::uniform_int_distribution<int>(0, 2)(rng);
        int const sampling = std::uniform_int_distribution<int>(0, 4)(rng);
        int const count = n == 0 ? 0 : std::uniform_int_distribution<int>(1, 300)(rng);
        // At the smallest spread there are just 5 x 5 = 25 positions, so a long list holds the
        // same parent several times. Scores are quarters from -2 to 2, which a float holds
        // exactly.
        int const spread = std::uniform_int_distribution<int>(2, 40)(rng);
        std::uniform_int_distribution<int> pos(-spread, spread), score(-8, 8);
        std::vector<Candidate> list;
        for (int i = 0; i < count; ++i)
            list.push_back({pos(rng), pos(rng), float(score(rng)) * 0.25f, 0});
        cases << "case " << resolution << " " << sampling << " " << count << "\n";
        for (Candidate const& c : list)
            cases << c.x << " " << c.y << " " << detection_test::exact(c.score) << "\n";

        Candidate_Set set = make_set(resolution, list);
        int const line = refusal_line(set, sampling);
        // The state of the set is written after a refusal too, so the reference must also agree on
        // what a refused call leaves behind.
        ours << (line ? "error" + std::to_string(line) : std::string("ok")) << " " << set.resolution << " "
             << set.candidates.size() << "\n";
        for (Candidate const& c : set.candidates)
            ours << c.x << " " << c.y << " " << detection_test::exact(c.score) << " " << c.resolution << "\n";
    }
    // Larger sets around anchors far apart, up to 2^29 from the origin on either side, so that the index of
    // positions holds thousands of them and their keys take both signs: two with children that collide, and
    // one spread so thinly that nearly every child is a position of its own.
    for (int n = 0; n < 3; ++n) {
        // The bounds leave room for doubling: the largest coordinate, 2^29 - 64 + 4000, gives
        // children just above 2^30, well within a 32-bit int.
        int const count = 400;
        std::uniform_int_distribution<int> anchor(-(1 << 29), (1 << 29) - 64),
            offset(0, n == 2 ? 4000 : 12 + 40 * n), pick(0, 5), score(-8, 8);
        std::pair<int, int> anchors[6];
        for (auto& a : anchors)
            a = {anchor(rng), anchor(rng)};
        std::vector<Candidate> list;
        for (int i = 0; i < count; ++i) {
            auto const& a = anchors[pick(rng)];
            list.push_back({a.first + offset(rng), a.second + offset(rng), float(score(rng)) * 0.25f, 0});
        }
        // Resolution 2 with sampling 2 is a single valid step, so these sets are really refined.
        cases << "case 2 2 " << count << "\n";
        for (Candidate const& c : list)
            cases << c.x << " " << c.y << " " << detection_test::exact(c.score) << "\n";
        Candidate_Set set = make_set(2, list);
        int const line = refusal_line(set, 2);
        ours << (line ? "error" + std::to_string(line) : std::string("ok")) << " " << set.resolution << " "
             << set.candidates.size() << "\n";
        for (Candidate const& c : set.candidates)
            ours << c.x << " " << c.y << " " << detection_test::exact(c.score) << " " << c.resolution << "\n";
    }
    // Ending the statement destroys the stream and so flushes the file, which the reference
    // program reads next.
    std::ofstream(folder.file("cases.txt")) << cases.str();
    detection_test::run_result const ref =
        detection_test::run_reference("candidates.py", {folder.file("cases.txt")});
    ASSERT_EQ(ref.status, 0);
    std::istringstream a(ours.str()), b(ref.out);
    std::string ours_line, ref_line;
    for (int line = 1; std::getline(b, ref_line); ++line) {
        ASSERT_TRUE(std::getline(a, ours_line)) << "the reference has more lines from line " << line;
        ASSERT_EQ(ours_line, ref_line) << "first difference at output line " << line;
    }
    // Catches extra lines of ours, which the loop cannot see because it stops when the reference's
    // output ends.
    EXPECT_FALSE(std::getline(a, ours_line)) << "we have more lines than the reference";
}

} // namespace
