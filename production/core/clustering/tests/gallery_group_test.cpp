// Gallery groups over galleries of planted people: level-one combining, stragglers, group marks, the work
// a clustering does (through the group's counters), ranked lists, the dictionary form with its refusals,
// the printed form, member ownership on failure, and planted people spread over three members.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clustering/gallery_group.hpp"
#include "core/clustering/tests/planted_people.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"

namespace {

using planted_people::face_of;
using planted_people::recognizer;
using clusters_t = std::vector<std::vector<int>>;

// A subject and its person, with its number of faces.
struct subject_t {
    // The id a gallery files the faces under. Entries with different subjects may name the same
    // person, which is how the tests plant subjects that a clustering should join.
    int subject;
    int person;
    int faces = 1;
};

// A gallery of the given subjects; face ids count from first_face_id.
std::unique_ptr<Gallery> gallery_of(std::vector<subject_t> const& subjects, int first_face_id = 0) {
    // The gallery is given a pointer to the recognizer. recognizer() refers to an object held by a
    // function-local static, so the pointer stays valid for the whole test run.
    auto g = std::make_unique<Gallery>(&recognizer());
    int face_id = first_face_id;
    // Faces are added in table order with consecutive ids: {1, 0, 2} followed by {5, 1, 2} from
    // first id 0 gives subject 1 faces 0 and 1, and subject 5 faces 2 and 3.
    for (subject_t const& s : subjects)
        for (int k = 0; k < s.faces; ++k)
            g->add_object(face_of(s.person), s.subject, face_id++);
    return g;
}

// A group (1 representative, the given cutoff, level-one aggressiveness 5) of one gallery per entry,
// gallery ids 10, 11, ...
std::unique_ptr<Gallery_Group> group_of(std::vector<std::vector<subject_t>> const& members, int cutoff = 1) {
    // The final 5 is fixed here for level one. The aggressiveness a test passes to cluster() is a
    // separate value and steers level two.
    auto group = std::make_unique<Gallery_Group>(recognizer(), 1, cutoff, 5);
    // Member m numbers its faces from 1000 * m, so ids stay distinct across members while a member
    // has at most 1000 faces. release() hands the gallery to the group, which is why tests later
    // reach members through get_gallery().
    for (std::size_t m = 0; m < members.size(); ++m)
        group->add_gallery(gallery_of(members[m], int(1000 * m)).release(), int(10 + m));
    return group;
}

// Copies clusters into plain vectors and keeps the order of the clusters and of the ids within
// each one. Comparisons made through it therefore fail on a changed order as well as on changed
// membership.
clusters_t contents(Array<Array<int>> const& clusters) {
    clusters_t c;
    for (Array<int> const& cluster : clusters)
        c.emplace_back(cluster.begin(), cluster.end());
    return c;
}

std::vector<int> ids_of(Array<int> const& ids) {
    return std::vector<int>(ids.begin(), ids.end());
}

// Runs the call and returns the code of the Exception it raises, or 0 when it returns normally, so
// a call that unexpectedly succeeds fails a comparison with an error code. Exceptions of other
// types pass through to the test framework. The message is written only when an Exception is
// caught.
int raised_code(std::function<void()> const& call, std::string* message = nullptr) {
    try {
        call();
    } catch (Exception const& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return 0;
}

// Renders the pairs as sorted text, for example "1-3 2-7 ", with a space after each pair including
// the last. An empty list gives an empty string.
std::string diffs_of(Diff_List const& list) {
    std::vector<std::pair<int, int>> pairs;
    for (auto const& p : list.get_diff_pairs())
        pairs.push_back(p);
    // Sorting makes the text independent of the order in which the list yields its pairs.
    std::sort(pairs.begin(), pairs.end());
    std::string s;
    for (auto const& [a, b] : pairs)
        s += std::to_string(a) + "-" + std::to_string(b) + " ";
    return s;
}

TEST(Gallery_Group, PlantedPeopleScoreOnEitherSideOfTheCost) {
    // The fixture itself: one person's faces score above the frontal clustering cost, two people below.
    auto g = gallery_of({{1, 0}, {2, 0}, {3, 1}});
    // The scores below take 0-based face positions, not subject ids: 0 and 1 are the two faces of
    // person 0, and 2 is the face of person 1.
    Similarity_Matrix& m = g->self_similarity_matrix();
    m.update_similarity_scores();
    // The cost has to be exactly 0.0 for the signs of the scores to decide who joins. The 0.1
    // margins keep both kinds of score clear of that border; if they failed, the expected clusters
    // in the other tests would lose their basis.
    EXPECT_EQ(m.clusterer().min_cost(), 0.0f);
    EXPECT_GT(m.get_object_similarity_score(0, 1), 0.1f);
    EXPECT_LT(m.get_object_similarity_score(0, 2), -0.1f);
}

// Each row builds a fresh group, applies its marks, clusters once and then checks both the
// returned clusters and the intermediate combined ones, so a failure shows which level went wrong.
TEST(Gallery_Group, ClusteringCasesAsATable) {
    struct case_t {
        char const* what;
        std::vector<std::vector<subject_t>> members;
        // The face count up to which a combined cluster is a straggler: with 1, a cluster of one
        // face stays out of level two, and a cluster of two faces takes part.
        int cutoff;
        std::vector<std::pair<int, int>> group_diffs;
        // Passed to cluster() for level two. Level one runs at the 5 set in group_of.
        int aggressiveness;
        // The expected clusters after the members' own clusters have been combined through shared
        // subjects, before level two joins or reorders anything.
        clusters_t combined;
        clusters_t result;
    };
    // In the straggler rows, {9} has one face and {1 2 3} has four. With cutoff 1, {9} is put
    // behind the level-two result although its member comes first; with cutoff 0 it takes part in
    // level two and keeps its place. In the group pair row, subjects 1, 2 and 3 are all person 0,
    // but 1 and 2 may not meet, so 3 can join just one of them and the result is {2 3} and {1}.
    case_t const cases[] = {
        {"clusters {1 2} and {2 3} combine through subject 2",
         {{{1, 0}, {2, 0}}, {{2, 0}, {3, 0}}},
         1,
         {},
         5,
         {{1, 2, 3}},
         {{1, 2, 3}}},
        {"a straggler goes after the level-two clusters",
         {{{9, 1}}, {{1, 0}, {2, 0}}, {{2, 0}, {3, 0}}},
         1,
         {},
         5,
         {{9}, {1, 2, 3}},
         {{1, 2, 3}, {9}}},
        {"cutoff 0: only clusters without faces straggle; one face reaches level two",
         {{{9, 1}}, {{1, 0}, {2, 0}}, {{2, 0}, {3, 0}}},
         0,
         {},
         5,
         {{9}, {1, 2, 3}},
         {{9}, {1, 2, 3}}},
        {"level two joins the combined clusters of one person",
         {{{1, 0, 2}, {5, 1, 2}}, {{2, 0, 2}, {6, 1, 2}}},
         1,
         {},
         10,
         {{1}, {5}, {2}, {6}},
         {{1, 2}, {5, 6}}},
        {"a group pair keeps one person's subjects apart in both levels",
         {{{1, 0, 2}, {2, 0, 2}}, {{3, 0, 2}}},
         1,
         {{1, 2}},
         10,
         {{1}, {2}, {3}},
         {{2, 3}, {1}}},
        {"aggressiveness 0 keeps every combined cluster alone",
         {{{1, 0}}, {{2, 0}}},
         1,
         {},
         0,
         {{1}, {2}},
         {{1}, {2}}},
        {"no members: nothing", {}, 1, {}, 5, {}, {}},
    };
    for (case_t const& c : cases) {
        auto group = group_of(c.members, c.cutoff);
        // The marks go in before the first cluster() call because they have to act in level one,
        // where subjects 1 and 2 of the same member would otherwise join.
        for (auto const& [a, b] : c.group_diffs)
            group->set_subject_diff(a, b);
        // This call has to come first: the combined clusters, the flag and the stored
        // aggressiveness checked below are the state it leaves behind.
        EXPECT_EQ(contents(group->cluster(c.aggressiveness)), c.result) << c.what;
        EXPECT_EQ(contents(group->combined_clusters().to_array()), c.combined) << c.what;
        EXPECT_FALSE(group->need_to_recluster()) << c.what;
        EXPECT_EQ(group->prev_level_2_aggressiveness(), c.aggressiveness) << c.what;
        // Clustering the group also clears each member's dirty flag. A flag left set would make a
        // later call look as if a member had been edited.
        for (int id : group->gallery_ids())
            EXPECT_FALSE(group->get_gallery(id)->multi_gallery_clustering_dirty()) << c.what;
    }
}

TEST(Gallery_Group, GroupMarksLeaveTheMembersOwnMarksAsTheyWere) {
    auto group = group_of({{{1, 0}, {2, 0}, {3, 2}}, {{4, 1}}});
    Gallery* member = group->get_gallery(10);
    // The member's own mark and the group's mark name different pairs, so a pair leaking from one
    // list into the other shows up in the text compared below.
    member->set_subject_diff(1, 3);
    group->set_subject_diff(1, 2);
    group->cluster(10);
    // Level one has to respect the group's pair 1-2 while clustering this member, yet afterwards
    // the member's list may hold nothing but its own 1-3.
    EXPECT_EQ(diffs_of(member->subject_diffs()), "1-3 ");
    EXPECT_EQ(diffs_of(group->subject_diffs()), "1-2 ");
    for (Array<int> const& cluster : group->cluster(10)) {
        std::set<int> const ids(cluster.begin(), cluster.end());
        // Subjects 1 and 2 are the same person and aggressiveness 10 would favour joining them, so
        // the group's mark is what keeps them apart.
        EXPECT_FALSE(ids.count(1) && ids.count(2));
    }
}

TEST(Gallery_Group, AOneMemberGroupIsItsGallery) {
    auto group = group_of({{{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}}});
    group->set_subject_diff(1, 2); // the gallery's own clustering ignores the group's marks
    // A separate gallery with the same subjects, people and face ids serves as the reference for
    // both the clusters and the ranked list.
    auto alone = gallery_of({{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}});
    for (int a : {0, 3, 10})
        EXPECT_EQ(contents(group->cluster(a)), contents(alone->cluster(a))) << a;
    // After three cluster() calls the group's own bookkeeping is still in its starting state: the
    // flag is set, the previous aggressiveness is -1 and nothing was rebuilt. The single member
    // did the work, so these values must not be read as "never clustered" for such a group.
    EXPECT_TRUE(group->need_to_recluster());
    EXPECT_EQ(group->prev_level_2_aggressiveness(), -1);
    EXPECT_EQ(group->rebuild_count(), 0);

    Array<int> ids, alone_ids;
    Array<float> scores, alone_scores;
    // The threshold of -100 lies far below the planted scores, so it filters nothing and the lists
    // are compared up to their length limit.
    group->get_ranked_subject_list(3, 5, -100.0f, ids, scores);
    alone->self_similarity_matrix().get_ranked_subject_list(3, 5, -100.0f, alone_ids, alone_scores);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), std::vector<int>(alone_ids.begin(), alone_ids.end()));
    // Scores are compared exactly, without a tolerance, because both sides are expected to come
    // from the same computation on the same faces.
    EXPECT_EQ(std::vector<float>(scores.begin(), scores.end()),
              std::vector<float>(alone_scores.begin(), alone_scores.end()));
}

