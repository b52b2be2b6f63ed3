// Gallery and similarity calls through the exported interface, over faces of planted people: the gallery
// calls' cases as one table, the similarity calls' cases as one table, and the check orders of both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clustering/gallery_group.hpp"
#include "core/clustering/tests/planted_people.hpp"
#include "core/detection/object.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

using planted_people::face_of;

// A negative length, which the failing list calls in these tests write, becomes {-99}. That
// matches no expected list, so the comparison fails readably instead of building a vector from a
// backwards range. A length of 0 gives an empty vector.
std::vector<int> ids_of(vmk_id_list_type const& list) {
    return list.length < 0 ? std::vector<int>{-99} : std::vector<int>(list.ids, list.ids + list.length);
}

// Takes the list by reference so that the reset after the free reaches the test's own variable.
// The tests reuse the same variable for several calls.
void release(vmk_id_list_type& list) {
    vmk_free_id_list(list);
    set_empty(list);
}

// The same order for score lists: free first, then reset, since set_empty works on the struct
// whose arrays the free call still needs.
void release(vmk_score_list_type& list) {
    vmk_free_score_list(list);
    set_empty(list);
}

// Copies the ids out so that the library's list can be freed while the result is still needed, as
// with at_10 in the clustering test. A num_clusters of 0 or -1 skips the loop and gives no
// clusters. The order of clusters and ids is kept, so comparing two results also compares their
// order.
std::vector<std::vector<int>> clusters_in(vmk_cluster_list_type const& list) {
    std::vector<std::vector<int>> c;
    for (int k = 0; k < list.num_clusters; ++k)
        c.emplace_back(list.clusters[k].ids, list.clusters[k].ids + list.clusters[k].length);
    return c;
}

// A set-up library over the planted people's frontal model, a context that compares and one that does not.
class Recognition_Calls : public ::testing::Test {
  protected:
    // The models have to be on disk before vmk_initialize_sdk, which is given their directory, and
    // the library has to be set up before a context is made. The ASSERTs stop the set-up at the
    // first step that fails, because the later steps build on it.
    void SetUp() override {
        planted_people::write_models(dir_);
        ASSERT_EQ(vmk_initialize_sdk(dir_.str().c_str()), 0);
        vmk_settings_type settings = vmk_get_default_settings();
        settings.comparison_enabled = 1;
        settings.recognizer = 0;
        ASSERT_EQ(vmk_initialize_context(settings, &context_), 0);
        // The two contexts differ in this one setting, so the rows that expect code 98 differ from
        // working calls just by passing plain_.
        settings.comparison_enabled = 0;
        ASSERT_EQ(vmk_initialize_context(settings, &plain_), 0);
    }
    void TearDown() override {
        // Matrices go before galleries because a matrix is made from two galleries and hands out
        // references to them. The library is finalized last, when the objects registered here are
        // gone.
        for (vmk_similarity_matrix_struct* m : matrices_)
            vmk_free_similarity_matrix(m);
        for (vmk_gallery_struct* g : galleries_)
            vmk_free_gallery(g);
        EXPECT_EQ(vmk_finalize_sdk(), 0);
    }

    // A gallery of (subject, person) faces with face ids 0, 1, ...; released with the fixture.
    vmk_gallery_struct* gallery(std::vector<std::pair<int, int>> const& faces) {
        // Starts null and is filled by the create call. The later calls take its address, as the
        // changing gallery calls do throughout these tests.
        vmk_gallery_struct* g = nullptr;
        EXPECT_EQ(vmk_create_gallery(context_, &g), 0);
        int face_id = 0;
        for (auto const& [subject, person] : faces) {
            // A negative person stands for a face without templates, which a gallery accepts but
            // which cannot be compared. The similarity test uses it for the -500 scores.
            Object face = person < 0 ? Object() : face_of(person);
            // The handle is simply the address of an Object. That Object lives for one turn of the
            // loop, so a test must not count on its address later and should ask the gallery for a
            // face reference instead. Face ids follow the order of the list, so {{7, 0}, {8, 1}}
            // gives face 0 to subject 7 and face 1 to subject 8.
            EXPECT_EQ(
                vmk_add_face(context_, &g, reinterpret_cast<vmk_face_struct*>(&face), subject, face_id++), 0);
        }
        // Registers the gallery for TearDown. A test that moves it into a group must clear
        // galleries_ first, or both the group and TearDown would free it.
        galleries_.push_back(g);
        return g;
    }

    // Compares two galleries and registers the matrix for TearDown. The scores belong to the
    // galleries as they are now: adding a face to one of them later makes score reads fail with
    // 108 until vmk_update_similarity_scores has run.
    vmk_similarity_matrix_struct* compare(vmk_gallery_struct* query, vmk_gallery_struct* target) {
        vmk_similarity_matrix_struct* m = nullptr;
        EXPECT_EQ(vmk_compare_galleries(context_, query, target, &m), 0);
        matrices_.push_back(m);
        return m;
    }

    // Holds the model files that vmk_initialize_sdk reads in SetUp.
    facegen::scratch dir_{"recognition_calls"};
    vmk_context_struct* context_ = nullptr;
    vmk_context_struct* plain_ = nullptr;
    // Galleries the fixture still has to free. Tests clear this list when a group takes over
    // ownership.
    std::vector<vmk_gallery_struct*> galleries_;
    // Matrices made by compare(). References to a gallery's self-similarity matrix are not listed
    // here; the tests release those themselves.
    std::vector<vmk_similarity_matrix_struct*> matrices_;
};

