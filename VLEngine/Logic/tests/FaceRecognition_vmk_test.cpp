// Face and person comparisons, person clustering and the recognition context on the real face library,
// with labelled faces whose pair scores the generator sets.

#include "FaceRecognitionInternal.hpp"

#include "labelled_faces.hpp"

#include "vmk/clustering.hpp"
#include "vmk/score_correction.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <cstdlib>
#include <latch>
#include <memory>
#include <sstream>

namespace face_recognition_vmk_test {

using internal = Logic::FaceRecognition::internal;
using Data::Lib::FaceId;
using Data::Lib::PersonId;

// Label 0 is the query face. Against it: label 1 stores 3072/1024, label 2 3071/1024, label 3
// -1433/1024, label 4 -1434/1024 and label 5 6144/1024. Labels 1 to 5 score -3 with one another and 10
// within a label.
enum {
    query = 0,
    at_floor = 1,
    below_floor = 2,
    raw_at_floor = 3,
    raw_below_floor = 4,
    high = 5,
    // Being last, this counts the labels above it and sizes both the score row and the matrix
    // loops, so a new label goes before it and needs its own entry in row0.
    labels = 6
};

// Builds the generator's input, a JSON object with the label count and a square matrix of wanted
// scores. The near-boundary values are picked to land on a given 1024th: 2.9995 * 1024 is
// 3071.488, stored as 3071, and -1.4004 * 1024 is about -1434.01, stored as -1434.
std::string description() {
    double const row0[labels] = {10.0, 3.0, 2.9995, -1.3995, -1.4004, 6.0};
    std::ostringstream o;
    o << "{\"labels\": " << labels << ", \"scores\": [";
    for (int i = 0; i < labels; ++i) {
        o << (i ? "," : "") << '[';
        for (int j = 0; j < labels; ++j) {
            double s = i == j ? 10.0 : -3.0;
            // Row 0 and column 0 both come from row0, which keeps the matrix symmetric; at i = j =
            // 0 both give 10.
            if (i == 0) s = row0[j];
            if (j == 0) s = row0[i];
            o << (j ? "," : "") << s;
        }
        o << ']';
    }
    o << "]}";
    return o.str();
}

// The generated faces are shared by the whole suite, while each test gets its own context. The
// tests therefore only read faces_ and build their galleries and records afresh.
class FaceRecognitionVmk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A value already in the environment wins; the directory under the build tree is just the
        // default.
        if (!std::getenv("FACEGEN_MODELS"))
            setenv("FACEGEN_MODELS", VL_BINARY_DIR "/tools/facegen/models", 0);
        faces_ = new vmk_test::labelled_faces(description());
    }
    static void TearDownTestSuite() {
        delete faces_;
        faces_ = nullptr;
    }
    void SetUp() override {
        // A generator error ends SetUp here, and gtest then skips the test body, so no test runs
        // on missing faces.
        ASSERT_EQ(faces_->error(), "");
        vmk::set_models_path(faces_->models().c_str());
        context_ = internal::create_recognition_context();
    }

    // Makes the record of a single unidentified face: a gallery holding one template. The entry is
    // filed under the negated low bits and the low bits of the id, so id 1 goes in as -1 and 1.
    internal::face_record face_of(int label, std::int64_t id) const {
        internal::face_record f;
        f.gal = vmk::create_gallery(context_);
        vmk::face_ptr const face = vmk::unflatten_face(context_, faces_->face(label));
        vmk::add_face(context_, f.gal, face.get(), internal::negated_low_32(id), internal::low_32(id));
        return f;
    }

    static stdx::binary template_of(int label) { return faces_->face(label); }

    static vmk_test::labelled_faces* faces_;
    vmk::context_type context_;
};

vmk_test::labelled_faces* FaceRecognitionVmk::faces_ = nullptr;