TEST(Gallery_Group, WorkFollowsWhatChanged) {
    auto group = group_of({{{1, 0}, {2, 1}}, {{2, 1}, {3, 0}}});
    clusters_t const first = contents(group->cluster(5));
    // The first call does both kinds of work once. The totals in the table below continue from
    // these two ones.
    EXPECT_EQ(group->rebuild_count(), 1);
    EXPECT_EQ(group->level_2_clustering_count(), 1);

    struct step_t {
        char const* what;
        std::function<void()> change;
        int aggressiveness;
        // Running totals since the group was made, not the work of this step alone. Inserting or
        // reordering steps therefore shifts the numbers of the rows that follow.
        int rebuilds;
        int level_2_runs;
    };
    // All steps act on the same group in turn. From totals 1 and 1, changing the aggressiveness
    // from 5 to 8 adds a level-two run, giving 1 and 2; the self pair then adds a rebuild and the
    // run that follows it, giving 2 and 3. The first two rows add nothing, which shows that
    // setting an equal value does not mark the group as changed.
    step_t const steps[] = {
        {"settings set to their values",
         [&] {
             group->set_num_representative_faces(1);
             group->set_straggler_cutoff(1);
             group->set_level_1_clustering_aggressiveness(5);
         },
         5, 1, 1},
        {"nothing changed, same aggressiveness", [] {}, 5, 1, 1},
        {"another aggressiveness reruns level two only", [] {}, 8, 1, 2},
        {"a self pair changes no mark but rebuilds", [&] { group->set_subject_diff(4, 4); }, 8, 2, 3},
        {"a changed setting rebuilds", [&] { group->set_straggler_cutoff(0); }, 8, 3, 4},
        {"an edit of a member rebuilds", [&] { group->get_gallery(11)->add_object(face_of(0), 3, 77); }, 8, 4,
         5},
        {"a member's string is no edit", [&] { group->get_gallery(11)->set_subject_string(3, "x"); }, 8, 4,
         5},
    };
    for (step_t const& s : steps) {
        s.change();
        // The counters move here rather than in the change itself: a change only marks the group
        // or a member, and the work is done by the next cluster() call.
        group->cluster(s.aggressiveness);
        EXPECT_EQ(group->rebuild_count(), s.rebuilds) << s.what;
        EXPECT_EQ(group->level_2_clustering_count(), s.level_2_runs) << s.what;
    }

    // A ranked list clusters at 7; clustering at 7 afterwards does nothing and returns the same result.
    Array<int> ids;
    Array<float> scores;
    // The steps ended at aggressiveness 8, so this query has to run level two again at 7. The
    // counters are read after it, which lets the checks below show that cluster(7) adds no further
    // work.
    group->get_ranked_subject_list(1, 10, -100.0f, ids, scores);
    int const rebuilds = group->rebuild_count();
    int const runs = group->level_2_clustering_count();
    clusters_t const at_7 = contents(group->result_clusters().to_array());
    EXPECT_EQ(group->prev_level_2_aggressiveness(), 7);
    EXPECT_EQ(contents(group->cluster(7)), at_7);
    EXPECT_EQ(group->rebuild_count(), rebuilds);
    EXPECT_EQ(group->level_2_clustering_count(), runs);
    EXPECT_FALSE(first.empty());
}