// The rows run in order on one gallery, and the expected ids of a row are the state left by all
// rows before it. Moving, adding or dropping a row that succeeds therefore changes the
// expectations of the rows after it. A row with a non-zero code repeats the ids of the row above,
// which shows that a refused call changes nothing.
TEST_F(Recognition_Calls, GalleryCasesAsATable) {
    // Faces 0 and 1 belong to subject 7, face 2 to subject 8 and face 3 to subject 9.
    vmk_gallery_struct* g = gallery({{7, 0}, {7, 0}, {8, 1}, {9, 2}});
    // Separates two kinds of null: passing nullptr as the gallery's address gives 11, while
    // passing the address of this null handle gives 8.
    vmk_gallery_struct* null_handle = nullptr;
    Object face = face_of(3);
    auto* const face_handle = reinterpret_cast<vmk_face_struct*>(&face);

    struct case_t {
        char const* what;
        std::function<vmk_error_type()> call;
        vmk_error_type code;
        std::vector<int> face_ids; // the gallery's face ids afterwards
        // Kept in ascending order, because the loop sorts what the library returns before
        // comparing.
        std::vector<int> subject_ids;
    };
    // Traced through the successful rows: face 4 joins as subject 10; merging 9 and 10 puts face 4
    // under 9; removing face 2 takes subject 8 with it; face 1 then moves to the new subject 12.
    // The end state is face 0 in 7, face 1 in 12, and faces 3 and 4 in 9. From "a null gallery
    // pointer" on, the rows are refusals, so their lists stay the same.
    case_t const cases[] = {
        {"a new face goes to the end",
         [&] { return vmk_add_face(context_, &g, face_handle, 10, 4); },
         0,
         {0, 1, 2, 3, 4},
         {7, 8, 9, 10}},
        {"a face id twice",
         [&] { return vmk_add_face(context_, &g, face_handle, 11, 4); },
         107,
         {0, 1, 2, 3, 4},
         {7, 8, 9, 10}},
        {"merging a subject with itself",
         [&] { return vmk_merge_subjects(context_, &g, 8, 8); },
         0,
         {0, 1, 2, 3, 4},
         {7, 8, 9, 10}},
        {"renaming onto an existing subject",
         [&] { return vmk_change_subject_id(context_, &g, 9, 7); },
         107,
         {0, 1, 2, 3, 4},
         {7, 8, 9, 10}},
        {"merging two subjects",
         [&] { return vmk_merge_subjects(context_, &g, 9, 10); },
         0,
         {0, 1, 2, 3, 4},
         {7, 8, 9}},
        {"removing a missing face",
         [&] { return vmk_remove_face(context_, &g, 40); },
         104,
         {0, 1, 2, 3, 4},
         {7, 8, 9}},
        {"removing a subject's last face removes the subject",
         [&] { return vmk_remove_face(context_, &g, 2); },
         0,
         {0, 1, 3, 4},
         {7, 9}},
        {"removing a missing subject",
         [&] { return vmk_remove_subject(context_, &g, 8); },
         105,
         {0, 1, 3, 4},
         {7, 9}},
        {"moving a face to a new subject",
         [&] { return vmk_change_face_subject_id(context_, &g, 1, 12); },
         0,
         {0, 1, 3, 4},
         {7, 9, 12}},
        {"a null gallery pointer",
         [&] { return vmk_add_face(context_, nullptr, face_handle, 1, 99); },
         11,
         {0, 1, 3, 4},
         {7, 9, 12}},
        {"a null gallery handle",
         [&] { return vmk_add_face(context_, &null_handle, face_handle, 1, 99); },
         8,
         {0, 1, 3, 4},
         {7, 9, 12}},
        {"a null face",
         [&] { return vmk_add_face(context_, &g, nullptr, 1, 99); },
         7,
         {0, 1, 3, 4},
         {7, 9, 12}},
        {"comparison off",
         [&] { return vmk_add_face(plain_, &g, face_handle, 1, 99); },
         98,
         {0, 1, 3, 4},
         {7, 9, 12}},
        {"a null context", [&] { return vmk_remove_face(nullptr, &g, 0); }, 1, {0, 1, 3, 4}, {7, 9, 12}},
        {"marking a missing subject",
         [&] { return vmk_set_subject_diff(context_, &g, 7, 55); },
         105,
         {0, 1, 3, 4},
         {7, 9, 12}},
    };
    for (case_t const& c : cases) {
        // The call has to run before the lists are read, since the expectations describe the
        // gallery afterwards.
        EXPECT_EQ(c.call(), c.code) << c.what;
        vmk_id_list_type faces, subjects;
        ASSERT_EQ(vmk_get_face_id_list(context_, g, &faces), 0);
        ASSERT_EQ(vmk_get_subject_id_list(context_, g, &subjects), 0);
        std::vector<int> sorted_subjects = ids_of(subjects);
        // The order of subject ids is not part of what is tested, so they are sorted first. Face
        // ids are compared unsorted, which pins their order: a new face goes to the end, and
        // removing one keeps the rest in place.
        std::sort(sorted_subjects.begin(), sorted_subjects.end());
        EXPECT_EQ(ids_of(faces), c.face_ids) << c.what;
        EXPECT_EQ(sorted_subjects, c.subject_ids) << c.what;
        // Starts at a value no gallery size can equal, so a call that returned 0 without writing
        // the count would still be caught.
        int32_t count = -1;
        EXPECT_EQ(vmk_get_num_faces(context_, g, &count), 0);
        EXPECT_EQ(count, int32_t(c.face_ids.size())) << c.what;
        release(faces);
        release(subjects);
    }
    // Face 4 came in as subject 10, so reading 9 here proves that the merge kept its first subject
    // and moved the faces of the second into it.
    int32_t subject = -1;
    EXPECT_EQ(vmk_get_face_subject_id(context_, g, 4, &subject), 0);
    EXPECT_EQ(subject, 9);
}