// The other tests rest on these raw values, in 1024ths. If one of them shifts by a single step,
// the boundary tests below no longer test the boundary, and this test shows why.
TEST_F(FaceRecognitionVmk, StoredScoresAreThoseAimedAt) {
    EXPECT_EQ(faces_->stored(query, at_floor), 3072);
    EXPECT_EQ(faces_->stored(query, below_floor), 3071);
    EXPECT_EQ(faces_->stored(query, raw_at_floor), -1433);
    EXPECT_EQ(faces_->stored(query, raw_below_floor), -1434);
    EXPECT_EQ(faces_->stored(query, high), 6144);
}

// The floor is inclusive: 3072/1024 is exactly 3.0 and comes back as the score, while 3071/1024,
// about 2.999, gives no result.
TEST_F(FaceRecognitionVmk, FaceToFaceFloor) {
    internal::face_record const q = face_of(query, 1);
    EXPECT_EQ(internal::compare_face_to_face(q, face_of(at_floor, 2), context_), std::optional<float>(3.0f));
    EXPECT_EQ(internal::compare_face_to_face(q, face_of(below_floor, 3), context_), std::nullopt);
}

TEST_F(FaceRecognitionVmk, FaceToPerson) {
    internal::face_record const q = face_of(query, 1);
    // Builds a person from one face per listed label, with face ids counting up from 100. Labels
    // that differ score -3 with one another, so each ends up in a cluster of its own.
    auto person_of = [&](std::vector<int> const& person_labels) {
        internal::person_record p;
        std::map<FaceId, stdx::binary> templates;
        for (std::size_t i = 0; i < person_labels.size(); ++i)
            templates[FaceId(static_cast<std::int64_t>(100 + i))] = template_of(person_labels[i]);
        internal::create_person_record(p, context_, PersonId(9), templates);
        return p;
    };
    {
        // -1433/1024 is corrected (and negative); -1434/1024 is skipped.
        db_test::captured_log log;
        // Both comparisons in this block return no score, so the result alone cannot tell a
        // corrected score from a skipped one. The logged correction line does.
        EXPECT_EQ(internal::compare_face_to_person(q, person_of({raw_at_floor}), context_), std::nullopt);
        EXPECT_EQ(log.sink->lines_with("score correction: ").size(), 1u);
        // Without this the line from the first comparison would be counted again below.
        log.sink->clear();
        EXPECT_EQ(internal::compare_face_to_person(q, person_of({raw_below_floor}), context_), std::nullopt);
        EXPECT_EQ(log.sink->lines_with("score correction: ").size(), 0u);
    }
    // The best corrected score over two clusters of one face each.
    internal::person_record const two = person_of({at_floor, high});
    ASSERT_EQ(two.clusters.size(), 2u);
    std::optional<float> const best = internal::compare_face_to_person(q, two, context_);
    // 3072/1024 and 6144/1024 are exactly 3 and 6 as floats, so the expected value can be compared
    // for equality. The second argument is the cluster's face count, one here.
    float const expected = std::max(vmk::score_correction(3.0f, 1), vmk::score_correction(6.0f, 1));
    EXPECT_EQ(best, std::optional<float>(expected));
}