TEST(Gallery_Group, RankedLists) {
    // Person 0: subjects 1, 2, 3 (over two members); person 1: subjects 8 and 9 of one member, one face
    // each, one combined cluster that straggles under cutoff 2; person 2: subject 5.
    auto group = group_of({{{1, 0, 2}, {2, 0}, {8, 1}, {9, 1}, {5, 2, 3}}, {{2, 0}, {3, 0}}}, 2);
    // Taken at 7, the aggressiveness the ranked lists use, so that the comparison after the
    // queries can show that they left the result unchanged.
    clusters_t const before = contents(group->cluster(7));

    struct case_t {
        int subject;
        int max_length;
        float threshold;
        // The expected order matters: the query subject stands first, followed by the others from
        // the best score down.
        std::vector<int> ids;
        std::vector<float> scores; // empty: only the query subject's 30.0 is checked
    };
    // Subject 3 has a single face, but its combined cluster {1 2 3} has five, above the cutoff of
    // 2, so it is ranked and is no straggler. Asked for two entries, its best two are 1 and 2, and
    // the query is put in front, giving three. Subjects 8 and 9 have two faces together, not more
    // than the cutoff, so even length 1 and threshold 100 return both.
    case_t const cases[] = {
        {8, 1, 100.0f, {8, 9}, {30.0f, 30.0f}}, // a straggler: its whole combined cluster whatever m and x
        {9, 5, -100.0f, {9, 8}, {30.0f, 30.0f}},
        {3, 10, -100.0f, {3, 1, 2, 5}, {}},
        {3, 2, -100.0f, {3, 1, 2}, {}}, // the query was not among the first two: m + 1 entries
        {1, 2, -100.0f, {1, 2}, {}},    // the query was among them
        {2, 10, 0.0f, {2, 1, 3}, {}},   // the other person scores below the threshold
    };
    for (case_t const& c : cases) {
        Array<int> ids;
        Array<float> scores;
        group->get_ranked_subject_list(c.subject, c.max_length, c.threshold, ids, scores);
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), c.ids) << c.subject << " " << c.max_length;
        // Scores and ids are parallel arrays. The assertion ends the test on a mismatch, before
        // the scores are read by position.
        ASSERT_EQ(scores.size(), ids.size());
        EXPECT_EQ(scores[0], 30.0f);
        if (!c.scores.empty()) {
            EXPECT_EQ(std::vector<float>(scores.begin(), scores.end()), c.scores);
        }
    }
    EXPECT_EQ(contents(group->cluster(7)), before);

    Array<int> ids;
    Array<float> scores;
    std::string message;
    // An unknown subject is an error and not an empty list, and the message has to name the method
    // that refused it.
    EXPECT_EQ(raised_code([&] { group->get_ranked_subject_list(404, 5, 0.0f, ids, scores); }, &message),
              ERR_SUBJECT_ID_NOT_FOUND);
    EXPECT_NE(message.find("get_ranked_subject_list()"), std::string::npos) << message;
    Gallery_Group empty(recognizer(), 1, 1, 5);
    // A group without members clusters to an empty result, while a ranked list from it fails like
    // any unknown subject.
    EXPECT_TRUE(empty.cluster(5).size() == 0);
    EXPECT_EQ(raised_code([&] { empty.get_ranked_subject_list(1, 5, 0.0f, ids, scores); }),
              ERR_SUBJECT_ID_NOT_FOUND);
}