TEST_F(Recognition_Calls, StringsAndMarks) {
    vmk_gallery_struct* g = gallery({{1, 0}, {2, 1}, {3, 2}});
    // The length of -5 and the null pointer are values a good result never has. A new gallery's
    // text must replace them with length 0 and a real, terminated empty string.
    vmk_string_type text{-5, nullptr};
    EXPECT_EQ(vmk_get_gallery_string(context_, g, &text), 0);
    EXPECT_EQ(text.length, 0);
    ASSERT_NE(text.chars, nullptr);
    EXPECT_EQ(text.chars[0], '\0');
    vmk_free_string(text);

    struct case_t {
        char const* what;
        std::function<vmk_error_type()> call;
        vmk_error_type code;
    };
    // The three mark rows work together: subject 3 is marked against 1, then 1 against 2, and the
    // second mark is cleared with its subjects in the opposite order. What remains for subject 1
    // is subject 3 alone, which the list read further down confirms. A null text is refused with
    // 16, while an empty one is accepted.
    case_t const cases[] = {
        {"gallery text", [&] { return vmk_set_gallery_string(context_, &g, "ann & bob"); }, 0},
        {"null gallery text", [&] { return vmk_set_gallery_string(context_, &g, nullptr); }, 16},
        {"subject text", [&] { return vmk_set_subject_string(context_, &g, 2, "zoe"); }, 0},
        {"empty subject text", [&] { return vmk_set_subject_string(context_, &g, 3, ""); }, 0},
        {"missing subject", [&] { return vmk_set_subject_string(context_, &g, 4, "x"); }, 105},
        {"null subject text", [&] { return vmk_set_subject_string(context_, &g, 2, nullptr); }, 16},
        {"mark", [&] { return vmk_set_subject_diff(context_, &g, 3, 1); }, 0},
        {"mark", [&] { return vmk_set_subject_diff(context_, &g, 1, 2); }, 0},
        {"clear", [&] { return vmk_clear_subject_diff(context_, &g, 2, 1); }, 0},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(c.call(), c.code) << c.what;

    // Runs a getter and copies its text by length, not by terminator, so a wrong length shows up.
    // A null pointer turns into "(null)", which keeps it apart from the empty text expected for
    // subject 3. The library's string is freed after the copy.
    auto string_of = [&](std::function<vmk_error_type(vmk_string_type*)> const& get) {
        vmk_string_type s{-5, nullptr};
        EXPECT_EQ(get(&s), 0);
        std::string const result = s.chars ? std::string(s.chars, std::size_t(s.length)) : "(null)";
        vmk_free_string(s);
        return result;
    };
    EXPECT_EQ(string_of([&](vmk_string_type* s) { return vmk_get_gallery_string(context_, g, s); }),
              "ann & bob");
    EXPECT_EQ(string_of([&](vmk_string_type* s) { return vmk_get_subject_string(context_, g, 2, s); }),
              "zoe");
    EXPECT_EQ(string_of([&](vmk_string_type* s) { return vmk_get_subject_string(context_, g, 3, s); }), "");
    // A failing string call still writes its output: the -5 must turn into -1 with a null pointer,
    // so a caller can't mistake old contents for a result.
    vmk_string_type missing{-5, nullptr};
    EXPECT_EQ(vmk_get_subject_string(context_, g, 9, &missing), 105);
    EXPECT_EQ(missing.length, -1);
    EXPECT_EQ(missing.chars, nullptr);

    vmk_id_list_type diffs;
    ASSERT_EQ(vmk_get_subject_diffs(context_, g, 1, &diffs), 0);
    // The mark was set as (3, 1) but is read from subject 1, so marks work in both directions.
    EXPECT_EQ(ids_of(diffs), std::vector<int>{3});
    release(diffs);
    ASSERT_EQ(vmk_clear_all_subject_diffs(context_, &g), 0);
    ASSERT_EQ(vmk_get_subject_diffs(context_, g, 3, &diffs), 0);
    // An empty list from a successful call has length 0 and a non-null pointer, unlike the -1 and
    // null that a failed call leaves.
    EXPECT_EQ(diffs.length, 0);
    EXPECT_NE(diffs.ids, nullptr);
    release(diffs);
    EXPECT_EQ(vmk_get_subject_diffs(context_, g, 3, nullptr), 11);

    // A face reference reaches the record inside the gallery; a missing id leaves the reference null.
    vmk_face_struct** reference = reinterpret_cast<vmk_face_struct**>(&g);
    // The reference starts non-null, pointing at g, so the null found afterwards must have been
    // written by the call.
    EXPECT_EQ(vmk_get_face_reference(context_, g, 7, &reference), 104);
    EXPECT_EQ(reference, nullptr);
    // Gallery and destination are both null here. Code 11 rather than 8 shows that the destination
    // is checked first.
    EXPECT_EQ(vmk_get_face_reference(context_, nullptr, 0, nullptr), 11);
    ASSERT_EQ(vmk_get_face_reference(context_, g, 1, &reference), 0);
    // Face ids were given out as 0, 1, 2, so face 1 is also the object at position 1. Comparing
    // addresses proves that the reference leads to the stored record and not to a copy.
    EXPECT_EQ(reinterpret_cast<Object*>(*reference), gallery_of(g)->object(1));
    vmk_release_face_reference(reference);
}

TEST_F(Recognition_Calls, SimilarityCasesAsATable) {
    // Query: subject 1 with two faces of person 0 and two of person 1, subject 2 of person 2, subject 3 of a
    // face without templates. Target: subject 5 of person 0, subject 6 of person 2.
    vmk_gallery_struct* query = gallery({{1, 0}, {1, 0}, {1, 1}, {1, 1}, {2, 2}, {3, -1}});
    vmk_gallery_struct* target = gallery({{5, 0}, {6, 2}});
    vmk_similarity_matrix_struct* m = compare(query, target);
    vmk_similarity_matrix_struct** self = nullptr;
    // The result is a pointer to a matrix handle, so the calls below pass *self. It compares the
    // query gallery with itself and is released at the end of the test.
    ASSERT_EQ(vmk_get_self_similarity_matrix_reference(context_, query, &self), 0);
    // Set after both matrices exist. The rows below still read scores with code 0 and no update,
    // so a mark doesn't make a matrix outdated as a new face does.
    ASSERT_EQ(vmk_set_subject_diff(context_, &query, 1, 2), 0);

    struct case_t {
        char const* what;
        std::function<vmk_error_type(float*)> call;
        vmk_error_type code;
        float score;
    };
    // The expected scores are read from the gallery's own matrix instead of being written as
    // constants: faces 0 and 1 show one person, faces 0 and 2 show two.
    float const same = gallery_of(query)->self_similarity_matrix().get_object_similarity_score(0, 1);
    float const other = gallery_of(query)->self_similarity_matrix().get_object_similarity_score(0, 2);
    // Requiring opposite signs keeps the two values well apart, so the mean in the table can't be
    // confused with either of them.
    ASSERT_GT(same, 0.0f);
    ASSERT_LT(other, 0.0f);
    // Some scores are fixed answers: 100 for a face or subject against itself, -100 for subjects
    // marked different and -500 when nothing can be compared. The mean row uses subject 1's four
    // faces against the one face of subject 5: faces 0 and 1 give same, faces 2 and 3 give other,
    // so the expected value is (same + same + other + other) / 4.
    case_t const cases[] = {
        {"a face against itself",
         [&](float* s) { return vmk_get_face_similarity_score(context_, *self, 0, 0, s); }, 0, 100.0f},
        {"a face without templates",
         [&](float* s) { return vmk_get_face_similarity_score(context_, *self, 0, 5, s); }, 0, -500.0f},
        {"one person", [&](float* s) { return vmk_get_face_similarity_score(context_, m, 0, 0, s); }, 0,
         same},
        {"subjects marked different",
         [&](float* s) { return vmk_get_subject_similarity_score(context_, *self, 1, 2, s); }, 0, -100.0f},
        {"a subject against itself",
         [&](float* s) { return vmk_get_subject_similarity_score(context_, *self, 2, 2, s); }, 0, 100.0f},
        {"the mean of all four pairs",
         [&](float* s) { return vmk_get_subject_similarity_score(context_, m, 1, 5, s); }, 0,
         (same + same + other + other) / 4},
        {"nothing comparable",
         [&](float* s) { return vmk_get_subject_similarity_score(context_, m, 3, 5, s); }, 0, -500.0f},
        {"a missing face", [&](float* s) { return vmk_get_face_similarity_score(context_, m, 40, 0, s); },
         104, -7.0f},
        {"a missing subject",
         [&](float* s) { return vmk_get_subject_similarity_score(context_, m, 40, 5, s); }, 105, -7.0f},
        {"a null matrix", [&](float* s) { return vmk_get_face_similarity_score(context_, nullptr, 0, 0, s); },
         9, -7.0f},
        {"a null destination",
         [&](float*) { return vmk_get_face_similarity_score(context_, m, 0, 0, nullptr); }, 11, -7.0f},
        {"comparison off", [&](float* s) { return vmk_get_face_similarity_score(plain_, m, 0, 0, s); }, 98,
         -7.0f},
    };
    for (case_t const& c : cases) {
        // A marker that none of the successful rows expects. The failing rows expect to find it
        // unchanged, so a refused score call must leave its destination alone, unlike the list
        // calls, which overwrite theirs.
        float score = -7.0f;
        EXPECT_EQ(c.call(&score), c.code) << c.what;
        EXPECT_FLOAT_EQ(score, c.score) << c.what;
    }

    // A ranked list scores by the best pairs: for subject 1 against subject 5 the best two of four pairs.
    vmk_score_list_type ranked;
    // The list may hold 5 entries and takes scores down to -1000, yet there are 2, as the target
    // has just two subjects. Subject 5 scores same here but (same + same + other + other) / 4 in
    // the table, because the ranking averages the best two pairs and the subject score averages
    // all four.
    ASSERT_EQ(vmk_get_ranked_subject_list(context_, m, 1, 5, -1000.0f, &ranked), 0);
    ASSERT_EQ(ranked.length, 2);
    EXPECT_EQ(ranked.ids[0], 5);
    EXPECT_FLOAT_EQ(ranked.scores[0], same);
    release(ranked);
    // In its own matrix subject 2 ranks first at 100, and the marked subject 1 comes last at -100.
    // Subject 3 has nothing comparable, and since the last score is -100, it doesn't appear below
    // that at -500.
    ASSERT_EQ(vmk_get_ranked_subject_list(context_, *self, 2, 5, -1000.0f, &ranked), 0);
    ASSERT_GE(ranked.length, 2);
    EXPECT_EQ(ranked.ids[0], 2);
    EXPECT_EQ(ranked.scores[0], 100.0f);
    EXPECT_EQ(ranked.scores[ranked.length - 1], -100.0f) << "subject 1 is marked different";
    release(ranked);
    // No score reaches the floor of 31, so the call succeeds with an empty list. That is a
    // different outcome from the refused request for 0 entries below, which gives 84 and a length
    // of -1.
    ASSERT_EQ(vmk_get_ranked_subject_list(context_, m, 1, 5, 31.0f, &ranked), 0);
    EXPECT_EQ(ranked.length, 0);
    release(ranked);
    EXPECT_EQ(vmk_get_ranked_subject_list(context_, m, 1, 0, 0.0f, &ranked), 84);
    EXPECT_EQ(ranked.length, -1);

    // Best matches: more unique queries than targets leave the last query without a match.
    // Subjects 2 and 4 are both person 2, whose one target subject serves only one of them.
    Object fourth = face_of(2);
    ASSERT_EQ(vmk_add_face(context_, &query, reinterpret_cast<vmk_face_struct*>(&fourth), 4, 20), 0);
    // The new face has made m outdated, so the scores must be brought up to date before matches
    // are asked for.
    ASSERT_EQ(vmk_update_similarity_scores(context_, &m), 0);
    // Allocated with new[] because the test's release() later hands this array to
    // vmk_free_id_list.
    vmk_id_list_type queries{3, new int32_t[3]{1, 2, 4}};
    vmk_score_list_type best;
    ASSERT_EQ(vmk_get_best_matching_subjects(context_, m, queries, 1, &best), 0);
    ASSERT_EQ(best.length, 3);
    EXPECT_EQ(best.ids[0], 5);
    // Subjects 2 and 4 show the same person, so either may win target 6 and the test accepts both
    // outcomes. If the ids are {5, -1, 6}, left_over is 1 and the winner sits at 3 - 1 = 2; if
    // they are {5, 6, -1}, left_over is 2 and the winner sits at 1.
    int const left_over = best.ids[1] == -1 ? 1 : 2;
    EXPECT_EQ(best.ids[3 - left_over], 6);
    EXPECT_EQ(best.ids[left_over], -1);
    // A query left without a target still has its entry, with id -1 and score -100, so results
    // stay aligned with the list of queries.
    EXPECT_EQ(best.scores[left_over], -100.0f);
    release(best);
    // With the uniqueness flag at 0 a target may serve several queries, so subjects 2 and 4 both
    // get 6.
    ASSERT_EQ(vmk_get_best_matching_subjects(context_, m, queries, 0, &best), 0);
    EXPECT_EQ(std::vector<int>(best.ids, best.ids + 3), (std::vector<int>{5, 6, 6}));
    release(best);
    // Unique matching is refused on a gallery's matrix with itself.
    EXPECT_EQ(vmk_get_best_matching_subjects(context_, *self, queries, 1, &best), 110);
    // A null pointer is accepted when the length is 0. The list further down, with length 2 and a
    // null pointer, is refused with 47.
    vmk_id_list_type no_queries{0, nullptr};
    ASSERT_EQ(vmk_get_best_matching_subjects(context_, m, no_queries, 0, &best), 0);
    EXPECT_EQ(best.length, 0);
    release(best);
    vmk_id_list_type bad{2, nullptr};
    EXPECT_EQ(vmk_get_best_matching_subjects(context_, m, bad, 0, &best), 47);
    release(queries);

    vmk_id_list_type cluster{2, new int32_t[2]{1, 2}}; // the caller's own list
    // The cluster list points at a local variable, so it must not go to vmk_free_cluster_list.
    // Just the ids array inside cluster is freed, through release(cluster).
    vmk_cluster_list_type clusters{1, &cluster};
    ASSERT_EQ(vmk_get_best_matching_subjects_for_clusters(context_, m, clusters, 0, &best), 0);
    // One entry per cluster, not per subject: subjects 1 and 2 are matched together.
    ASSERT_EQ(best.length, 1);
    release(best);
    release(cluster);

    // References: two distinct destinations.
    vmk_gallery_struct** first = nullptr;
    vmk_gallery_struct** second = nullptr;
    EXPECT_EQ(vmk_get_gallery_references(context_, m, &first, &first), 112);
    ASSERT_EQ(vmk_get_gallery_references(context_, m, &first, &second), 0);
    // The references lead to the same handles the test passed to compare(), so releasing them must
    // not free the galleries; TearDown still does that.
    EXPECT_EQ(*first, query);
    EXPECT_EQ(*second, target);
    vmk_release_gallery_reference(first);
    vmk_release_gallery_reference(second);
    vmk_release_similarity_matrix_reference(self);
}

// Follows one matrix through the events that make it outdated, a new face and a switch of the
// matching mode, and checks that an update is required each time before scores can be read again.
TEST_F(Recognition_Calls, CurrencyTransitiveMatchingAndTrimming) {
    vmk_gallery_struct* query = gallery({{1, 0}, {1, 0}, {2, 1}});
    vmk_gallery_struct* target = gallery({{5, 0}, {6, 1}});
    vmk_similarity_matrix_struct* m = compare(query, target);
    float score = 0;
    Object face = face_of(2);
    ASSERT_EQ(vmk_add_face(context_, &query, reinterpret_cast<vmk_face_struct*>(&face), 3, 9), 0);
    // Faces 0 and 0 were compared before the new face came in, yet their score is refused too: the
    // matrix is outdated as a whole, not pair by pair.
    EXPECT_EQ(vmk_get_face_similarity_score(context_, m, 0, 0, &score), 108);
    ASSERT_EQ(vmk_update_similarity_scores(context_, &m), 0);
    // Face 9 did not exist when the matrix was made, so this read proves that the update added its
    // scores.
    EXPECT_EQ(vmk_get_face_similarity_score(context_, m, 9, 1, &score), 0);

    int32_t enabled = -1;
    ASSERT_EQ(vmk_is_transitive_matching_enabled(context_, m, &enabled), 0);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(vmk_enable_transitive_matching(context_, &m), 0);
    // Enabling twice is allowed. The 108 that follows shows that the switch makes the existing
    // scores outdated.
    ASSERT_EQ(vmk_enable_transitive_matching(context_, &m), 0);
    EXPECT_EQ(vmk_get_face_similarity_score(context_, m, 0, 0, &score), 108);
    ASSERT_EQ(vmk_update_similarity_scores(context_, &m), 0);
    EXPECT_EQ(vmk_get_face_similarity_score(context_, m, 0, 0, &score), 0);
    ASSERT_EQ(vmk_is_transitive_matching_enabled(context_, m, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    ASSERT_EQ(vmk_disable_transitive_matching(context_, &m), 0);
    EXPECT_EQ(vmk_update_similarity_scores(context_, nullptr), 11);

    vmk_similarity_matrix_struct* unused = nullptr;
    // A gallery can't be compared with itself this way and gives 111; its self-similarity matrix
    // serves that purpose. Both refused calls leave the output null, so there is no matrix to
    // free.
    EXPECT_EQ(vmk_compare_galleries(context_, query, query, &unused), 111);
    EXPECT_EQ(vmk_compare_galleries(context_, query, nullptr, &unused), 8);
    EXPECT_EQ(unused, nullptr);

    vmk_id_list_type chosen;
    // Asking for 0 faces per subject is refused by the reading call and by the trimming call
    // alike, and the list is set to its failed state of length -1.
    EXPECT_EQ(vmk_get_representative_faces_for_subjects(context_, query, 0, &chosen), 71);
    EXPECT_EQ(chosen.length, -1);
    EXPECT_EQ(vmk_trim_subjects_to_representative_faces(context_, &query, 0), 71);
    // The query holds four faces by now: two of subject 1 and one each of subjects 2 and 3.
    // Keeping one per subject leaves three.
    ASSERT_EQ(vmk_trim_subjects_to_representative_faces(context_, &query, 1), 0);
    int32_t count = 0;
    ASSERT_EQ(vmk_get_num_faces(context_, query, &count), 0);
    EXPECT_EQ(count, 3) << "one face for each of three subjects";
}

TEST_F(Recognition_Calls, GalleryGroupCasesAsATable) {
    vmk_gallery_group_struct* group = nullptr;
    ASSERT_EQ(vmk_create_gallery_group(context_, &group), 0);
    // Frees the group when the test body ends, also after a failed ASSERT, and so before TearDown
    // finalizes the library.
    std::unique_ptr<vmk_gallery_group_struct, void (*)(vmk_gallery_group_struct*)> owner(
        group, vmk_free_gallery_group);
    vmk_gallery_group_struct* null_group = nullptr;

    // A new group.
    int32_t value = 7;
    // The context and the destination are both null, and the code is 11, so the destination is
    // checked before the context. The next call has a good destination and a null group, which
    // gives 10 and sets the value to -1.
    EXPECT_EQ(vmk_get_num_galleries_in_gallery_group(nullptr, group, nullptr), 11);
    EXPECT_EQ(vmk_get_num_galleries_in_gallery_group(context_, nullptr, &value), 10);
    EXPECT_EQ(value, -1);
    ASSERT_EQ(vmk_get_num_galleries_in_gallery_group(context_, group, &value), 0);
    // The defaults of a new group are no galleries, one representative face and a straggler cutoff
    // of 1.
    EXPECT_EQ(value, 0);
    ASSERT_EQ(vmk_get_num_representative_faces(context_, group, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(vmk_get_straggler_cutoff(context_, group, &value), 0);
    EXPECT_EQ(value, 1);
    vmk_id_list_type ids;
    ASSERT_EQ(vmk_get_gallery_id_list_from_gallery_group(context_, group, &ids), 0);
    EXPECT_EQ(ids_of(ids), std::vector<int>{});
    release(ids);
    // The count starts at 5 so that the 0 must come from the call: clustering an empty group
    // succeeds and finds no clusters.
    vmk_cluster_list_type clusters{5, nullptr};
    ASSERT_EQ(vmk_cluster_gallery_group(context_, &group, 5, &clusters), 0);
    EXPECT_EQ(clusters.num_clusters, 0);
    vmk_free_cluster_list(clusters);

    // Galleries: the first moves in and the caller's variable goes null.
    vmk_gallery_struct* first = gallery({{1, 0}, {2, 0}, {3, 1}});
    vmk_gallery_struct* second = gallery({{2, 0}, {4, 1}});
    galleries_.clear(); // the group owns them once they move in
    // The second gallery stays outside the group through most of the table, so it needs an owner
    // of its own until its move succeeds.
    std::unique_ptr<vmk_gallery_struct, void (*)(vmk_gallery_struct*)> second_owner(second, vmk_free_gallery);
    // The move sets first to null, so the handle is kept here to compare with the member reference
    // later.
    vmk_gallery_struct* const first_handle = first;
    ASSERT_EQ(vmk_move_gallery_to_gallery_group(context_, &group, &first, 10), 0);
    EXPECT_EQ(first, nullptr);
    // An empty model group is enough, because this recognizer exists just to give a gallery a
    // different template type. It is declared before that gallery and therefore destroyed after
    // it.
    Recognizer multi_pose(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, false);
    std::unique_ptr<Gallery> other_type(new Gallery(&multi_pose));
    vmk_gallery_struct* other_handle = gallery_handle(other_type.get());
    // Copies the recognizer of second and changes one flag. The type still matches the group, so
    // the move gets past the type check (114) and is refused for the child adjustment (132).
    Recognizer child = *gallery_of(second)->self_similarity_matrix().recognizer();
    child.child_adjustment = true;
    std::unique_ptr<Gallery> other_flag(new Gallery(&child));
    vmk_gallery_struct* flag_handle = gallery_handle(other_flag.get());
    // Filled by one row of the table and used by the next. The lambdas capture by reference, so
    // the later row sees the pointer the earlier one wrote.
    vmk_gallery_struct** reference = nullptr;
    vmk_score_list_type ranked;

    struct case_t {
        char const* what;
        std::function<vmk_error_type()> call;
        vmk_error_type code;
    };
    // The rows run in order on one group. The refused moves must leave second with the test, since
    // a later row moves it in under id 11, an id the refused attempts have not used up. Removing
    // id 11 has to come before that move to give 106. A gallery that is already a member is
    // refused with 115 even under the new id 12. The aggressiveness rows test both edges: 0 and 10
    // pass, -1 and 11 give 61.
    case_t const cases[] = {
        {"a used id", [&] { return vmk_move_gallery_to_gallery_group(context_, &group, &second, 10); }, 107},
        {"another recognizer type",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &group, &other_handle, 11); }, 114},
        {"another child adjustment",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &group, &flag_handle, 11); }, 132},
        {"a null gallery address",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &group, nullptr, 11); }, 12},
        {"a null group address",
         [&] { return vmk_move_gallery_to_gallery_group(context_, nullptr, &second, 11); }, 11},
        {"a null group handle",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &null_group, &second, 11); }, 10},
        {"comparison off", [&] { return vmk_move_gallery_to_gallery_group(plain_, &group, &second, 11); },
         98},
        {"a reference to the member",
         [&] { return vmk_get_gallery_reference_from_gallery_group(context_, group, 10, &reference); }, 0},
        {"the member again through its reference",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &group, reference, 12); }, 115},
        {"removing a non-member", [&] { return vmk_remove_gallery_from_gallery_group(context_, &group, 11); },
         106},
        {"0 representatives", [&] { return vmk_set_num_representative_faces(context_, &group, 0); }, 62},
        {"1 representative", [&] { return vmk_set_num_representative_faces(context_, &group, 1); }, 0},
        {"cutoff -1", [&] { return vmk_set_straggler_cutoff(context_, &group, -1); }, 63},
        {"cutoff 0", [&] { return vmk_set_straggler_cutoff(context_, &group, 0); }, 0},
        {"aggressiveness -1", [&] { return vmk_set_level_1_clustering_aggressiveness(context_, &group, -1); },
         61},
        {"aggressiveness 11", [&] { return vmk_set_level_1_clustering_aggressiveness(context_, &group, 11); },
         61},
        {"aggressiveness 0", [&] { return vmk_set_level_1_clustering_aggressiveness(context_, &group, 0); },
         0},
        {"aggressiveness 10", [&] { return vmk_set_level_1_clustering_aggressiveness(context_, &group, 10); },
         0},
        {"the second gallery",
         [&] { return vmk_move_gallery_to_gallery_group(context_, &group, &second, 11); }, 0},
        {"a pair, larger id first",
         [&] { return vmk_set_subject_diff_in_gallery_group(context_, &group, 9, 4); }, 0},
        {"another pair", [&] { return vmk_set_subject_diff_in_gallery_group(context_, &group, 1, 3); }, 0},
        {"ranked list of length 0",
         [&] { return vmk_get_ranked_subject_list_from_gallery_group(context_, group, 1, 0, 0.0f, &ranked); },
         84},
        {"ranked list of a subject in no cluster",
         [&] {
             // Subject 77 is in neither gallery of the group, so there is no cluster to rank from.
             return vmk_get_ranked_subject_list_from_gallery_group(context_, group, 77, 5, 0.0f, &ranked);
         },
         105},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(c.call(), c.code) << c.what;
    // The last two rows both failed, so the list holds the failed state, and there is nothing to
    // release before ranked is used again.
    EXPECT_EQ(ranked.length, -1);
    EXPECT_EQ(ranked.ids, nullptr);
    EXPECT_EQ(second, nullptr);
    // The successful move gave the gallery to the group. The owner has to let go of it here, or it
    // would be freed twice.
    second_owner.release();
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(*reference, first_handle);
    vmk_release_gallery_reference(reference);

    ASSERT_EQ(vmk_get_gallery_id_list_from_gallery_group(context_, group, &ids), 0);
    EXPECT_EQ(ids_of(ids), (std::vector<int>{10, 11}));
    release(ids);
    // Any non-null address will do here: the failed lookup must replace it with null.
    reference = reinterpret_cast<vmk_gallery_struct**>(&value);
    EXPECT_EQ(vmk_get_gallery_reference_from_gallery_group(context_, group, 12, &reference), 106);
    EXPECT_EQ(reference, nullptr);

    vmk_id_list_type smaller, larger;
    // The two lists run in parallel: entry i of one belongs to entry i of the other. The pair
    // given as (9, 4) comes back as 4 and 9.
    ASSERT_EQ(vmk_get_subject_diff_pairs_from_gallery_group(context_, group, &smaller, &larger), 0);
    ASSERT_EQ(smaller.length, 2);
    ASSERT_EQ(larger.length, 2);
    std::vector<std::pair<int, int>> pairs = {{smaller.ids[0], larger.ids[0]},
                                              {smaller.ids[1], larger.ids[1]}};
    // The order of the pairs is not tested, so they are sorted before the comparison.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 3}, {4, 9}}));
    release(smaller);
    release(larger);
    EXPECT_EQ(vmk_get_subject_diff_pairs_from_gallery_group(nullptr, group, &smaller, nullptr), 11);
    // Subject 9 is in neither gallery, yet its mark was accepted and can be read from its side. A
    // subject without marks, such as 1234, gives an empty list and not an error.
    ASSERT_EQ(vmk_get_subject_diffs_from_gallery_group(context_, group, 9, &ids), 0);
    EXPECT_EQ(ids_of(ids), std::vector<int>{4});
    release(ids);
    ASSERT_EQ(vmk_get_subject_diffs_from_gallery_group(context_, group, 1234, &ids), 0);
    EXPECT_EQ(ids_of(ids), std::vector<int>{});
    release(ids);

    // Ranked lists hand out the group's own scores: the query subject at 30.0.
    ASSERT_EQ(vmk_get_ranked_subject_list_from_gallery_group(context_, group, 2, 5, -100.0f, &ranked), 0);
    ASSERT_GE(ranked.length, 1);
    EXPECT_EQ(ranked.ids[0], 2);
    // The query subject leads its own ranking at 30 here, where a gallery's self-similarity matrix
    // gives 100 for a subject against itself.
    EXPECT_EQ(ranked.scores[0], 30.0f);
    release(ranked);

    // A context of another recognizer type is refused before any work.
    sdk_context_t* const inner = reinterpret_cast<sdk_context_t*>(context_);
    int const own_type = inner->recognizer_type;
    inner->recognizer_type = TEMPLATE_TYPE_MULTI_POSE4;
    EXPECT_EQ(vmk_get_ranked_subject_list_from_gallery_group(context_, group, 2, 5, 0.0f, &ranked), 114);
    inner->recognizer_type = own_type;

    ASSERT_EQ(vmk_remove_gallery_from_gallery_group(context_, &group, 10), 0);
    ASSERT_EQ(vmk_get_num_galleries_in_gallery_group(context_, group, &value), 0);
    // Galleries 10 and 11 were members, so 11 remains.
    EXPECT_EQ(value, 1);
}