// The return value of create_person_record tells whether the record changed, and the cases check
// it along with the clusters, the thumb and the face ids. Clusters are keyed by the set of face
// ids kept in their gallery.
TEST_F(FaceRecognitionVmk, PersonRecords) {
    {
        internal::person_record p;
        EXPECT_TRUE(
            internal::create_person_record(p, context_, PersonId(3), {{FaceId(77), template_of(high)}}));
        ASSERT_EQ(p.clusters.size(), 1u);
        EXPECT_EQ(p.clusters.begin()->first, std::set<FaceId>{FaceId(77)});
        EXPECT_EQ(p.thumb_id, FaceId(77));
        EXPECT_EQ(p.face_ids, std::set<FaceId>{FaceId(77)});
    }
    {
        // Fifty faces of one label: one cluster of 50, a gallery of 20, the 20th trimmed face as thumb.
        std::map<FaceId, stdx::binary> templates;
        for (int i = 0; i < 50; ++i)
            templates[FaceId(1000 + i)] = template_of(at_floor);
        internal::person_record p;
        EXPECT_TRUE(internal::create_person_record(p, context_, PersonId(4), templates));
        ASSERT_EQ(p.clusters.size(), 1u);
        // The cluster's key holds just the 20 faces kept after trimming, whereas face_ids still
        // lists all 50.
        EXPECT_EQ(p.clusters.begin()->first.size(), 20u);
        EXPECT_EQ(vmk::get_num_faces(context_, p.clusters.begin()->second), 20);
        EXPECT_EQ(p.face_ids.size(), 50u);
        // The same clustering, read directly: faces enter under their positions.
        vmk::gallery_ptr g = vmk::create_gallery(context_);
        // The map iterates by ascending face id, so position n stands for FaceId(1000 + n). That
        // is what lets the thumb check below turn a position back into an id by adding 1000.
        int position = 0;
        for (auto const& [id, bytes] : templates) {
            vmk::face_ptr const face = vmk::unflatten_face(context_, bytes);
            vmk::add_face(context_, g, face.get(), 4, position++);
        }
        auto const list = vmk::cluster_and_trim_gallery(context_, g, 3.0f, 20);
        ASSERT_EQ(list->num_clusters, 1);
        // The length is that of the untrimmed cluster; the 20 kept faces are in trimmed_clusters,
        // where index 19 is the last.
        EXPECT_EQ(list->clusters[0].length, 50);
        EXPECT_EQ(p.thumb_id, FaceId(1000 + list->trimmed_clusters[0].ids[19]));
        // The same templates again: no change; a face joining a cluster below 20: a change.
        EXPECT_FALSE(internal::create_person_record(p, context_, PersonId(4), templates));
    }
    {
        // Two clusters of two: the one whose last face id is smaller gives the thumb.
        std::map<FaceId, stdx::binary> templates{{FaceId(10), template_of(at_floor)},
                                                 {FaceId(20), template_of(high)},
                                                 {FaceId(30), template_of(high)},
                                                 {FaceId(40), template_of(at_floor)}};
        internal::person_record p;
        EXPECT_TRUE(internal::create_person_record(p, context_, PersonId(5), templates));
        ASSERT_EQ(p.clusters.size(), 2u);
        // The clusters are {10, 40} and {20, 30}. They tie in size, and the last ids are 40 and
        // 30, so 30 is the thumb.
        EXPECT_EQ(p.thumb_id, FaceId(30));
        EXPECT_FALSE(internal::create_person_record(p, context_, PersonId(5), templates));
        templates[FaceId(50)] = template_of(high);
        EXPECT_TRUE(internal::create_person_record(p, context_, PersonId(5), templates));
        // The larger cluster now gives the thumb: the last face of its list.
        EXPECT_TRUE(p.clusters.count(std::set<FaceId>{FaceId(20), FaceId(30), FaceId(50)}));
        // The order of faces inside the cluster's list is not fixed by this test, so each of its
        // three members is accepted.
        EXPECT_TRUE(p.thumb_id == FaceId(20) || p.thumb_id == FaceId(30) || p.thumb_id == FaceId(50))
            << p.thumb_id.value();
    }
    {
        // Ids above 2^31 - 1 cluster like any other.
        std::int64_t const a = (std::int64_t(1) << 31) + 5, b = (std::int64_t(1) << 32) + 7;
        internal::person_record p;
        EXPECT_TRUE(internal::create_person_record(p, context_, PersonId((std::int64_t(1) << 33) + 1),
                                                   {{FaceId(a), template_of(high)},
                                                    {FaceId(b), template_of(high)},
                                                    {FaceId(5), template_of(at_floor)}}));
        ASSERT_EQ(p.clusters.size(), 2u);
        EXPECT_TRUE(p.clusters.count(std::set<FaceId>{FaceId(a), FaceId(b)})) << "the two high faces join";
        EXPECT_TRUE(p.thumb_id == FaceId(a) || p.thumb_id == FaceId(b)) << p.thumb_id.value();
    }
}