TEST(Gallery_Group, MembersAndOwnership) {
    auto group = group_of({{{1, 0}}, {{2, 0}}, {{3, 1}}});
    // A borrowed pointer to a gallery the group already holds, used to try adding it a second time
    // under an unused id.
    Gallery* second = group->get_gallery(11);

    struct case_t {
        char const* what;
        std::function<void()> call;
        int code;
        char const* function;
    };
    // Stays owned by this unique_ptr while the refused call gets the bare pointer. It matches the
    // group's recognizer, so the used id is the one reason to refuse it.
    auto spare = gallery_of({{4, 0}});
    // A recognizer without any models is enough here, because the refusal depends on its template
    // type.
    Recognizer multi_pose(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, false);
    // A copy that differs from the group's recognizer in this flag alone, so the refusal can have
    // no other cause.
    Recognizer child = recognizer();
    child.child_adjustment = true;
    // These two galleries live on the stack, so the group must refuse them without taking
    // ownership; deleting them would be undefined behaviour.
    Gallery other_type(&multi_pose);
    Gallery other_flag(&child);
    // The last column names the function that raises the error, which may lie below the group's
    // own method: a used id is refused in append and a face for a missing member in get_index.
    // Moving a check to another layer changes this text even when the code stays the same.
    case_t const cases[] = {
        {"another recognizer type", [&] { group->add_gallery(&other_type, 20); },
         ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "add_gallery"},
        {"another child adjustment", [&] { group->add_gallery(&other_flag, 20); },
         ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, "add_gallery"},
        {"the same gallery twice", [&] { group->add_gallery(second, 20); },
         ERR_GALLERY_ALREADY_IN_GALLERY_GROUP, "add_gallery"},
        {"a used id", [&] { group->add_gallery(spare.get(), 11); }, ERR_REQUIRES_UNIQ_KEY, "append"},
        {"removing a missing id", [&] { group->remove_gallery(99); }, ERR_GALLERY_ID_NOT_FOUND,
         "remove_gallery"},
        {"getting a missing id", [&] { group->get_gallery(99); }, ERR_GALLERY_ID_NOT_FOUND, "get_gallery"},
        {"a face for a missing member", [&] { group->add_object(face_of(0), 99, 1, 1); }, ERR_KEY_NOT_FOUND,
         "get_index"},
    };
    for (case_t const& c : cases) {
        std::string message;
        EXPECT_EQ(raised_code(c.call, &message), c.code) << c.what;
        EXPECT_NE(message.find(std::string(c.function) + "()"), std::string::npos)
            << c.what << ": " << message;
        // Checked after each row: a refused call may not leave a member half added or removed, and
        // the later rows rely on the same three members.
        EXPECT_EQ(group->gallery_count(), 3) << c.what;
    }
    // The refused galleries are still the caller's (their owners here free them; a double free or a leak
    // would show under the sanitizer).
    EXPECT_EQ(spare->object_count(), 1);

    // The id 11 becomes free again with the removal. The new gallery under it goes to the end,
    // giving 10, 12, 11, so members are listed in the order they were added and not by id.
    group->remove_gallery(11);
    EXPECT_EQ(ids_of(group->gallery_ids()), (std::vector<int>{10, 12}));
    group->add_gallery(spare.release(), 11);
    EXPECT_EQ(ids_of(group->gallery_ids()), (std::vector<int>{10, 12, 11}));
}