TEST_F(Recognition_Calls, ClusteringGalleriesAndGroups) {
    // Planted people: subject s is person s % 4, with two faces; subjects 4 and 8 (person 0) are marked
    // different.
    std::vector<std::pair<int, int>> faces;
    // Gives 24 faces. Subjects 4, 8 and 12 are person 0; subjects 1, 5 and 9 are person 1; persons
    // 2 and 3 have three subjects each in the same way.
    for (int subject = 1; subject <= 12; ++subject)
        for (int k = 0; k < 2; ++k)
            faces.push_back({subject, subject % 4});
    vmk_gallery_struct* g = gallery(faces);
    ASSERT_EQ(vmk_set_subject_diff(context_, &g, 4, 8), 0);

    // The count of 5 has to survive the first row of the table, which passes no list. That row
    // must therefore stay first, before another row overwrites the count.
    vmk_cluster_list_type list{5, nullptr};
    struct case_t {
        char const* what;
        vmk_context_struct* context;
        vmk_gallery_struct** gallery;
        int aggressiveness;
        vmk_cluster_list_type* list;
        vmk_error_type code;
    };
    case_t const cases[] = {
        {"a null list with a null context", nullptr, &g, 5, nullptr, 11},
        {"aggressiveness 11", context_, &g, 11, &list, 61},
        {"aggressiveness -1", context_, &g, -1, &list, 61},
        {"a null gallery pointer", context_, nullptr, 5, &list, 11},
        {"comparison off", plain_, &g, 5, &list, 98},
    };
    for (case_t const& c : cases) {
        EXPECT_EQ(vmk_cluster_gallery(c.context, c.gallery, c.aggressiveness, c.list), c.code) << c.what;
        // Rows that pass the list expect -1, since a refused call resets it. The first row passes
        // null, so the list still holds its starting 5.
        EXPECT_EQ(list.num_clusters, c.list ? -1 : 5) << c.what;
        EXPECT_EQ(list.clusters, nullptr) << c.what;
    }

    ASSERT_EQ(vmk_cluster_gallery(context_, &g, 0, &list), 0);
    // Aggressiveness 0 merges nothing: each of the 12 subjects stays in a cluster of its own.
    EXPECT_EQ(list.num_clusters, 12);
    for (auto const& cluster : clusters_in(list))
        EXPECT_EQ(cluster.size(), 1u);
    vmk_free_cluster_list(list);

    ASSERT_EQ(vmk_cluster_gallery(context_, &g, 10, &list), 0);
    // Copied before the list is freed, because the group's result is compared with it further
    // down.
    std::vector<std::vector<int>> const at_10 = clusters_in(list);
    vmk_free_cluster_list(list);
    std::set<int> seen;
    for (auto const& cluster : at_10) {
        // Checked with ASSERT because the loop below reads cluster[0].
        ASSERT_FALSE(cluster.empty());
        for (int s : cluster) {
            EXPECT_EQ(s % 4, cluster[0] % 4) << "a cluster holds subjects of two people";
            seen.insert(s);
        }
        std::set<int> const members(cluster.begin(), cluster.end());
        EXPECT_FALSE(members.count(4) && members.count(8)) << "subjects marked different share a cluster";
    }
    // Together with the checks in the loop, this shows that no subject was lost on the way into
    // the clusters.
    EXPECT_EQ(seen.size(), 12u);
    // Every person but person 0 (split by the mark) ends in one cluster.
    EXPECT_EQ(at_10.size(), 5u);

    // A group of that one gallery clusters as the gallery does, whatever the group's marks.
    vmk_gallery_group_struct* group = nullptr;
    ASSERT_EQ(vmk_create_gallery_group(context_, &group), 0);
    std::unique_ptr<vmk_gallery_group_struct, void (*)(vmk_gallery_group_struct*)> owner(
        group, vmk_free_gallery_group);
    // The group is about to take g, so TearDown must no longer free it.
    galleries_.clear();
    ASSERT_EQ(vmk_move_gallery_to_gallery_group(context_, &group, &g, 1), 0);
    // Subjects 1 and 5 are both person 1 and share a cluster in at_10. The result must still equal
    // at_10, which shows that the group's mark has no effect while there is a single member.
    ASSERT_EQ(vmk_set_subject_diff_in_gallery_group(context_, &group, 1, 5), 0);
    ASSERT_EQ(vmk_cluster_gallery_group(context_, &group, 10, &list), 0);
    EXPECT_EQ(clusters_in(list), at_10);
    vmk_free_cluster_list(list);

    // A second member; no cluster handed out is empty, and the group's mark holds.
    vmk_gallery_struct* more = gallery({{1, 1}, {13, 1}, {14, 2}});
    galleries_.clear();
    ASSERT_EQ(vmk_move_gallery_to_gallery_group(context_, &group, &more, 2), 0);
    ASSERT_EQ(vmk_cluster_gallery_group(context_, &group, 10, &list), 0);
    for (auto const& cluster : clusters_in(list)) {
        EXPECT_FALSE(cluster.empty());
        std::set<int> const members(cluster.begin(), cluster.end());
        EXPECT_FALSE(members.count(1) && members.count(5));
    }
    vmk_free_cluster_list(list);

    // A context of another recognizer type is refused before any work.
    Gallery_Group const& inner_group = *group_of(group);
    // Read before the cutoff is changed, so the comparison at the end covers both the setter and
    // the refused clustering call: neither may rebuild the group.
    int const rebuilds = inner_group.rebuild_count();
    ASSERT_EQ(vmk_set_straggler_cutoff(context_, &group, 0), 0);
    sdk_context_t* const inner = reinterpret_cast<sdk_context_t*>(context_);
    int const own_type = inner->recognizer_type;
    inner->recognizer_type = TEMPLATE_TYPE_MULTI_POSE4;
    EXPECT_EQ(vmk_cluster_gallery_group(context_, &group, 10, &list), 114);
    // Put back before the remaining checks, so that the context is as SetUp made it.
    inner->recognizer_type = own_type;
    EXPECT_EQ(inner_group.rebuild_count(), rebuilds);
    EXPECT_EQ(list.num_clusters, -1);
}