// A rebuild that would add a second cluster is interrupted, and the record must keep its earlier
// clusters, face ids and thumb, with nothing half written.
TEST_F(FaceRecognitionVmk, InterruptionLeavesTheRecordUnchanged) {
    internal::person_record p;
    ASSERT_TRUE(internal::create_person_record(p, context_, PersonId(6), {{FaceId(1), template_of(high)}}));
    std::latch interrupted(1);
    bool threw = false;
    boost::thread worker([&] {
        // Waiting on a std::latch is not a Boost interruption point, so the pending interruption
        // can surface only later, inside the try block.
        interrupted.wait();
        try {
            internal::create_person_record(
                p, context_, PersonId(6),
                {{FaceId(1), template_of(high)}, {FaceId(2), template_of(at_floor)}});
        } catch (boost::thread_interrupted const&) {
            threw = true;
        }
    });
    // The request is made before the latch opens. The other way round, the worker could finish the
    // rebuild before being interrupted and nothing would be thrown.
    worker.interrupt();
    interrupted.count_down();
    worker.join();
    // The plain bool and the record are written on the worker and read here after join, which
    // orders the accesses.
    EXPECT_TRUE(threw);
    EXPECT_EQ(p.clusters.size(), 1u);
    EXPECT_EQ(p.face_ids, std::set<FaceId>{FaceId(1)});
    EXPECT_EQ(p.thumb_id, FaceId(1));
}

TEST_F(FaceRecognitionVmk, OneContextPerWorkerThread) {
    // Declared outside the inner block so that it outlives the worker state and still captures the
    // finalize line logged when that state is destroyed.
    db_test::captured_log log;
    struct work {
        // Held by reference, so the work must not outlive the state; w is declared after it and
        // goes first.
        internal::worker_state& state;
        vmk_context_struct* first = nullptr;
        vmk_context_struct* second = nullptr;
        void operator()(unsigned) {
            first = internal::get_recognition_context(state).get();
            second = internal::get_recognition_context(state).get();
        }
    };
    {
        internal::worker_state state;
        auto w = boost::make_shared<work>(work{state});
        state.job.run_ptr(w);
        EXPECT_EQ(w->first, w->second);
        EXPECT_EQ(log.sink->lines_with("Visimark: initialize context").size(), 1u);
        EXPECT_EQ(log.sink->lines_with("FACEREC0").size() > 0, true);
        // A second run on the same state finds the context already there: the initialize count
        // stays at one and nothing has been finalized.
        state.job.run_ptr(w);
        EXPECT_EQ(log.sink->lines_with("Visimark: initialize context").size(), 1u);
        EXPECT_EQ(log.sink->lines_with("Visimark: finalize context").size(), 0u);
    }
    EXPECT_EQ(log.sink->lines_with("Visimark: finalize context").size(), 1u);
}

// Negation wraps in 32 bits. For 2^31 + 5 the low bits are INT32_MIN + 5, whose negation is
// INT32_MAX - 4; for 2^31 they are INT32_MIN, which is its own negation. For 2^32 + 7 the high bit
// drops out, leaving 7 and -7.
TEST(FaceRecognitionIds, LowBitsAndTheirNegation) {
    struct row {
        std::int64_t id;
        std::int32_t low, negated;
    } const rows[] = {{5, 5, -5},
                      {(std::int64_t(1) << 31) + 5, INT32_MIN + 5, INT32_MAX - 4},
                      {(std::int64_t(1) << 31), INT32_MIN, INT32_MIN},
                      {(std::int64_t(1) << 32) + 7, 7, -7}};
    for (auto const& r : rows) {
        EXPECT_EQ(internal::low_32(r.id), r.low) << r.id;
        EXPECT_EQ(internal::negated_low_32(r.id), r.negated) << r.id;
    }
}

} // namespace face_recognition_vmk_test