TEST(Gallery_Group, MergeSubjectsAndCountFaces) {
    auto group = group_of({{{1, 0}, {2, 0, 2}}, {{2, 0}}, {{3, 1}}});
    // Subject 7 is in no member, so a group mark may name a subject without faces. The merge has
    // to carry this pair over to subject 1.
    group->set_subject_diff(2, 7);
    // Clusters first so that the flag is down; the check after the merge then shows that the merge
    // itself raised it.
    group->cluster(5);
    group->merge_subjects(1, 2);
    EXPECT_TRUE(group->need_to_recluster());
    // Member 10 holds both subjects, so the faces are pooled: one of subject 1 and two of subject
    // 2 make three. Member 11 held subject 2 alone, and there the subject simply becomes 1.
    EXPECT_EQ(group->get_gallery(10)->get_object_ids_for_subject(1).size(), 3);
    EXPECT_FALSE(group->get_gallery(10)->subject_exists(2));
    EXPECT_TRUE(group->get_gallery(11)->subject_exists(1));
    EXPECT_FALSE(group->get_gallery(11)->subject_exists(2));
    EXPECT_EQ(diffs_of(group->subject_diffs()), "1-7 ");

    // Subject 404 is in no member and adds nothing to a count. Member 10 gives 3 + 0 + 0 and
    // member 12 gives 0 + 1 + 0.
    Array<int> subjects(3);
    subjects[0] = 1;
    subjects[1] = 3;
    subjects[2] = 404;
    EXPECT_EQ(Gallery_Group::count_faces(*group->get_gallery(10), subjects), 3);
    EXPECT_EQ(Gallery_Group::count_faces(*group->get_gallery(12), subjects), 1);
}