// Releasing a reference must end the reference and nothing more. The test releases one of each
// kind and then uses the object behind it: the gallery still counts three faces, its
// self-similarity matrix still gives scores, and the group still clusters its member.
TEST_F(Recognition_Calls, ReleasingAReferenceLeavesItsObject) {
    vmk_gallery_struct* g = gallery({{1, 0}, {2, 0}, {3, 1}});
    vmk_face_struct** face = nullptr;
    ASSERT_EQ(vmk_get_face_reference(context_, g, 0, &face), 0);
    vmk_release_face_reference(face);
    vmk_similarity_matrix_struct** self = nullptr;
    ASSERT_EQ(vmk_get_self_similarity_matrix_reference(context_, g, &self), 0);
    vmk_release_similarity_matrix_reference(self);
    int32_t count = 0;
    ASSERT_EQ(vmk_get_num_faces(context_, g, &count), 0);
    EXPECT_EQ(count, 3);
    // Asks for the matrix again after the first reference is gone, to show that the matrix itself
    // was not freed with it.
    ASSERT_EQ(vmk_get_self_similarity_matrix_reference(context_, g, &self), 0);
    float score = 0;
    EXPECT_EQ(vmk_get_face_similarity_score(context_, *self, 0, 1, &score), 0);
    vmk_release_similarity_matrix_reference(self);

    vmk_gallery_group_struct* group = nullptr;
    ASSERT_EQ(vmk_create_gallery_group(context_, &group), 0);
    // The group takes the gallery in the next call, so the fixture has to forget it first.
    galleries_.clear();
    ASSERT_EQ(vmk_move_gallery_to_gallery_group(context_, &group, &g, 7), 0);
    vmk_gallery_struct** member = nullptr;
    ASSERT_EQ(vmk_get_gallery_reference_from_gallery_group(context_, group, 7, &member), 0);
    // A changing call through the reference edits the member inside the group.
    Object face_record = face_of(1);
    // Passes the reference itself where other calls pass &g, as both are the address of a gallery
    // handle. The new face 9 becomes subject 4 and shows person 1, like subject 3.
    ASSERT_EQ(vmk_add_face(context_, member, handle_of(&face_record), 4, 9), 0);
    vmk_release_gallery_reference(member);
    vmk_cluster_list_type clusters;
    ASSERT_EQ(vmk_cluster_gallery_group(context_, &group, 10, &clusters), 0);
    // Subjects 1 and 2 form one cluster, subjects 3 and 4 the other. Without the edit made through
    // the reference, subject 4 would not be there.
    EXPECT_EQ(clusters.num_clusters, 2) << "persons 0 and 1, the new face's subject with person 1";
    vmk_free_cluster_list(clusters);
    vmk_free_gallery_group(group);
}

