// The arbitrator: its edge cases one by one, and generated hit lists against a single-precision reference
// of the rules written apart (tools/detection_ref/arbitrate.py), which must give the same detections in
// the same order, bit for bit.

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/arbitrator.hpp"
#include "reference.hpp"

namespace {

Arbitrator const search_arbitrator(1.0f, 3.5f, 0.5f, 1.5f);

// ll becomes the detection's log_likelihood, the value that is held against the threshold and
// decides which of two overlapping hits is stronger. scale multiplies the radius within which hits
// overlap.
struct hit {
    float x, y, ll, scale;
};

// The name records a hit's place in the list, which is how a test tells apart hits that are equal
// in every other field. The size stays 24 x 24 even for the generated 32 x 40 cases, where the
// window size reaches the arbitrator as arguments.
Array_List<Detected_Object> hits(std::vector<hit> const& list) {
    Array_List<Detected_Object> out(0);
    int id = 0;
    for (hit const& h : list) {
        Detected_Object d;
        d.x = h.x, d.y = h.y, d.log_likelihood = h.ll, d.scale_factor = h.scale;
        d.width = d.height = 24;
        d.model_name = "h" + std::to_string(id++);
        out.append(d);
    }
    return out;
}

// Keeps the order of the list, so comparing the result with a names_t checks the order of the
// survivors as well as their identity.
std::vector<std::string> names(Array_List<Detected_Object> const& list) {
    std::vector<std::string> out;
    for (Detected_Object const& d : list)
        out.push_back(d.model_name);
    return out;
}

using names_t = std::vector<std::string>;

TEST(Arbitrator, EmptyAndBelowThresholdListsGiveNothing) {
    EXPECT_EQ(search_arbitrator.arbitrate(hits({}), 24, 24, 0.0f).count(), 0);
    // With a threshold of 1.0 the first hit sits exactly on it and the second lies below, so a
    // count of 0 shows that a hit must be strictly above the threshold to count.
    EXPECT_EQ(search_arbitrator.arbitrate(hits({{10, 10, 1.0f, 1}, {50, 50, 0.5f, 1}}), 24, 24, 1.0f).count(),
              0)
        << "a hit exactly at the threshold is dropped";
    // Without centres there is nothing to move, so the one member given here cannot create a
    // detection by itself.
    EXPECT_EQ(search_arbitrator.move_to_weighted_means(hits({}), hits({{1, 1, 3, 1}}), 24, 24, 0).count(), 0);
}

TEST(Arbitrator, ASingleHitComesBackAsItself) {
    Array_List<Detected_Object> const input = hits({{17.25f, 33.5f, 5.0f, 1.6817929f}});
    Array_List<Detected_Object> const out = search_arbitrator.arbitrate(input, 24, 24, 2.0f);
    ASSERT_EQ(out.count(), 1);
    // A hit weighs its log-likelihood less the threshold, here 5 - 2 = 3. The expected values
    // multiply and divide by that weight as a weighted mean of one hit does, because the
    // comparison is exact and the round trip may change the last bit of a value such as 1.6817929.
    float const w = 3.0f;
    EXPECT_EQ(out[0].x, 17.25f * w / w);
    EXPECT_EQ(out[0].y, 33.5f * w / w);
    EXPECT_EQ(out[0].scale_factor, 1.6817929f * w / w);
    EXPECT_EQ(out[0].log_likelihood, 5.0f);
    EXPECT_EQ(out[0].model_name, "h0");
    EXPECT_EQ(input[0].x, 17.25f) << "the input is not changed";
}

// Some cases turn on one detail. With scales 1 and 2 at distance 20, the earlier radius of 12
// would not reach but the later one of 24 does. The 3.5 limit is a ratio: 3.6 against 1 is past it
// although the difference is just 2.6. In the last case h0 strikes h1 and then falls to h2; h1 is
// 16 from h2, outside its radius, yet stays struck.
TEST(Arbitrator, OverlapRemovalRules) {
    struct overlap_case {
        char const* what;
        std::vector<hit> list;
        names_t kept;
    };
    // R = 12 for a 24 x 24 window, so hits of scale 1 overlap when closer than 12.
    overlap_case const cases[] = {
        {"equal hits: the later one wins", {{10, 10, 2, 1}, {10, 10, 2, 1}}, {"h1"}},
        {"the stronger earlier hit wins", {{10, 10, 3, 1}, {15, 10, 2, 1}}, {"h0"}},
        {"exactly sqrt(r2) apart: no overlap", {{10, 10, 3, 1}, {22, 10, 2, 1}}, {"h0", "h1"}},
        {"just inside: overlap", {{10, 10, 3, 1}, {21.75f, 10, 2, 1}}, {"h0"}},
        {"only the later hit's radius counts", {{10, 10, 3, 1}, {30, 10, 2, 2}}, {"h0"}},
        {"scales more than 3.5 apart are never compared", {{10, 10, 1, 1}, {10, 10, 5, 3.6f}}, {"h0", "h1"}},
        {"scales exactly 3.5 apart are compared", {{10, 10, 1, 1}, {10, 10, 5, 3.5f}}, {"h1"}},
        {"a struck hit strikes no more", {{0, 0, 1, 1}, {5, 0, 2, 1}, {10, 0, 1.5f, 1}}, {"h1"}},
        {"a hit keeps what it struck before it fell", {{0, 0, 2, 1}, {-8, 0, 1, 1}, {8, 0, 3, 1}}, {"h2"}},
    };
    // The kept names are compared in order, so survivors must also come back in the order in which
    // they were listed.
    for (auto const& c : cases)
        EXPECT_EQ(names(search_arbitrator.remove_overlaps(hits(c.list), 24, 24)), c.kept) << c.what;
}

TEST(Arbitrator, MeanShiftRules) {
    // Centre at scale 1.5: a member of scale 1.0 has the ratio 2/3, one of 2.25 the ratio 1.5; neither is
    // accepted. A member of scale 1.5 next to it is.
    Array_List<Detected_Object> const centre = hits({{100, 100, 4, 1.5f}});
    // The limits on the scale ratio are exclusive at both ends. These two calls put the member
    // exactly on the centre, so its scale is the one reason left for refusing it, and a centre
    // without members disappears from the result.
    EXPECT_EQ(
        search_arbitrator.move_to_weighted_means(centre, hits({{100, 100, 4, 1.0f}}), 24, 24, 0).count(), 0);
    EXPECT_EQ(
        search_arbitrator.move_to_weighted_means(centre, hits({{100, 100, 4, 2.25f}}), 24, 24, 0).count(), 0);
    // With threshold 0 the weights are the log-likelihoods 4 and 2, giving (400 + 204) / 6, about
    // 100.67. Had the member of scale 1.0 been counted too, the mean would be 1004 / 10 = 100.4.
    Array_List<Detected_Object> const moved = search_arbitrator.move_to_weighted_means(
        centre, hits({{100, 100, 4, 1.5f}, {102, 100, 2, 1.5f}, {100, 100, 4, 1.0f}}), 24, 24, 0);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_FLOAT_EQ(moved[0].x, (100.0f * 4 + 102.0f * 2) / 6);
    EXPECT_EQ(moved[0].log_likelihood, 4.0f) << "other fields are the centre's";

    // Two centres: the member goes to the nearer one only, and a centre without members is dropped; the
    // first of two equally near centres wins.
    Array_List<Detected_Object> const two = hits({{0, 0, 1, 1}, {40, 0, 1, 1}});
    // The member at 38 is 2 away from h1 and 38 from h0. The result carries the name of its
    // centre, so h1 alone shows both where the member went and that h0 was dropped.
    EXPECT_EQ(names(search_arbitrator.move_to_weighted_means(two, hits({{38, 0, 2, 1}}), 24, 24, 0)),
              names_t{"h1"});
    // At 20 the member is equally far from both centres and is out of reach of either, so both are
    // dropped.
    EXPECT_EQ(names(search_arbitrator.move_to_weighted_means(two, hits({{20, 0, 2, 1}}), 24, 24, 0)),
              names_t{})
        << "a member too far from its nearest centre is not tried against another";
    Array_List<Detected_Object> const twins = hits({{0, 0, 1, 1}, {0, 0, 1, 1}});
    EXPECT_EQ(names(search_arbitrator.move_to_weighted_means(twins, hits({{1, 0, 2, 1}}), 24, 24, 0)),
              names_t{"h0"});
}

TEST(Arbitrator, FinalResultIsInAscendingScaleOrder) {
    // The input scales run 2.0, 1.0, 1.5, 1.2, so the order of the output cannot simply be that of
    // the input. The hits lie far more than 24 apart, the radius at scale 2, so all four survive.
    Array_List<Detected_Object> const out = search_arbitrator.arbitrate(
        hits({{300, 300, 3, 2.0f}, {10, 10, 3, 1.0f}, {150, 150, 3, 1.5f}, {500, 20, 3, 1.2f}}), 24, 24, 0);
    ASSERT_EQ(out.count(), 4);
    for (int i = 1; i < out.count(); ++i)
        EXPECT_LE(out[i - 1].scale_factor, out[i].scale_factor);
}

// Clusters of jittered hits level by level in ascending scale order, with tied log-likelihoods, hits at
// the threshold, pairs exactly one radius apart and members at exactly 1.5 and 2/3 of a scale.
std::vector<hit> generated_list(std::mt19937& rng, float threshold, int radius) {
    // Coordinates of the cluster centres are multiples of a quarter from 0 to 400, which a float
    // holds exactly.
    std::vector<hit> list;
    int const clusters = std::uniform_int_distribution<int>(1, 6)(rng);
    std::vector<std::pair<float, float>> centres;
    std::uniform_int_distribution<int> where(0, 1600);
    for (int c = 0; c < clusters; ++c)
        centres.emplace_back(float(where(rng)) * 0.25f, float(where(rng)) * 0.25f);
    int const first_level = std::uniform_int_distribution<int>(0, 4)(rng);
    int const levels = std::uniform_int_distribution<int>(1, 8)(rng);
    // A step of 0 puts a hit exactly on the threshold. The value 1.0 stands twice, which makes
    // equal log-likelihoods, and so the tie rule, come up more often.
    float const ll_steps[] = {0.0f, 0.5f, 1.0f, 1.0f, 2.0f, 3.5f};
    std::uniform_int_distribution<int> pick(0, 5), jitter(-16, 16), count(0, 4), special(0, 9);
    for (int level = first_level; level < first_level + levels; ++level) {
        // Four levels make an octave, so level 4 has scale 2 and the highest possible level, 4 + 7
        // = 11, about 6.73.
        float const scale = std::exp2(float(level) / 4.0f);
        for (auto const& [cx, cy] : centres) {
            int const n = count(rng);
            for (int i = 0; i < n; ++i) {
                // The jitter reaches 4 pixels times the scale on each axis. Two such hits of one
                // cluster and level are therefore at most about 11.3 times the scale apart, inside
                // the smallest radius of 12.
                float const x = cx + float(jitter(rng)) * 0.25f * scale;
                float const y = cy + float(jitter(rng)) * 0.25f * scale;
                list.push_back({x, y, threshold + ll_steps[pick(rng)], scale});
                switch (special(rng)) {
                case 0: // exactly one radius to the right
                    list.push_back({x + float(radius) * scale, y, threshold + ll_steps[pick(rng)], scale});
                    break;
                case 1: // the same place at 1.5 and 2/3 of the scale
                    // These two scales break the ascending order of the levels, so the list has to
                    // be sorted before it is returned. The sort must be stable to keep the
                    // generated order among equal scales, since the later of two equal hits wins.
                    list.push_back({x, y, threshold + 2.0f, scale * 1.5f});
                    list.push_back({x, y, threshold + 2.0f, scale * (2.0f / 3.0f)});
                    break;
                default:
                    break;
                }
            }
        }
    }
    // The scale window of the overlap removal assumes ascending scales, as the search delivers them.
    std::stable_sort(list.begin(), list.end(), [](hit const& a, hit const& b) { return a.scale < b.scale; });
    return list;
}

TEST(Arbitrator, AgreesBitForBitWithTheReferenceOnGeneratedLists) {
    std::mt19937 rng(20108);
    detection_test::temp_folder folder;
    std::ostringstream cases, ours;
    char const* const ops[] = {"arbitrate", "merge", "remove"};
    // The remainders by 3, 2 and 5 run through all 30 combinations of operation, window size and
    // threshold slot, five times in 150 rounds. Slots 0 to 4 give the thresholds -1, 0, 2.5, -1,
    // 0.
    for (int n = 0; n < 150; ++n) {
        char const* const op = ops[n % 3];
        bool const large = n % 2 == 1;
        int const width = large ? 32 : 24, height = large ? 40 : 24, radius = (width + height) / 4;
        float const threshold = std::vector<float>{-1.0f, 0.0f, 2.5f}[n % 5 % 3];
        std::vector<hit> const list = generated_list(rng, threshold, radius);
        cases << "case " << op << " " << width << " " << height << " " << detection_test::exact(threshold)
              << " " << list.size() << "\n";
        // Hits are named here by the same index that hits() uses, so the names in both outputs
        // refer to the same hits.
        for (std::size_t i = 0; i < list.size(); ++i)
            cases << detection_test::exact(list[i].x) << " " << detection_test::exact(list[i].y) << " "
                  << detection_test::exact(list[i].ll) << " " << detection_test::exact(list[i].scale) << " h"
                  << i << "\n";
        Array_List<Detected_Object> const input = hits(list);
        Array_List<Detected_Object> result;
        if (std::string(op) == "arbitrate")
            result = search_arbitrator.arbitrate(input, width, height, threshold);
        else if (std::string(op) == "merge")
            result = search_arbitrator.merge_detections(input, width, height, threshold);
        else
            result = search_arbitrator.remove_overlaps(input, width, height);
        // The count line separates one case from the next. The log-likelihood is not written, so
        // it takes no part in this comparison.
        ours << "result " << result.count() << "\n";
        for (Detected_Object const& d : result)
            ours << detection_test::exact(d.x) << " " << detection_test::exact(d.y) << " "
                 << detection_test::exact(d.scale_factor) << " " << d.model_name << "\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the reference program opens it.
    std::ofstream(folder.file("cases.txt")) << cases.str();
    detection_test::run_result const ref =
        detection_test::run_reference("arbitrate.py", {folder.file("cases.txt")});
    ASSERT_EQ(ref.status, 0);
    std::istringstream a(ours.str()), b(ref.out);
    std::string ours_line, ref_line;
    int results = 0;
    for (int line = 1; std::getline(b, ref_line); ++line) {
        ASSERT_TRUE(std::getline(a, ours_line)) << "the reference has more lines from line " << line;
        ASSERT_EQ(ours_line, ref_line) << "first difference at output line " << line;
        // Counts the cases that keep something, because two outputs made up of empty results would
        // agree without proving much.
        if (ref_line.starts_with("result ") && ref_line != "result 0") ++results;
    }
    // The loop ends with the reference's output, so a line that can still be read here is one the
    // reference did not produce.
    EXPECT_FALSE(std::getline(a, ours_line)) << "we have more lines than the reference";
    EXPECT_GT(results, 100) << "most generated lists keep some detections";
}

} // namespace