std::string printed(Gallery_Group const& group) {
    std::ostringstream os;
    os << group;
    return os.str();
}

TEST(Gallery_Group, DictionaryForm) {
    auto group = group_of({{{1, 0}, {2, 0}, {9, 1}}, {{2, 0}, {3, 2}}, {{4, 2}}});
    group->set_subject_diff(1, 3);
    // Differs from the 1 that group_of sets, so reading back 2 shows that the value came from the
    // dictionary.
    group->set_num_representative_faces(2);
    // Clustering last, after the mark and the setting, stores a group that is up to date: the flag
    // is down and the previous aggressiveness is 6.
    group->cluster(6);
    Data_Dictionary const stored = group->to_data_dictionary();
    std::vector<std::string> keys;
    for (auto const& bucket : stored)
        keys.push_back(bucket.key);
    std::sort(keys.begin(), keys.end());
    // The complete key set is compared, so adding, renaming or dropping a key of the stored form
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "child_adjustment", "combined_clusters", "level_1_clustering_aggressiveness",
                        "level_1_galleries", "level_2_gallery", "need_to_recluster",
                        "num_representative_faces", "prev_level_2_aggressiveness", "recognizer_name",
                        "result_clusters", "straggler_cutoff", "subject_diffs"}));

    Gallery_Group again(stored, recognizer());
    EXPECT_EQ(again.num_representative_faces(), 2);
    EXPECT_EQ(again.straggler_cutoff(), 1);
    EXPECT_EQ(again.level_1_clustering_aggressiveness(), 5);
    EXPECT_EQ(ids_of(again.gallery_ids()), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(contents(again.combined_clusters().to_array()),
              contents(group->combined_clusters().to_array()));
    EXPECT_EQ(contents(again.result_clusters().to_array()), contents(group->result_clusters().to_array()));
    EXPECT_EQ(diffs_of(again.subject_diffs()), "1-3 ");
    EXPECT_FALSE(again.need_to_recluster());
    EXPECT_EQ(again.prev_level_2_aggressiveness(), 6);
    // Nothing changed since: the stored result comes back without work.
    EXPECT_EQ(contents(again.cluster(6)), contents(group->result_clusters().to_array()));
    EXPECT_EQ(again.rebuild_count(), 0);

    struct case_t {
        char const* what;
        // Alters the copy made for its row. Rows that test the reader leave the dictionary as it
        // is and differ in the recognizer alone.
        std::function<void(Data_Dictionary&)> damage;
        Recognizer const* reader;
        int code;
    };
    Recognizer multi_pose(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, false);
    Recognizer child = recognizer();
    child.child_adjustment = true;
    // Each row has a single cause for its refusal. In the combined clusters row, an empty list is
    // stored beside a level-two gallery that still has subjects, so those subjects have no cluster
    // to refer to.
    case_t const cases[] = {
        {"another recognizer type", [](Data_Dictionary&) {}, &multi_pose,
         ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT},
        {"another child adjustment", [](Data_Dictionary&) {}, &child,
         ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT},
        {"an absent flag reads as off", [](Data_Dictionary& d) { d.remove("child_adjustment"); }, &child,
         ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT},
        {"aggressiveness 11", [](Data_Dictionary& d) { d.set("level_1_clustering_aggressiveness", 11); },
         &recognizer(), ERR_INVALID_VALUE_TYPE},
        {"aggressiveness -1", [](Data_Dictionary& d) { d.set("level_1_clustering_aggressiveness", -1); },
         &recognizer(), ERR_INVALID_VALUE_TYPE},
        {"level-two subjects beyond the combined clusters",
         [](Data_Dictionary& d) { d.set("combined_clusters", Cluster_List().to_data_dictionary()); },
         &recognizer(), ERR_INVALID_VALUE_TYPE},
        {"a missing key", [](Data_Dictionary& d) { d.remove("result_clusters"); }, &recognizer(),
         ERR_KEY_NOT_FOUND},
        {"a repeated member id",
         [](Data_Dictionary& d) {
             // The second member's id 11 becomes 10, the id of the first. Nothing is written back
             // into d, so the edit relies on the array sharing its storage with the dictionary.
             Array<Data_Dictionary> members;
             d.get("level_1_galleries", members);
             members[1].set("id", 10);
         },
         &recognizer(), ERR_REQUIRES_UNIQ_KEY},
    };
    for (case_t const& c : cases) {
        Data_Dictionary damaged;
        // A deep copy for each row keeps one row's damage, including edits to nested dictionaries,
        // out of the next.
        damaged.deep_copy_from(group->to_data_dictionary());
        c.damage(damaged);
        EXPECT_EQ(raised_code([&] { Gallery_Group read(damaged, *c.reader); }), c.code) << c.what;
    }

    // num_representative_faces 0 is possible only from stored data: level two stays empty and only the
    // stragglers (one face each) remain; person 0's cluster 1 2 with three faces is gone.
    Data_Dictionary none;
    none.deep_copy_from(group->to_data_dictionary());
    none.set("num_representative_faces", 0);
    // Without this the stored result for aggressiveness 6 would be returned unchanged, and the
    // altered setting would never be used.
    none.set("need_to_recluster", 1);
    Gallery_Group no_representatives(none, recognizer());
    // Subjects 3 and 4 are the same person but share no subject across their members. As
    // stragglers they skip level two, so they stay separate.
    EXPECT_EQ(contents(no_representatives.cluster(6)), (clusters_t{{9}, {3}, {4}}));
    EXPECT_EQ(no_representatives.level_2_gallery().object_count(), 0);
}