// Unique best matching against scipy's assignment on the scores read back through ranked lists, over the
// nine lookup models of the recognition tests (every pair comparable, scores spread out).
TEST(Recognition_Calls_Scipy, UniqueBestMatchingIsTheOptimalAssignment) {
    using namespace recognition_fixture;
    // This test stands outside the fixture, so it sets up and finalizes the library itself, with
    // models of its own.
    ASSERT_EQ(vmk_initialize_sdk(models().dir.str().c_str()), 0);
    vmk_settings_type settings = vmk_get_default_settings();
    settings.comparison_enabled = 1;
    // Goes with the TEMPLATE_TYPE_MULTI_POSE4 faces added below, where the fixture uses recognizer
    // 0.
    settings.recognizer = 1;
    vmk_context_struct* context = nullptr;
    ASSERT_EQ(vmk_initialize_context(settings, &context), 0);
    facegen::scratch dir("best_matching");

    int checked = 0;
    // Tries seeds 300 to 329 and stops at the first whose scores are all usable and whose best
    // assignment is clear.
    for (int seed = 300; seed < 330 && checked == 0; ++seed) {
        // With fewer queries than targets each query can get a target of its own, so no entry is
        // left at -1.
        int const queries = 4, targets = 6;
        similarity_case_t const pool = similarity_case(seed, queries, targets, false, true);
        vmk_gallery_struct *query = nullptr, *target = nullptr;
        ASSERT_EQ(vmk_create_gallery(context, &query), 0);
        ASSERT_EQ(vmk_create_gallery(context, &target), 0);
        for (int k = 0; k < queries; ++k) {
            Object face;
            face.templates = pool.query[std::size_t(k)];
            face.template_type = TEMPLATE_TYPE_MULTI_POSE4;
            ASSERT_EQ(vmk_add_face(context, &query, handle_of(&face), k, k), 0);
        }
        for (int k = 0; k < targets; ++k) {
            Object face;
            face.templates = pool.target[std::size_t(k)];
            face.template_type = TEMPLATE_TYPE_MULTI_POSE4;
            // Target subjects start at 100, so a subject id minus 100 is the column in the score
            // matrix. Query subjects are their own row numbers.
            ASSERT_EQ(vmk_add_face(context, &target, handle_of(&face), 100 + k, k), 0);
        }
        vmk_similarity_matrix_struct* m = nullptr;
        ASSERT_EQ(vmk_compare_galleries(context, query, target, &m), 0);

        // The score matrix as the ranked lists give it; a seed with an incomparable pair is skipped.
        std::vector<std::vector<float>> scores(queries, std::vector<float>(targets, 0.0f));
        bool comparable = true;
        for (int q = 0; q < queries; ++q) {
            vmk_score_list_type ranked;
            // The limit equals the number of targets and the floor is very low, so a list shorter
            // than targets means that some pair had no score.
            ASSERT_EQ(vmk_get_ranked_subject_list(context, m, q, targets, -1000.0f, &ranked), 0);
            comparable = comparable && ranked.length == targets;
            for (int k = 0; k < ranked.length; ++k) {
                // Scores at or beyond 29 in either direction also rule the seed out.
                comparable = comparable && ranked.scores[k] > -29.0f && ranked.scores[k] < 29.0f;
                // The list is ordered by score, not by target, so the id decides the column: an
                // entry for subject 103 goes to column 3.
                scores[q][ranked.ids[k] - 100] = ranked.scores[k];
            }
            vmk_free_score_list(ranked);
        }
        if (comparable) {
            std::string const matrix = dir / "scores.txt";
            std::string const answer = dir / "answer.txt";
            {
                std::ofstream out(matrix);
                // Nine significant digits are enough to carry a float through text and back
                // unchanged, so scipy works on the same scores.
                out.precision(9);
                for (auto const& row : scores) {
                    for (float v : row)
                        out << v << " ";
                    out << "\n";
                }
            }
            // The script writes the target column chosen for each query, then the margin between
            // the best total and the second best. For the margin it tries all ways to give 4
            // queries different columns out of 6, which is 6 * 5 * 4 * 3 = 360. With no more rows
            // than columns, the assignment covers the rows in order, so column k of the answer
            // belongs to query k.
            std::string const script =
                "import itertools, numpy, scipy.optimize\n"
                "s = numpy.loadtxt('" +
                matrix +
                "', ndmin=2)\n"
                "r, c = scipy.optimize.linear_sum_assignment(s, maximize=True)\n"
                "totals = sorted((sum(s[i][p[i]] for i in range(len(p))) for p in "
                "itertools.permutations(range(s.shape[1]), s.shape[0])), reverse=True)\n"
                "open('" +
                answer + "', 'w').write(' '.join(str(x) for x in c) + ' ' + str(totals[0] - totals[1]))\n";
            // The stream in the next block closes at the end of its scope, so the script is
            // completely written before Python starts. The score file above is scoped for the same
            // reason.
            std::string const script_file = dir / "assign.py";
            { std::ofstream(script_file) << script; }
            ASSERT_EQ(std::system(("/usr/bin/python3 " + script_file).c_str()), 0);
            std::ifstream in(answer);
            std::vector<int> assigned(queries);
            // Reads four column numbers; the fifth value in the file is the margin.
            for (int& a : assigned)
                in >> a;
            double margin = 0;
            in >> margin;
            // A near tie could be decided differently by small rounding differences, so such a
            // seed is passed over. If each score is off by at most 1/1024, as the check below
            // allows, a total of four moves by at most about 0.004 and the gap between two totals
            // by about 0.008, well under 0.02.
            if (margin > 0.02) {
                vmk_id_list_type ids{queries, new int32_t[queries]{0, 1, 2, 3}};
                vmk_score_list_type best;
                ASSERT_EQ(vmk_get_best_matching_subjects(context, m, ids, 1, &best), 0);
                ASSERT_EQ(best.length, queries);
                for (int q = 0; q < queries; ++q) {
                    // Adds 100 to turn scipy's column back into a target subject id.
                    EXPECT_EQ(best.ids[q], 100 + assigned[std::size_t(q)])
                        << "seed " << seed << " query " << q;
                    EXPECT_NEAR(best.scores[q], scores[q][std::size_t(assigned[std::size_t(q)])], 1.0 / 1024)
                        << "seed " << seed << " query " << q;
                }
                vmk_free_score_list(best);
                vmk_free_id_list(ids);
                // Ends the loop over seeds once this round has cleaned up.
                ++checked;
            }
        }
        // Freed in every round, the matrix before the galleries it compares, as in the fixture's
        // TearDown.
        vmk_free_similarity_matrix(m);
        vmk_free_gallery(query);
        vmk_free_gallery(target);
    }
    // Without this check the test would pass even if all 30 seeds had been skipped and nothing had
    // been compared.
    EXPECT_EQ(checked, 1) << "no seed gave a clear best assignment";
    EXPECT_EQ(vmk_finalize_sdk(), 0);
}

} // namespace