TEST(Gallery_Group, PrintedForm) {
    auto group = group_of({{{1, 0}}, {{2, 0}}});
    group->set_subject_diff(1, 2);
    // The expected text is assembled from the parts' own printers, so this test pins the group's
    // labels, spacing and order and does not depend on how a gallery prints itself.
    std::ostringstream members, level_2, diffs;
    members << *group->get_gallery(10) << "\n\n" << *group->get_gallery(11) << "\n\n";
    level_2 << group->level_2_gallery() << "\n";
    diffs << group->subject_diffs() << "\n";
    EXPECT_EQ(printed(*group), "num_representative_faces          : 1\n"
                               "straggler_cutoff                  : 1\n"
                               "level_1_clustering_aggressiveness : 5\n"
                               "\nLevel 1 Galleries:\n" +
                                   members.str() + "\nLevel 2 Gallery:\n" + level_2.str() +
                                   "\nSubject Diffs: " + diffs.str());
}

TEST(Gallery_Group, PlantedPeopleOverThreeMembers) {
    // Twelve people; each member holds subjects of several of them, with some subject ids shared between
    // members (the same person), others of one person under different ids in different members.
    std::vector<std::vector<subject_t>> members(3);
    // The planted truth, filled as ids are given out. It judges the clusters below and also counts
    // the subjects that must appear in them.
    std::map<int, int> person_of;
    // Person 0 gets 100 as the shared id, is left out of member 0, and gets 101 in member 1 and
    // 102 in member 2. Each person thus takes three ids, 36 for the twelve people.
    int next_subject = 100;
    for (int person = 0; person < planted_people::people; ++person) {
        int const shared = next_subject++;
        person_of[shared] = person;
        for (int m = 0; m < 3; ++m) {
            // Leaves each person out of exactly one member, so a shared id always links two
            // members.
            if ((person + m) % 3 == 0) continue;
            // The shared subject has one or two faces depending on person and member: person 0 has
            // two in member 1 and one in member 2.
            members[m].push_back({shared, person, 1 + (person + m) % 2});
            int const own = next_subject++;
            person_of[own] = person;
            members[m].push_back({own, person, 1});
        }
    }
    auto group = group_of(members, 1);
    // Both ids belong to person 0 and stand in the same member, so they would be expected to join
    // without this mark.
    group->set_subject_diff(100, 101);
    std::set<int> seen;
    for (Array<int> const& cluster : group->cluster(10)) {
        // An assertion rather than an expectation, because cluster[0] is read below as the
        // reference for the person.
        ASSERT_GT(cluster.size(), 0);
        for (int s : cluster) {
            EXPECT_EQ(person_of.at(s), person_of.at(cluster[0]))
                << "cluster of " << cluster[0] << " holds " << s;
            // insert() reports false for an id already seen, which catches a subject placed twice,
            // in one cluster or in two.
            EXPECT_TRUE(seen.insert(s).second) << s << " twice";
            EXPECT_FALSE(s == 101 && std::find(cluster.begin(), cluster.end(), 100) != cluster.end());
        }
    }
    // Together with the check for duplicates this shows that the clusters partition the subjects:
    // none is lost, stragglers included.
    EXPECT_EQ(seen.size(), person_of.size());
}

} // namespace
