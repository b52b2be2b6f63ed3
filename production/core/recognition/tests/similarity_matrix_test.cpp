// Similarity matrices over galleries of faces whose scores the generator recomputes from their templates:
// construction and currency, incremental updates against a fresh matrix and the reference, the blocks an
// update sends, a failed update, the reads against numpy, the error table, the printed table, best
// matches, representatives, gallery clustering and transitive matching.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"

namespace similarity_matrix_test_cases {

namespace {

using namespace recognition_fixture;
using block_t = Similarity_Matrix::compared_block_t;

// Makes one recognizer without models for each template type and keeps it until the program ends.
// Galleries and matrices are given its address, so it must not go away before them. Having no
// models, it leaves every pair at the matrix's default score, which suits tests about bookkeeping
// rather than scores.
Recognizer const& typed_recognizer(Recognition_Template_Type type) {
    static std::map<int, std::unique_ptr<Recognizer>> made;
    auto& r = made[type];
    if (!r)
        r = std::make_unique<Recognizer>(Recognition_Model_Group(Array<Recognition_Model const*>(0), type), 0,
                                         false);
    return *r;
}

// One recognizer over the nine lookup models, shared by the tests that need real scores. It works
// with two threads, so the scores of these tests also pass through workers.
Recognizer const& lookup_recognizer() {
    static Recognizer const r(models().group, 2, false);
    return r;
}

// The message names the function and, where given, the line.
std::string raised(std::function<void()> const& call, int& code) {
    // Cleared first: a call that raises nothing leaves code 0 and an empty message, which
    // expect_error then reports as a wrong code.
    code = 0;
    try {
        call();
    } catch (Exception const& e) {
        code = e.code();
        return e.what();
    }
    return "";
}

// Checks the code and that the message holds "function name()". A line of 0 leaves the position in
// the source unchecked, which is for errors whose place does not matter to the test.
void expect_error(std::function<void()> const& call, int code, char const* function, int line = 0) {
    int got = 0;
    std::string const message = raised(call, got);
    EXPECT_EQ(got, code) << message;
    EXPECT_NE(message.find(std::string("function ") + function + "()"), std::string::npos) << message;
    if (line) {
        EXPECT_NE(message.find(":" + std::to_string(line)), std::string::npos) << message;
    }
}

// The default type is the one lookup_recognizer() works with, so a face made without a type is
// comparable as soon as it has templates.
Object face_with(Recognizer::face_templates_t const& templates, int type = TEMPLATE_TYPE_MULTI_POSE4) {
    Object o;
    o.templates = templates;
    o.template_type = type;
    return o;
}

// A face comparable under a model-less recognizer: one template of no model.
Object placeholder_face(int type = TEMPLATE_TYPE_MULTI_POSE4) {
    // The single template is empty and names no model. It makes the template count 1, which is
    // what counts for being comparable, yet it yields no score.
    Recognizer::face_templates_t t;
    t.append(Recognition_Template());
    return face_with(t, type);
}

// Row and column are positions in the pool, not in a gallery. They can be looked up by face id
// wherever a test uses the pool position as the id.
float reference(similarity_case_t const& c, int row, int column) {
    float v;
    std::memcpy(&v, &c.scores[row][column], 4);
    return v;
}

// Lists the cells row by row, so two matrices can be compared in one step. The ranges are
// inclusive; a matrix whose last row lies before its first gives an empty list.
std::vector<float> values_of(Sparse_Matrix const& m) {
    std::vector<float> v;
    for (int r = m.get_y_range().first; r <= m.get_y_range().second; ++r)
        for (int c = m.get_x_range().first; c <= m.get_x_range().second; ++c)
            v.push_back(m.get_value(r, c));
    return v;
}

TEST(Similarity_Matrix, ConstructionRules) {
    // Each gallery builds its own self matrix from the recognizer it is given, so the rules of
    // construction can be read off the galleries.
    Gallery multi(&typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4));
    Gallery fast(&typed_recognizer(TEMPLATE_TYPE_FAST_MULTI_POSE4));
    Gallery frontal(&typed_recognizer(TEMPLATE_TYPE_FRONTAL_22_B));
    // The template type sets the clusterer's lowest cost: -0.5 for both multi-pose types and 0 for
    // the frontal one.
    EXPECT_EQ(multi.self_similarity_matrix().clusterer().min_cost(), -0.5f);
    EXPECT_EQ(fast.self_similarity_matrix().clusterer().min_cost(), -0.5f);
    EXPECT_EQ(frontal.self_similarity_matrix().clusterer().min_cost(), 0.0f);
    EXPECT_EQ(frontal.self_similarity_matrix().clusterer().n_log_levels(), 10);
    EXPECT_TRUE(multi.self_similarity_matrix().is_self());

    // These two types have no clustering setup. The error comes out of the gallery's constructor,
    // as making the gallery makes its self matrix.
    for (auto type : {TEMPLATE_TYPE_NONE, TEMPLATE_TYPE_CUSTOM}) {
        SCOPED_TRACE(type);
        expect_error([&] { Gallery g(&typed_recognizer(type)); }, ERR_UNIMPLEMENTED, "Similarity_Matrix",
                     134);
    }
    // Both galleries exist, but one is multi-pose and the other frontal, and their templates
    // cannot be compared with each other.
    expect_error([&] { Similarity_Matrix m(&typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4), &multi, &frontal); },
                 ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "Similarity_Matrix", 120);
    expect_error([&] { Similarity_Matrix m(&typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4), nullptr, &multi); },
                 ERR_NULL_GALLERY, "check_galleries", 107);
    // A default-made matrix has no galleries. Updating, reading and printing all run into the same
    // gallery check first.
    Similarity_Matrix empty;
    expect_error([&] { empty.update_similarity_scores(); }, ERR_NULL_GALLERY, "check_galleries", 107);
    expect_error([&] { empty.get_object_similarity_score(1, 1); }, ERR_NULL_GALLERY, "check_galleries", 107);
    expect_error(
        [&] {
            std::ostringstream os;
            os << empty;
        },
        ERR_NULL_GALLERY, "check_galleries", 107);
    // Two galleries of the same type make a query-target matrix.
    Similarity_Matrix both(&typed_recognizer(TEMPLATE_TYPE_FAST_MULTI_POSE4), &multi, &multi);
    EXPECT_TRUE(both.is_self());
    Gallery other(&typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4));
    Similarity_Matrix qt(&typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4), &multi, &other);
    EXPECT_FALSE(qt.is_self());
}

TEST(Similarity_Matrix, CurrencyFollowsFaceListsAndTransitiveData) {
    Recognizer const& r = typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4);
    Gallery q(&r), t(&r);
    // Two matrices watch the gallery q: this one against t, and q's own self matrix. The steps
    // below show that each keeps its own state, since editing t or switching transitive matching
    // on one leaves the other current.
    Similarity_Matrix m(&r, &q, &t);
    Similarity_Matrix& self = q.self_similarity_matrix();
    // Empty galleries: current at once, and the reads succeed.
    EXPECT_TRUE(m.is_current());
    EXPECT_TRUE(self.is_current());
    Array<int> ids;
    Array<float> scores;
    // With empty galleries the reads are allowed before any update, as there is nothing that could
    // be out of date.
    m.get_best_matching_subjects(Array<int>(0), false, ids, scores);
    EXPECT_EQ(self.get_representative_objects(3).size(), 0);

    struct step_t {
        char const* what;
        std::function<void()> act;
        bool current;      // the query-target matrix
        bool self_current; // the query gallery's self matrix
    };
    // The steps run in order on the same galleries, each starting from what the one before left.
    // Moving, adding or dropping a step therefore changes what the later ones expect.
    step_t const steps[] = {
        {"faces added, never updated",
         [&] {
             q.add_object(placeholder_face(), 1, 10);
             q.add_object(placeholder_face(), 2, 11);
             t.add_object(placeholder_face(), 3, 20);
         },
         false, false},
        {"updated",
         [&] {
             m.update_similarity_scores();
             self.update_similarity_scores();
         },
         true, true},
        {"a query face added", [&] { q.add_object(placeholder_face(), 1, 12); }, false, false},
        {"updated again",
         [&] {
             m.update_similarity_scores();
             self.update_similarity_scores();
         },
         true, true},
        {"a target face removed", [&] { t.remove_object(20); }, false, true},
        {"updated with an empty target", [&] { m.update_similarity_scores(); }, true, true},
        {"subject edits",
         [&] {
             // Subject 1 with faces 10 and 12 becomes 5, is marked as different from 2, loses face
             // 12 to subject 2 and is merged with it. The face lists stay as they were through all
             // of this, so both matrices remain current.
             q.change_subject_id(1, 5);
             q.set_subject_diff(5, 2);
             q.set_subject_string(2, "ann");
             q.change_subject_id_for_object(12, 2);
             q.merge_subjects(5, 2);
         },
         true, true},
        {"the last query face removed and another added",
         [&] {
             // One face goes and one comes, so the number of faces is the same as at the last
             // update. The matrices must still notice, which a comparison of counts alone would
             // miss.
             q.remove_object(12);
             q.add_object(placeholder_face(), 7, 13);
         },
         false, false},
        {"updated",
         [&] {
             m.update_similarity_scores();
             self.update_similarity_scores();
         },
         true, true},
        {"transitive matching switched on", [&] { m.set_use_trans_matching(true); }, false, true},
        {"switched on again", [&] { m.set_use_trans_matching(true); }, false, true},
        {"updated with transitive data", [&] { m.update_similarity_scores(); }, true, true},
        {"switched off", [&] { m.set_use_trans_matching(false); }, true, true},
        {"every face removed",
         [&] {
             // Subject 5 holds the faces left from the merge and subject 7 the face added since.
             // Removing both subjects removes their faces and empties the gallery.
             q.remove_subject(5);
             q.remove_subject(7);
         },
         false, false},
        {"updated over empty galleries",
         [&] {
             m.update_similarity_scores();
             self.update_similarity_scores();
         },
         true, true},
    };
    for (step_t const& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(m.is_current(), s.current);
        EXPECT_EQ(self.is_current(), s.self_current);
        // Two steps have extra checks and are found by their text, so rewording such a step
        // without changing it here would silently drop its check.
        if (std::string(s.what) == "updated with transitive data") {
            EXPECT_TRUE(m.has_trans_data());
        }
        if (std::string(s.what) == "switched off") {
            EXPECT_FALSE(m.has_trans_data());
            // Switching off also discards the stored transitive scores; the discarded matrix shows
            // by its last row of -2.
            EXPECT_EQ(m.trans_score_matrix().get_y_range().second, -2);
        }
        if (!s.current) {
            // Object 0 and subject 0 do not exist in these galleries, yet the error is about
            // currency: a stale matrix is reported before any id is looked up.
            expect_error([&] { m.get_object_similarity_score(0, 0); }, ERR_MATRIX_NOT_CURRENT, "get_score",
                         163);
            expect_error([&] { m.get_subject_similarity_matrix_score(0, 0); }, ERR_MATRIX_NOT_CURRENT,
                         "get_subject_similarity_matrix_score", 217);
            expect_error([&] { m.get_ranked_subject_list(0, 1, 0.0f, ids, scores); }, ERR_MATRIX_NOT_CURRENT,
                         "get_ranked_subject_list", 471);
            expect_error([&] { m.get_best_matching_subjects(Array<int>(0), false, ids, scores); },
                         ERR_MATRIX_NOT_CURRENT, "get_best_matching_subjects");
        }
        if (!s.self_current)
            expect_error([&] { self.get_representative_objects(1); }, ERR_MATRIX_NOT_CURRENT,
                         "get_representative_objects");
    }
    // An update of a current matrix sends nothing.
    m.reset_compared_cells();
    m.update_similarity_scores();
    EXPECT_EQ(m.compared_cells(), 0);
}

// A gallery edited at random, faces taken in the order of a pool whose scores the generator computed:
// after every update the matrix holds the reference scores, equals a fresh matrix updated once, and sent
// only the cells of new faces.
struct pool_gallery {
    // Held by reference, so the pool must outlive the gallery made from it.
    similarity_case_t const& pool;
    bool target_side;
    Gallery gallery;
    // The pool position of the next face, which also becomes its id. It only grows, so a removed
    // face never comes back and no id is used twice.
    int next = 0;
    // The ids now in the gallery, kept so that a removal can pick one at random.
    std::vector<int> present;

    pool_gallery(similarity_case_t const& p, bool target)
        : pool(p), target_side(target), gallery(&lookup_recognizer()) {}

    int size() const { return int((target_side ? pool.target : pool.query).size()); }
    // Takes the next face of the pool and puts it into a random subject from 0 to 4. Returns false
    // once the pool is used up, leaving the gallery unchanged and drawing no random number.
    bool add(std::mt19937& rng) {
        if (next >= size()) return false;
        auto const& templates = (target_side ? pool.target : pool.query)[next];
        int const kind = int(rng() % 10);
        // Some faces of another template type, some without templates: neither is comparable.
        Object face = kind == 0   ? face_with(templates, TEMPLATE_TYPE_FRONTAL_22_B)
                      : kind == 1 ? face_with(Recognizer::face_templates_t())
                                  : face_with(templates);
        // The id is the pool position, which lets the checks look up a pair's reference score by
        // its face ids, however the gallery's positions have shifted through removals.
        gallery.add_object(face, int(rng() % 5), next);
        present.push_back(next++);
        return true;
    }
    // Needs at least one face present, as the remainder by an empty list's size is undefined.
    // Callers check this first or have just added faces.
    void remove(std::mt19937& rng) {
        int const id = present[rng() % present.size()];
        gallery.remove_object(id);
        std::erase(present, id);
    }
    // Repeats the matrix's rule for faces of this recognizer: at least one template, and the
    // multi-pose type.
    bool comparable(int id) const {
        Object const& o = *gallery.object(id);
        return o.templates.count() > 0 && o.template_type == TEMPLATE_TYPE_MULTI_POSE4;
    }
};

// Compares each cell twice, once as stored and once as read through the object score. It returns
// the list of differences, empty when all agree, so a caller can stop with the whole list in the
// failure message.
std::string check_against_reference(Similarity_Matrix const& m, pool_gallery const& q, pool_gallery const& t,
                                    bool is_self) {
    std::ostringstream os;
    Sparse_Matrix const& s = m.score_matrix();
    for (int r = 0; r < q.gallery.object_count(); ++r)
        for (int c = 0; c < t.gallery.object_count(); ++c) {
            int const qid = q.gallery.object_id_at(r), tid = t.gallery.object_id_at(c);
            // A face stripped of its templates is compared with nothing: its pairs keep the default.
            bool const bare = q.gallery.object_at(r).templates.count() == 0 ||
                              t.gallery.object_at(c).templates.count() == 0;
            // The stored score depends on the templates alone. A face marked with the frontal type
            // but holding templates is therefore compared and stored like the others. On a self
            // matrix's diagonal 30.0 comes before both other rules.
            float const want = is_self && r == c ? 30.0f : bare ? -1.5f : reference(q.pool, qid, tid);
            if (s.get_value(r, c) != want)
                os << "stored (" << qid << ", " << tid << "): " << s.get_value(r, c) << " expected " << want
                   << "; ";
            float const read = m.get_object_similarity_score(qid, tid);
            // The read adds the type rule: a pair with a face that is not comparable gives -31.0,
            // whatever is stored. A face of the frontal type thus has its reference score in the
            // matrix and still reads as -31.0, while its own diagonal cell reads 30.0.
            float const read_want = is_self && r == c                        ? 30.0f
                                    : q.comparable(qid) && t.comparable(tid) ? want
                                                                             : -31.0f;
            if (read != read_want)
                os << "read (" << qid << ", " << tid << "): " << read << " expected " << read_want << "; ";
        }
    return os.str();
}

TEST(Similarity_Matrix, UpdatesFollowRandomEditsCellForCell) {
    for (bool is_self : {true, false}) {
        SCOPED_TRACE(is_self ? "self" : "query-target");
        similarity_case_t const pool = similarity_case(is_self ? 71 : 72, 36, 36, is_self, true);
        std::mt19937 rng(is_self ? 5 : 6);
        pool_gallery q(pool, false);
        pool_gallery target_side(pool, true);
        // For a self matrix both sides are the same gallery, so that an edit changes rows and
        // columns together. The other gallery then stays empty.
        pool_gallery& t = is_self ? q : target_side;
        Similarity_Matrix qt_matrix(&lookup_recognizer(), &q.gallery, &t.gallery);
        // The self case tests the matrix the gallery owns. The one built above it is then left
        // without an update and is not looked at.
        Similarity_Matrix& m = is_self ? q.gallery.self_similarity_matrix() : qt_matrix;
        int updates = 0;
        for (int step = 0; step < 40; ++step) {
            // A few edits, then an update.
            int const edits = 1 + int(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                pool_gallery& side = is_self || rng() % 2 ? q : t;
                // An empty side has to get a face. Otherwise two draws in three add and one
                // removes, so the galleries grow on the whole while old rows and columns keep
                // dropping out.
                if (side.present.empty() || rng() % 3 != 0) {
                    // With the pool used up an addition turns into a removal, so that edits go on
                    // to the end of the run.
                    if (!side.add(rng) && !side.present.empty()) side.remove(rng);
                } else {
                    side.remove(rng);
                }
            }
            // Copied before the update, while the lists still tell which faces the matrix held
            // after the previous one. The update replaces them.
            Array<int> const old_rows = m.query_row_internal_id_list();
            Array<int> const old_columns = m.target_col_internal_id_list();
            m.reset_compared_cells();
            m.update_similarity_scores();
            ++updates;
            ASSERT_TRUE(m.is_current());
            ASSERT_EQ(check_against_reference(m, q, t, is_self), "") << "step " << step;

            // Only the cells of new faces went to the recognizer.
            std::set<int> const before_rows(old_rows.begin(), old_rows.end());
            std::set<int> const before_columns(old_columns.begin(), old_columns.end());
            Array<int> const rows = q.gallery.get_internal_id_list(),
                             columns = t.gallery.get_internal_id_list();
            std::int64_t const new_rows =
                std::count_if(rows.begin(), rows.end(), [&](int id) { return !before_rows.count(id); });
            std::int64_t const new_columns = std::count_if(columns.begin(), columns.end(),
                                                           [&](int id) { return !before_columns.count(id); });
            std::int64_t const old_r = rows.size() - new_rows;
            // A self matrix compares old rows with new columns and the new faces among themselves;
            // the mirrored cells are not sent. Three old and two new faces give 3 * 2 + 2 * 2 = 10
            // cells. Otherwise new rows meet every column and old rows only the new columns: one
            // new row among five against four old columns gives 1 * 4 + 4 * 0 = 4.
            std::int64_t const expected = is_self ? old_r * new_columns + new_rows * new_rows
                                                  : new_rows * columns.size() + old_r * new_columns;
            EXPECT_EQ(m.compared_cells(), expected) << "step " << step;

            // Built from the galleries as they are now and updated once. Equal values show that
            // moving old scores along over many updates ends in the same matrix as computing all
            // of them at once.
            Similarity_Matrix fresh(&lookup_recognizer(), &q.gallery, &t.gallery);
            fresh.update_similarity_scores();
            ASSERT_EQ(values_of(fresh.score_matrix()), values_of(m.score_matrix())) << "step " << step;
        }
        EXPECT_EQ(updates, 40);
    }
}

TEST(Similarity_Matrix, UpdatesSendOnlyTheBlocksOfNewFaces) {
    similarity_case_t const pool = similarity_case(73, 12, 12, false, true);
    std::mt19937 rng(1);
    // The pool position serves as subject and face id alike, so each face is a subject of its own.
    auto add = [&](Gallery& g, int id, bool target) {
        g.add_object(face_with((target ? pool.target : pool.query)[id]), id, id);
    };
    {
        SCOPED_TRACE("one of five query faces replaced");
        Gallery q(&lookup_recognizer()), t(&lookup_recognizer());
        for (int i = 0; i < 5; ++i)
            add(q, i, false);
        for (int i = 0; i < 4; ++i)
            add(t, i, true);
        Similarity_Matrix m(&lookup_recognizer(), &q, &t);
        m.update_similarity_scores();
        // A block lists its first and last row, its first and last column, both ends inclusive,
        // and whether it is a self comparison. The first update sends the whole matrix as one
        // block.
        EXPECT_EQ(m.compared_blocks(), (std::vector<block_t>{{0, 4, 0, 3, false}}));
        m.reset_compared_cells();
        q.remove_object(2);
        add(q, 5, false);
        m.update_similarity_scores();
        // Removing face 2 moves the later faces up by one, so the new face takes the last row, 4.
        // That row alone is sent, against all four columns.
        EXPECT_EQ(m.compared_blocks(), (std::vector<block_t>{{4, 4, 0, 3, false}}));
        EXPECT_EQ(m.compared_cells(), 4);
        // A target that was empty at the last update: every surviving row against the new columns.
        Gallery empty_target(&lookup_recognizer());
        Similarity_Matrix n(&lookup_recognizer(), &q, &empty_target);
        n.update_similarity_scores();
        // Without columns there is no pair, so the first update sends no block but still records
        // the five rows. Those count as old in the next update.
        EXPECT_TRUE(n.compared_blocks().empty());
        add(empty_target, 0, true);
        add(empty_target, 1, true);
        n.update_similarity_scores();
        EXPECT_EQ(n.compared_blocks(), (std::vector<block_t>{{0, 4, 0, 1, false}}));
    }
    {
        SCOPED_TRACE("a self matrix after adding two faces");
        Gallery g(&lookup_recognizer());
        for (int i = 0; i < 3; ++i)
            add(g, i, false);
        Similarity_Matrix& m = g.self_similarity_matrix();
        m.update_similarity_scores();
        // The first update of a self matrix is one block on the diagonal, flagged as a self
        // comparison.
        EXPECT_EQ(m.compared_blocks(), (std::vector<block_t>{{0, 2, 0, 2, true}}));
        m.reset_compared_cells();
        add(g, 3, false);
        add(g, 4, false);
        m.update_similarity_scores();
        // Two blocks: the three old rows against the two new columns, then the new faces among
        // themselves. Only the second touches the diagonal and carries the flag. That makes 6 + 4
        // = 10 cells.
        EXPECT_EQ(m.compared_blocks(), (std::vector<block_t>{{0, 2, 3, 4, false}, {3, 4, 3, 4, true}}));
        EXPECT_EQ(m.score_matrix().get_value(3, 3), 30.0f);
        EXPECT_EQ(m.score_matrix().get_value(4, 4), 30.0f);
        // Removals alone send nothing.
        m.reset_compared_cells();
        // The remaining faces all have scores already. The update has only to close the gap left
        // by the removed row and column.
        g.remove_object(1);
        m.update_similarity_scores();
        EXPECT_TRUE(m.compared_blocks().empty());
        EXPECT_TRUE(m.is_current());
    }
}

TEST(Similarity_Matrix, AFailedUpdateLeavesTheMatrixAsItWas) {
    // The recognizer test's failing tree: the first feature's tree, replaced in memory, specialises into a
    // tree whose child offset does not fit 16 bits (rows < 30, columns >= 100), so a job raises.
    Recognition_Model model(*Meta::from_name(nine[1]), models().dir.str(), "recognition");
    using node_t = Integer_Tree_6::node_t;
    auto node = [](int type, int index, int cnt, int code, int ofst) {
        node_t n;
        n.type = static_cast<std::uint8_t>(type);
        n.index = static_cast<std::uint8_t>(index);
        n.cnt = static_cast<std::uint8_t>(cnt);
        n.code = static_cast<std::uint16_t>(code);
        n.ofst = static_cast<std::uint16_t>(ofst);
        return n;
    };
    int const subtree = 70000;
    Integer_Tree_6 wide;
    wide.build_list.append(node(1, 0, 1, 0, 1));
    wide.build_list.append(node(1, 1, 2, 0, 1));
    wide.build_list.append(node(2, 1, 128, 0, 2));
    wide.build_list.append(node(2, 2, 128, 0, subtree));
    // Past the first four nodes, subtree node k sits at list position k + 3, and its first child,
    // 2k + 1, k + 1 places further on. A node whose second child would reach 70000 becomes a leaf.
    for (int k = 1; k < subtree; ++k)
        wide.build_list.append(2 * k + 2 < subtree ? node(2, 0, 128, 0, k + 1) : node(0, 0, 0, 1, 0));
    wide.build_list.append(node(0, 0, 0, 2, 0));
    wide.build_list.append(node(0, 0, 0, 3, 0));
    wide.nodes = wide.build_list.to_array();
    Recognition_Feature& first = model.features[0][0];
    // Saved before the swap, which comes only after a first good update, so that there are scores
    // a failure could damage.
    Integer_Tree_6 const saved = first.tree;
    std::int32_t const saved_offset = first.sides[0].code_offset;

    Array<Recognition_Model const*> one(1);
    one[0] = &model;
    Recognizer const recognizer(Recognition_Model_Group(one, TEMPLATE_TYPE_MULTI_POSE4), 2, false);
    std::mt19937 rng(5);
    // A face whose symbols are all 1 reaches the replaced branch for sure.
    auto face = [&](Template_Argument argument, bool ones = false) {
        Recognition_Template t;
        t.model = model.name;
        t.argument = argument;
        t.precodes = Array<Integer_Tree_6::precode_t>(3);
        for (int s = 0; s < 3; ++s) {
            t.precodes[s].ordering = Array<unsigned char>(16);
            t.precodes[s].magnitude = Array<unsigned char>(16);
            for (int i = 0; i < 16; ++i) {
                t.precodes[s].ordering[i] = static_cast<unsigned char>(ones ? 1 : 1 + rng() % 2);
                t.precodes[s].magnitude[i] = static_cast<unsigned char>(rng());
            }
        }
        Recognizer::face_templates_t list;
        list.append(t);
        return face_with(list);
    };
    Gallery q(&recognizer), t(&recognizer);
    for (int i = 0; i < 10; ++i)
        q.add_object(face(ARG_1), i % 3, i);
    for (int i = 0; i < 120; ++i)
        t.add_object(face(ARG_2), i % 7, i);
    Similarity_Matrix m(&recognizer, &q, &t);
    // Runs with the model's own tree and fills the 10 by 120 scores that the failure must not
    // touch.
    m.update_similarity_scores();
    std::vector<float> const before = values_of(m.score_matrix());
    float const read_before = m.get_object_similarity_score(3, 100);
    std::vector<int> const rows_before(m.query_row_internal_id_list().begin(),
                                       m.query_row_internal_id_list().end());

    // Enough new rows that the pass keeps its 120 columns in one block.
    for (int i = 10; i < 16; ++i)
        q.add_object(face(ARG_1, true), 1, i);
    // The recognizer was made earlier and reaches the model through its pointer, so the swap takes
    // effect in the next update.
    first.tree = wide;
    first.sides[0].code_offset = 0;
    int code = 0;
    std::string const message = raised([&] { m.update_similarity_scores(); }, code);
    EXPECT_EQ(code, ERR_UNIMPLEMENTED) << message;
    // An update is all or nothing: after an error the scores and the list of rows are those of the
    // last good update. Had the rows been extended before the comparison succeeded, the matrix
    // would claim faces it has no scores for.
    EXPECT_EQ(values_of(m.score_matrix()), before);
    EXPECT_EQ(std::vector<int>(m.query_row_internal_id_list().begin(), m.query_row_internal_id_list().end()),
              rows_before);
    EXPECT_FALSE(m.is_current());
    // Removing the new face brings back the state the matrix still describes.
    for (int i = 10; i < 16; ++i)
        q.remove_object(i);
    // The gallery again holds just the faces of the last good update. Currency comes from
    // comparing the face lists, so no further update is needed and reads work again.
    EXPECT_TRUE(m.is_current());
    EXPECT_EQ(m.get_object_similarity_score(3, 100), read_before);

    first.tree = saved;
    first.sides[0].code_offset = saved_offset;
    // With the tree restored, a new face makes the matrix stale and the same matrix must take a
    // normal update. The fresh matrix shows that nothing of the failed one remained.
    q.add_object(face(ARG_1), 1, 16);
    m.update_similarity_scores();
    Similarity_Matrix fresh(&recognizer, &q, &t);
    fresh.update_similarity_scores();
    EXPECT_EQ(values_of(m.score_matrix()), values_of(fresh.score_matrix()));
}

// The reads of a matrix against gallery_reference.py.
std::string reads_case(Similarity_Matrix const& m, Gallery const& q, Gallery const& t, bool is_self,
                       std::vector<std::pair<int, float>> const& ranks, std::string const& name,
                       std::function<float(int, int)> const& stored) {
    // Collects the script's input as lines of words: the kind of matrix, faces with their
    // comparability, subjects with their faces, marks, the scores of all pairs and, further down,
    // the ranking requests.
    std::ostringstream in;
    in << "self " << is_self << "\n";
    auto comparable = [](Object const& o) {
        return o.templates.count() > 0 && o.template_type == TEMPLATE_TYPE_MULTI_POSE4;
    };
    std::vector<std::pair<char const*, Gallery const*>> sides{{"q", &q}};
    // In a self case the target is the query gallery, so it is described only once.
    if (!is_self) sides.emplace_back("t", &t);
    for (auto const& [side, g] : sides) {
        for (int p = 0; p < g->object_count(); ++p)
            in << "face " << side << " " << g->object_id_at(p) << " " << comparable(g->object_at(p)) << "\n";
        for (int s : g->get_subject_id_list()) {
            in << "subject " << side << " " << s;
            for (int f : g->get_object_ids_for_subject(s))
                in << " " << f;
            in << "\n";
        }
    }
    if (is_self)
        for (auto const& [a, b] : q.subject_diffs().get_diff_pairs())
            in << "diff " << a << " " << b << "\n";
    // These scores come from the stored callback, not from the matrix under test, so a wrong score
    // in the matrix shows as a difference instead of feeding both sides.
    for (int r = 0; r < q.object_count(); ++r)
        for (int c = 0; c < t.object_count(); ++c)
            in << "score " << q.object_id_at(r) << " " << t.object_id_at(c) << " "
               << facegen::bits(stored(q.object_id_at(r), t.object_id_at(c))) << "\n";
    // The results are compared with the script's output as one text, so the order of the loops
    // below and the spelling of each line must match the script. Scores are written as bit
    // patterns, which makes the comparison exact.
    std::ostringstream got;
    for (int r = 0; r < q.object_count(); ++r)
        for (int c = 0; c < t.object_count(); ++c)
            got << "face " << q.object_id_at(r) << " " << t.object_id_at(c) << " "
                << facegen::bits(m.get_object_similarity_score(q.object_id_at(r), t.object_id_at(c))) << "\n";
    for (int a : q.get_subject_id_list())
        for (int b : t.get_subject_id_list()) {
            got << "subject " << a << " " << b << " "
                << facegen::bits(m.get_subject_similarity_matrix_score(a, b)) << "\n";
            float const best = m.compute_subject_score_from_best_pairs(q.get_object_ids_for_subject(a),
                                                                       t.get_object_ids_for_subject(b));
            got << "best " << a << " " << b << " ";
            // A result of -31.0 means that no pair of the two subjects was valid, which the script
            // writes as a word.
            if (best == -31.0f)
                got << "none\n";
            else
                got << facegen::bits(best) << "\n";
        }
    for (int s : q.get_subject_id_list())
        for (auto const& [max_count, min_score] : ranks) {
            in << "rank " << s << " " << max_count << " " << facegen::bits(min_score) << "\n";
            Array<int> ids;
            Array<float> scores;
            m.get_ranked_subject_list(s, max_count, min_score, ids, scores);
            EXPECT_EQ(ids.size(), scores.size());
            got << "rank " << s << " " << max_count << " " << facegen::bits(min_score);
            for (int k = 0; k < ids.size(); ++k)
                got << " " << ids[k] << ":" << facegen::bits(scores[k]);
            got << "\n";
        }
    // The files stay in the build directory after the run, under a name per case, so a mismatch
    // can be looked into.
    std::string const base = std::string(VL_BINARY_DIR) + "/gallery_reads_" + name;
    std::ofstream(base + ".in") << in.str();
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/gallery_reference.py " + base +
                             ".in " + base + ".out";
    EXPECT_EQ(std::system(call.c_str()), 0) << call;
    std::ifstream out(base + ".out");
    std::stringstream want;
    want << out.rdbuf();
    // A genuine best-pairs score of exactly -31.0 would read as "none" on our side; the scores cannot reach
    // it.
    return want.str() == got.str() ? ""
                                   : "expected (" + base + ".out):\n" + want.str() + "\ngot:\n" + got.str();
}

TEST(Similarity_Matrix, ReadsAgreeWithNumpy) {
    // Pairs of a largest count and a lowest score. The counts run from none, through one and
    // three, to more than there are subjects. The scores run from -100, which lets everything
    // through, to 100, which lies above the 30.0 of a face with itself.
    std::vector<std::pair<int, float>> const ranks{{0, -100.0f}, {1, -100.0f},  {3, -100.0f}, {100, -100.0f},
                                                   {100, 0.0f},  {100, 100.0f}, {2, -1.5f}};
    for (bool is_self : {true, false}) {
        SCOPED_TRACE(is_self ? "self" : "query-target");
        similarity_case_t const pool = similarity_case(is_self ? 81 : 82, 30, 24, is_self, true);
        std::mt19937 rng(is_self ? 11 : 12);
        pool_gallery q(pool, false), target_side(pool, true);
        pool_gallery& t = is_self ? q : target_side;
        // The query-target case uses 18 of its 30 query faces, the self case the whole pool.
        for (int i = 0; i < (is_self ? 30 : 18); ++i)
            q.add(rng);
        if (!is_self)
            for (int i = 0; i < 24; ++i)
                t.add(rng);
        // A few removals and subject edits, so that subjects and positions are not the pool's.
        q.remove(rng);
        // Subjects are drawn at random, so each edit is made only when its subjects exist. The
        // rename needs 9 to be free, since it must not run into another subject.
        if (q.gallery.subject_exists(3) && !q.gallery.subject_exists(9)) q.gallery.change_subject_id(3, 9);
        if (q.gallery.subject_exists(0) && q.gallery.subject_exists(1)) q.gallery.set_subject_diff(0, 1);
        // Given with the larger id first, unlike the mark before it, so both orders of a mark are
        // covered.
        if (q.gallery.subject_exists(2) && q.gallery.subject_exists(4)) q.gallery.set_subject_diff(4, 2);
        Similarity_Matrix qt_matrix(&lookup_recognizer(), &q.gallery, &t.gallery);
        Similarity_Matrix& m = is_self ? q.gallery.self_similarity_matrix() : qt_matrix;
        m.update_similarity_scores();
        // The callback can take face ids as pool positions because pool_gallery uses the one as
        // the other. The removal above has moved the gallery's positions away from them.
        EXPECT_EQ(reads_case(m, q.gallery, t.gallery, is_self, ranks, is_self ? "self" : "qt",
                             [&](int a, int b) { return reference(pool, a, b); }),
                  "");
    }
}

TEST(Similarity_Matrix, ReadErrorsNameTheirFunctionAndLine) {
    Recognizer const& r = typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4);
    Gallery q(&r), t(&r);
    q.add_object(placeholder_face(), 1, 10);
    t.add_object(placeholder_face(), 2, 20);
    Similarity_Matrix m(&r, &q, &t);
    m.update_similarity_scores();
    Similarity_Matrix& self = q.self_similarity_matrix();
    self.update_similarity_scores();
    Array<int> ids;
    Array<float> scores;
    expect_error([&] { m.get_object_similarity_score(11, 20); }, ERR_OBJECT_ID_NOT_FOUND, "get_score", 174);
    expect_error([&] { m.get_object_similarity_score(10, 21); }, ERR_OBJECT_ID_NOT_FOUND, "get_score", 174);
    // A subject unknown on both sides is caught in the read itself, as equal ids in a self matrix
    // are handled apart. With two different ids the general subject check raises.
    expect_error([&] { self.get_subject_similarity_matrix_score(5, 5); }, ERR_SUBJECT_ID_NOT_FOUND,
                 "get_subject_similarity_matrix_score", 225);
    expect_error([&] { self.get_subject_similarity_matrix_score(5, 1); }, ERR_SUBJECT_ID_NOT_FOUND,
                 "check_subject_exists");
    expect_error([&] { m.get_subject_similarity_matrix_score(1, 5); }, ERR_SUBJECT_ID_NOT_FOUND,
                 "check_subject_exists");
    expect_error([&] { m.get_ranked_subject_list(5, 1, 0.0f, ids, scores); }, ERR_SUBJECT_ID_NOT_FOUND,
                 "check_subject_exists");
    // max_count 0 looks no subject up.
    ids = Array<int>(3);
    m.get_ranked_subject_list(5, 0, 0.0f, ids, scores);
    EXPECT_EQ(ids.size(), 0);
    EXPECT_EQ(scores.size(), 0);
    // Best matches need two galleries and representatives need one, so each read refuses the other
    // kind of matrix.
    expect_error([&] { self.get_best_matching_subjects(Array<int>(0), false, ids, scores); },
                 ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, "get_best_matching_subjects");
    expect_error([&] { m.get_representative_objects(1); }, ERR_REQUIRES_SELF_SIMILARITY_MATRIX,
                 "get_representative_objects");
    // A face with itself is 30.0 in a self matrix, also without templates.
    q.add_object(Object(), 3, 12);
    self.update_similarity_scores();
    EXPECT_EQ(self.get_object_similarity_score(12, 12), 30.0f);
    // The new face has no templates and so no valid pair with face 10, which reads as -31.0. Its
    // subject has no other face, so the subject score is the same.
    EXPECT_EQ(self.get_object_similarity_score(12, 10), -31.0f);
    EXPECT_EQ(self.get_subject_similarity_matrix_score(3, 1), -31.0f);
    EXPECT_EQ(self.get_subject_similarity_matrix_score(3, 3), 30.0f);
    // No update follows, as marks do not make the matrix stale. The pair read -31.0 before, for
    // want of a valid score; the mark now takes precedence and gives -30.0 in both orders.
    q.set_subject_diff(1, 3);
    EXPECT_EQ(self.get_subject_similarity_matrix_score(1, 3), -30.0f);
    EXPECT_EQ(self.get_subject_similarity_matrix_score(3, 1), -30.0f);
}

TEST(Similarity_Matrix, PrintedTable) {
    Recognizer const& r = typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4);
    Gallery q(&r), t(&r);
    q.add_object(placeholder_face(), 1, 1);
    q.add_object(placeholder_face(), 1, 22);
    t.add_object(placeholder_face(), 4, 7);
    // Of another type than its neighbours, this face gives a column without values.
    t.add_object(placeholder_face(TEMPLATE_TYPE_FRONTAL_22_B), 4, 8);
    t.add_object(placeholder_face(), 5, 123);
    Similarity_Matrix m(&r, &q, &t);
    // The expected text uses the galleries' own printed form, so the test covers how the matrix
    // arranges its parts and not how a gallery prints.
    std::string const galleries = [&] {
        std::ostringstream os;
        os << "\nQuery Gallery:\n" << q << "\n\nTarget Gallery:\n" << t << "\n";
        return os.str();
    }();
    std::ostringstream stale;
    // Printing a stale matrix raises no error: the galleries come out as usual, with a notice in
    // place of the table.
    stale << m;
    EXPECT_EQ(stale.str(), galleries + "Score matrix:\nSimilarity matrix is not up-to-date\n\n");
    m.update_similarity_scores();
    std::ostringstream os;
    os << m;
    // The recognizer has no models, so comparable pairs show the default -1.50. A pair with the
    // face of another type shows N/A.
    EXPECT_EQ(os.str(), galleries + "Score matrix:\n"
                                    " IDs     7      8    123  \n"
                                    "   1  -1.50   N/A   -1.50 \n"
                                    "  22  -1.50   N/A   -1.50 \n"
                                    "\n");
    // A self matrix prints its gallery once, its diagonal always.
    Similarity_Matrix& self = t.self_similarity_matrix();
    // With transitive matching on, a second table follows. Without models there is nothing to
    // boost, so it equals the first.
    self.set_use_trans_matching(true);
    self.update_similarity_scores();
    std::ostringstream s;
    s << self;
    std::ostringstream gallery;
    gallery << "\n" << t << "\n";
    // The diagonal reads 30.00 even for face 8, whose other cells are N/A.
    std::string const table = " IDs     7      8    123  \n"
                              "   7  30.00   N/A   -1.50 \n"
                              "   8   N/A   30.00   N/A  \n"
                              " 123  -1.50   N/A   30.00 \n";
    EXPECT_EQ(s.str(), gallery.str() + "Score matrix:\n" + table + "\nTrans score matrix:\n" + table);
}

TEST(Similarity_Matrix, BestMatchesAndRepresentatives) {
    similarity_case_t const pool = similarity_case(91, 16, 16, false, true);
    Gallery q(&lookup_recognizer()), t(&lookup_recognizer());
    // Dividing by three gives the subjects 0 to 3 with three faces each. The face without
    // templates added afterwards is alone in subject 4.
    for (int i = 0; i < 12; ++i)
        q.add_object(face_with(pool.query[i]), i / 3, i);
    // Subject 3 of the query has no comparable face.
    q.add_object(face_with(Recognizer::face_templates_t()), 4, 12);
    // Gives target subjects 10 and 11 four faces each and subject 12 two: three targets for five
    // query subjects.
    for (int i = 0; i < 10; ++i)
        t.add_object(face_with(pool.target[i]), 10 + i / 4, i);
    Similarity_Matrix m(&lookup_recognizer(), &q, &t);
    m.update_similarity_scores();
    Array<int> const target_subjects = t.get_subject_id_list();

    // Each row's best by the best-pairs score, first maximum on ties.
    Array<int> query_subjects = q.get_subject_id_list();
    Array<int> ids;
    Array<float> scores;
    m.get_best_matching_subjects(query_subjects, false, ids, scores);
    ASSERT_EQ(ids.size(), query_subjects.size());
    for (int i = 0; i < query_subjects.size(); ++i) {
        float best = -3.4e38f;
        int best_id = -1;
        for (int s : target_subjects) {
            float const v = m.compute_subject_score_from_best_pairs(
                q.get_object_ids_for_subject(query_subjects[i]), t.get_object_ids_for_subject(s));
            // Strictly greater, so of equal scores the earlier target subject wins, as the matrix
            // is expected to decide.
            if (v > best) {
                best = v;
                best_id = s;
            }
        }
        // When even the best score is -31.0, no pair was valid. The matrix reports that as subject
        // -1 with the score -30.0, not with the subject looked at first.
        if (best == -31.0f) {
            best_id = -1;
            best = -30.0f;
        }
        EXPECT_EQ(ids[i], best_id) << "subject " << query_subjects[i];
        EXPECT_NEAR(scores[i], best, 1.0 / 1024) << "subject " << query_subjects[i];
    }
    // The last query subject is the one whose only face has no templates.
    EXPECT_EQ(ids[query_subjects.size() - 1], -1);
    EXPECT_EQ(scores[query_subjects.size() - 1], -30.0f);

    // One to one with more clusters than target subjects: no target subject twice, the rest unmatched.
    m.get_best_matching_subjects(query_subjects, true, ids, scores);
    std::set<int> used;
    int unmatched = 0;
    for (int i = 0; i < ids.size(); ++i) {
        if (ids[i] == -1) {
            EXPECT_EQ(scores[i], -30.0f);
            ++unmatched;
        } else {
            EXPECT_TRUE(used.insert(ids[i]).second) << ids[i] << " twice";
        }
    }
    // Five query subjects compete for three target subjects, so at least two go without. It can be
    // more, as a subject without valid pairs is never matched.
    EXPECT_GE(unmatched, query_subjects.size() - target_subjects.size());

    // No clusters, an empty cluster, and a failure after some rows: the outputs stay as they were.
    m.get_best_matching_subjects(Array<Array<int>>(0), true, ids, scores);
    EXPECT_EQ(ids.size(), 0);
    // The first cluster is valid and the second empty, so the error is due only after a row could
    // have been worked out. The length 7 belongs to no result and shows whether ids was touched.
    Array<Array<int>> clusters(2);
    clusters[0] = Array<int>(1);
    clusters[0][0] = 0;
    clusters[1] = Array<int>(0);
    ids = Array<int>(7);
    expect_error([&] { m.get_best_matching_subjects(clusters, false, ids, scores); },
                 ERR_INVALID_CLUSTER_LIST, "get_best_matching_subjects");
    EXPECT_EQ(ids.size(), 7);
    Gallery none(&lookup_recognizer());
    // A target gallery without faces is no error: every query subject comes back unmatched.
    Similarity_Matrix to_none(&lookup_recognizer(), &q, &none);
    to_none.update_similarity_scores();
    to_none.get_best_matching_subjects(query_subjects, false, ids, scores);
    ASSERT_EQ(ids.size(), query_subjects.size());
    for (int i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], -1);
        EXPECT_EQ(scores[i], -30.0f);
    }

    // Representatives of the query gallery's subjects: count 0 gives none, a count at or above a subject's
    // faces gives all of them in order, and the first pick is the face with the highest mean to the others.
    Similarity_Matrix& self = q.self_similarity_matrix();
    self.update_similarity_scores();
    EXPECT_EQ(self.get_representative_objects(0).size(), 0);
    // Three is the size of the largest subjects, so every face is returned, the subject with a
    // single face included.
    Array<int> const all = self.get_representative_objects(3);
    std::vector<int> expected;
    for (int s : q.get_subject_id_list())
        for (int f : q.get_object_ids_for_subject(s))
            expected.push_back(f);
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), expected);
    Array<int> const one = self.get_representative_objects(1);
    ASSERT_EQ(one.size(), q.get_subject_id_list().size());
    int k = 0;
    for (int s : q.get_subject_id_list()) {
        Array<int> const faces = q.get_object_ids_for_subject(s);
        int best = faces[0];
        // Works out the first pick anew: for each face the mean of its valid scores to the
        // subject's other faces, the highest mean winning and the earlier face on a tie.
        float best_mean = -3.4e38f;
        bool any = false;
        for (int f : faces) {
            float sum = 0.0f;
            int n = 0;
            for (int g : faces)
                if (g != f) {
                    float const v = self.get_object_similarity_score(f, g);
                    // Invalid pairs are left out of sum and count alike, so they do not pull the
                    // mean down.
                    if (v == -31.0f) continue;
                    sum += v;
                    ++n;
                }
            if (n > 0 && sum / float(n) > best_mean) {
                best_mean = sum / float(n);
                best = f;
                any = true;
            }
        }
        // A subject whose faces have no valid pair, such as the one with a single face, gives no
        // mean to go by and is not checked here.
        if (any) {
            EXPECT_EQ(one[k], best) << "subject " << s;
        }
        ++k;
    }
}

TEST(Similarity_Matrix, RepresentativesWithoutScoresGoByQuality) {
    Recognizer const& r = typed_recognizer(TEMPLATE_TYPE_MULTI_POSE4);
    Gallery g(&r);
    // Without models no pair has a stored score, and faces of another type have no value at all.
    struct face_t {
        int id;
        bool templates;
        float confidence, scale;
        int track;
    };
    face_t const faces[] = {{1, false, 4.0f, 3.0f, -1},
                            {2, true, 0.0f, 1.0f, -1},
                            {3, true, 2.0f, 1.0f, -1},
                            {4, false, 1.0f, 1.0f, -1},
                            {5, true, 0.0f, 1.0f, 7}};
    for (face_t const& f : faces) {
        // The frontal type does not fit this multi-pose recognizer, so no pair has a score and the
        // choice has to rest on quality.
        Object o = placeholder_face(TEMPLATE_TYPE_FRONTAL_22_B);
        if (!f.templates) o.templates = Recognizer::face_templates_t();
        o.detection.confidence = f.confidence;
        o.detection.scale_factor = f.scale;
        // A face in a track is judged by its tracked detection.
        o.tracked_object.track_id = f.track;
        // Every face gets a tracked confidence of 6.0, but only face 5 has a track. It counts as 1
        // + 6 / 2 + 1 = 5, while face 2, with the same detection of its own and no track, counts
        // as 1 + 0 + 1 = 2.
        o.tracked_object.confidence = 6.0f;
        o.tracked_object.scale_factor = 1.0f;
        g.add_object(o, 1, f.id);
    }
    g.self_similarity_matrix().update_similarity_scores();
    // Qualities 1 + confidence / 2 + scale: with templates 5 (5.0, from its track), 3 (3.0), 2 (2.0);
    // without 1 (6.0), 4 (2.5).
    Array<int> const chosen = g.self_similarity_matrix().get_representative_objects(4);
    EXPECT_EQ(std::vector<int>(chosen.begin(), chosen.end()), (std::vector<int>{5, 3, 2, 1}));
}

TEST(Similarity_Matrix, GalleryClusteringComputesOnceUntilAnEdit) {
    similarity_case_t const pool = similarity_case(95, 20, 20, true, true);
    Gallery g(&lookup_recognizer());
    // Sixteen faces in turn over six subjects; the rest of the pool is kept for an addition later.
    for (int i = 0; i < 16; ++i)
        g.add_object(face_with(pool.query[i]), i % 6, i);
    Similarity_Matrix& m = g.self_similarity_matrix();

    // Aggressiveness 0: every subject alone in subject order, nothing computed or marked.
    Array<Array<int>> const alone = g.cluster(0);
    Array<int> const subjects = g.get_subject_id_list();
    ASSERT_EQ(alone.size(), subjects.size());
    for (int k = 0; k < alone.size(); ++k) {
        ASSERT_EQ(alone[k].size(), 1);
        EXPECT_EQ(alone[k][0], subjects[k]);
    }
    // Level 0 is answered from the subject list alone, so the matrix stays stale and no face is
    // compared.
    EXPECT_EQ(m.compared_cells(), 0);
    EXPECT_FALSE(g.clusters_current());
    EXPECT_FALSE(m.is_current());

    // Flattens and sorts the clusters. If the result equals the sorted subject list, every subject
    // is in exactly one cluster.
    auto members = [](Array<Array<int>> const& clusters) {
        std::vector<int> all;
        for (Array<int> const& c : clusters)
            all.insert(all.end(), c.begin(), c.end());
        std::sort(all.begin(), all.end());
        return all;
    };
    std::vector<int> sorted_subjects(subjects.begin(), subjects.end());
    std::sort(sorted_subjects.begin(), sorted_subjects.end());
    // The first level above 0 brings the matrix up to date and runs the clustering.
    EXPECT_EQ(members(g.cluster(3)), sorted_subjects);
    std::int64_t const cells = m.compared_cells();
    EXPECT_GT(cells, 0);
    EXPECT_EQ(m.cluster_runs(), 1);
    // Another level needs neither scores nor a run: one run provides all levels, and the level
    // only selects among them.
    EXPECT_EQ(members(g.cluster(7)), sorted_subjects);
    EXPECT_EQ(m.cluster_runs(), 1);
    EXPECT_EQ(m.compared_cells(), cells);

    // A subject string is no edit; a mark, a rename and an added face are.
    g.set_subject_string(subjects[0], "ann");
    g.cluster(10);
    EXPECT_EQ(m.cluster_runs(), 1);
    // A mark changes which subjects may be joined, so the clustering runs again. The face scores
    // are unaffected, which the unchanged cell count shows.
    g.set_subject_diff(subjects[0], subjects[1]);
    g.cluster(10);
    EXPECT_EQ(m.cluster_runs(), 2);
    EXPECT_EQ(m.compared_cells(), cells);
    g.change_subject_id(subjects[2], 40);
    g.cluster(10);
    EXPECT_EQ(m.cluster_runs(), 3);
    // A new face needs both: its comparisons with the others and another clustering run.
    g.add_object(face_with(pool.query[16]), 40, 16);
    g.cluster(1);
    EXPECT_EQ(m.cluster_runs(), 4);
    EXPECT_GT(m.compared_cells(), cells);
}

TEST(Similarity_Matrix, MarkedSubjectsNeverShareACluster) {
    // Each subject holds copies of one pool face, so that its pairs with the other subjects score alike;
    // several subjects share a pool face, which the clustering joins unless they are marked.
    similarity_case_t const pool = similarity_case(96, 6, 6, true, true);
    int joined_without_marks = 0;
    for (bool marked : {false, true}) {
        Gallery g(&lookup_recognizer());
        // Subjects whose numbers agree modulo 3 hold the same pool face: 0, 3, 6 and 9 look alike.
        // The ids 100 * s + k keep the two faces of each subject apart.
        for (int s = 0; s < 12; ++s)
            for (int k = 0; k < 2; ++k)
                g.add_object(face_with(pool.query[s % 3]), s, 100 * s + k);
        // Marks every pair of look-alike subjects, the pairs the clustering would most readily
        // join.
        if (marked)
            for (int a = 0; a < 12; ++a)
                for (int b = a + 1; b < 12; ++b)
                    if (a % 3 == b % 3) g.set_subject_diff(a, b);
        for (int level = 1; level <= 10; ++level)
            for (Array<int> const& c : g.cluster(level))
                for (int a : c)
                    for (int b : c) {
                        // Looks at each pair once, with the smaller number first, and only at
                        // look-alikes; other subjects may share a cluster.
                        if (a >= b || a % 3 != b % 3) continue;
                        if (marked)
                            ADD_FAILURE() << "level " << level << " joins " << a << " and " << b;
                        else
                            ++joined_without_marks;
                    }
        Sparse_Matrix const subjects =
            g.self_similarity_matrix().compute_subject_matrix(g.get_subject_id_list());
        if (marked) {
            // Positions equal subject numbers here, so this is the pair 0 and 3. Their faces are
            // the same and would score high; the mark replaces that with -30.0.
            EXPECT_EQ(subjects.get_value(0, 3), -30.0f);
        }
    }
    // Guards the test itself: if nothing were joined without marks, finding nothing joined with
    // marks would prove nothing.
    EXPECT_GT(joined_without_marks, 0) << "the unmarked galleries join no pair, so the marks show nothing";
}

// Transitive scores against matching_reference.py, from the score matrix as read and the level-9 partition.
TEST(Similarity_Matrix, TransitiveScoresAgreeWithNumpy) {
    std::ostringstream in;
    // Filled case by case and compared at the end, after one run of the script has handled all
    // four cases. The plain scores serve to tell which cells transitive matching changed.
    std::vector<Sparse_Matrix> got, plain;
    for (int c = 0; c < 4; ++c) {
        // Even cases are self matrices, odd ones query against target.
        bool const is_self = c % 2 == 0;
        similarity_case_t const pool = similarity_case(100 + c, 14, 12, is_self, true);
        std::mt19937 rng(c);
        pool_gallery q(pool, false), target_side(pool, true);
        pool_gallery& t = is_self ? q : target_side;
        for (int i = 0; i < (is_self ? 14 : 10); ++i)
            q.add(rng);
        if (!is_self)
            for (int i = 0; i < 12; ++i)
                t.add(rng);
        Similarity_Matrix qt_matrix(&lookup_recognizer(), &q.gallery, &t.gallery);
        Similarity_Matrix& m = is_self ? q.gallery.self_similarity_matrix() : qt_matrix;
        m.update_similarity_scores();
        // Switched on after a plain update, so the matrix turns stale only for want of transitive
        // data and the second update adds it.
        m.set_use_trans_matching(true);
        EXPECT_FALSE(m.is_current());
        m.update_similarity_scores();
        ASSERT_TRUE(m.is_current());
        ASSERT_TRUE(m.has_trans_data());
        got.push_back(m.trans_score_matrix());
        plain.push_back(m.score_matrix());

        int const nq = q.gallery.object_count(), nt = t.gallery.object_count();
        Array<int> const qs = q.gallery.get_subject_id_list();
        Array<int> const ts = t.gallery.get_subject_id_list();
        // The partition the update clustered at: level index 9.
        std::vector<std::vector<int>> clusters;
        if (is_self) {
            // A cluster holds positions in the subject list, not subject ids. They lead through qs
            // to the id, then to its faces and their positions in the gallery.
            auto const levels = m.cluster_subjects(qs);
            for (Clusterer::cluster_t const& cl : levels[9]) {
                std::vector<int> members;
                for (int s : cl)
                    for (int f : q.gallery.get_object_ids_for_subject(qs[s]))
                        members.push_back(q.gallery.object_index(f));
                clusters.push_back(members);
            }
        } else {
            // The two subject lists are clustered as one, the query subjects first. With four
            // query subjects, index 5 means the second target subject, ts[1].
            Sparse_Matrix const combined = m.compute_combined_subject_matrix(qs, ts);
            auto const levels = m.clusterer().cluster(combined);
            for (Clusterer::cluster_t const& cl : levels[9]) {
                std::vector<int> members;
                bool has_q = false, has_t = false;
                for (int s : cl) {
                    Gallery const& g = s < qs.size() ? q.gallery : t.gallery;
                    int const subject = s < qs.size() ? qs[s] : ts[s - qs.size()];
                    (s < qs.size() ? has_q : has_t) = true;
                    // Target faces are numbered on after the nq query faces, so a position tells
                    // its side without a further mark.
                    for (int f : g.get_object_ids_for_subject(subject))
                        members.push_back(g.object_index(f) + (s < qs.size() ? 0 : nq));
                }
                // A cluster from one side alone links no query face to a target face, so it is
                // left out.
                if (has_q && has_t) clusters.push_back(members);
            }
        }
        in << (is_self ? "self " + std::to_string(nq)
                       : "qt " + std::to_string(nq) + " " + std::to_string(nt));
        auto comparable = [](Object const& o) {
            return o.templates.count() > 0 && o.template_type == TEMPLATE_TYPE_MULTI_POSE4;
        };
        // Each case is one line: subjects of all faces, then their comparability, then the scores
        // and at last the clusters, query before target throughout. The script reads by position,
        // so the order must not change.
        for (int p = 0; p < nq; ++p)
            in << " " << q.gallery.get_subject_id(q.gallery.object_id_at(p));
        if (!is_self)
            for (int p = 0; p < nt; ++p)
                in << " " << t.gallery.get_subject_id(t.gallery.object_id_at(p));
        for (int p = 0; p < nq; ++p)
            in << " " << comparable(q.gallery.object_at(p));
        if (!is_self)
            for (int p = 0; p < nt; ++p)
                in << " " << comparable(t.gallery.object_at(p));
        auto dump = [&](Sparse_Matrix const& s, int rows, int columns) {
            char buffer[64];
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < columns; ++col) {
                    // Hexadecimal floating point writes the value exactly, so the script works
                    // with the same numbers.
                    std::snprintf(buffer, sizeof buffer, " %a", double(s.get_value(r, col)));
                    in << buffer;
                }
        };
        dump(m.score_matrix(), nq, is_self ? nq : nt);
        if (!is_self) {
            // The script also needs the scores within each gallery. The test does not update those
            // matrices by itself; the calls on m above have brought them up to date.
            dump(q.gallery.self_similarity_matrix().score_matrix(), nq, nq);
            dump(t.gallery.self_similarity_matrix().score_matrix(), nt, nt);
        }
        // Clusters are separated by a bar and their positions by commas, since blanks already
        // separate the fields.
        for (std::size_t k = 0; k < clusters.size(); ++k) {
            in << (k ? " |" : " ");
            for (std::size_t i = 0; i < clusters[k].size(); ++i)
                in << (i ? "," : "") << clusters[k][i];
        }
        in << "\n";
    }
    std::string const base = std::string(VL_BINARY_DIR) + "/similarity_matrix_trans";
    std::ofstream(base + ".in") << in.str();
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/matching_reference.py trans " +
                             base + ".in " + base + ".out";
    ASSERT_EQ(std::system(call.c_str()), 0) << call;
    std::ifstream out(base + ".out");
    std::string line;
    int boosted = 0;
    for (std::size_t c = 0; c < got.size(); ++c) {
        // The script answers with one line per case, in the order of the input, holding the cells
        // row by row.
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream words(line);
        Sparse_Matrix const& m = got[c];
        for (int r = m.get_y_range().first; r <= m.get_y_range().second; ++r)
            for (int col = m.get_x_range().first; col <= m.get_x_range().second; ++col) {
                std::string w;
                words >> w;
                double const want = std::strtod(w.c_str(), nullptr);
                float const value = m.get_value(r, col);
                // Allows a rounding step of 1/1024 instead of asking for equal bits.
                EXPECT_NEAR(value, want, 1.0 / 1024 + 1e-6) << "case " << c << " cell " << r << "," << col;
                // On a self matrix equal positions are the diagonal, with a score of 30.0. Other
                // cells must not go above 20.0, so a boosted pair stays below a face with itself.
                if (r != col) {
                    EXPECT_LE(value, 20.0f);
                }
                // Counts cells that differ clearly from the plain score. Without at least one, the
                // comparison would pass without transitive matching having done anything.
                if (std::abs(value - plain[c].get_value(r, col)) > 0.01f) ++boosted;
            }
    }
    EXPECT_GT(boosted, 0);
}

TEST(Similarity_Matrix, SwitchingTransitiveMatchingFollowsItsStates) {
    similarity_case_t const pool = similarity_case(97, 8, 8, true, true);
    Gallery g(&lookup_recognizer());
    for (int i = 0; i < 8; ++i)
        g.add_object(face_with(pool.query[i]), i % 3, i);
    Similarity_Matrix& m = g.self_similarity_matrix();
    m.update_similarity_scores();
    // Kept to show later that switching off brings the plain score back without an update.
    float const plain = m.get_object_similarity_score(0, 1);
    m.set_use_trans_matching(true);
    EXPECT_FALSE(m.is_current());
    EXPECT_FALSE(m.has_trans_data());
    m.reset_compared_cells();
    m.update_similarity_scores();
    // Only transitive data was missing: no face is compared again.
    EXPECT_EQ(m.compared_cells(), 0);
    EXPECT_TRUE(m.is_current());
    EXPECT_TRUE(m.has_trans_data());
    // With transitive data present, the object score is read from the transitive matrix. Ids equal
    // positions here, as no face was removed.
    EXPECT_EQ(m.get_object_similarity_score(0, 1), m.trans_score_matrix().get_value(0, 1));
    m.set_use_trans_matching(false);
    EXPECT_TRUE(m.is_current());
    EXPECT_FALSE(m.has_trans_data());
    EXPECT_EQ(m.get_object_similarity_score(0, 1), plain);
    // Subject edits leave the transitive scores until the next update that does work.
    m.set_use_trans_matching(true);
    m.update_similarity_scores();
    Sparse_Matrix const before = m.trans_score_matrix();
    // A merge changes subjects but no face, so the matrix counts as current and the update that
    // follows does nothing. The transitive scores still rest on the subjects as they were before.
    g.merge_subjects(0, 1);
    m.update_similarity_scores();
    EXPECT_EQ(values_of(m.trans_score_matrix()), values_of(before));
}

} // namespace

namespace {

TEST(Similarity_Matrix, CombinedSubjectMatrixIgnoresMarks) {
    similarity_case_t const pool = similarity_case(98, 12, 12, false, true);
    std::mt19937 rng(98);
    pool_gallery q(pool, false), t(pool, true);
    for (int i = 0; i < 12; ++i) {
        q.add(rng);
        t.add(rng);
    }
    Array<int> const qs = q.gallery.get_subject_id_list(), ts = t.gallery.get_subject_id_list();
    // Needed for the mark just below, as the subjects are drawn at random.
    ASSERT_GE(qs.size(), 2);
    // Marks the first two query subjects, which take the positions 0 and 1 of the combined matrix.
    // The last two checks rely on this.
    q.gallery.set_subject_diff(qs[0], qs[1]);
    Similarity_Matrix m(&lookup_recognizer(), &q.gallery, &t.gallery);
    m.update_similarity_scores();
    Sparse_Matrix const combined = m.compute_combined_subject_matrix(qs, ts);
    int const n = qs.size() + ts.size();
    ASSERT_EQ(combined.get_x_range().second, n - 1);
    // Each cell is the mean of all valid pairs from the matrix that holds them: a gallery's own self matrix
    // for two subjects of one gallery (marks not applied), this matrix for a query and a target subject.
    auto subject = [&](int i) { return i < qs.size() ? qs[i] : ts[i - qs.size()]; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // The last argument, false, leaves the marks out. For a target row and a query column
            // the two subjects are swapped, because this matrix takes the query subject first.
            float want;
            if (i == j)
                want = 30.0f;
            else if (i < qs.size() && j < qs.size())
                want =
                    q.gallery.self_similarity_matrix().compute_subject_score(subject(i), subject(j), false);
            else if (i >= qs.size() && j >= qs.size())
                want =
                    t.gallery.self_similarity_matrix().compute_subject_score(subject(i), subject(j), false);
            else if (i < qs.size())
                want = m.compute_subject_score(subject(i), subject(j), false);
            else
                want = m.compute_subject_score(subject(j), subject(i), false);
            EXPECT_NEAR(combined.get_value(i, j), want, 1.0 / 1024 + 1e-6) << i << ", " << j;
        }
    // The same pair twice: the combined matrix ignores the mark, while the gallery's own subject
    // matrix gives -30.0 for it.
    EXPECT_NE(combined.get_value(0, 1), -30.0f);
    EXPECT_EQ(q.gallery.self_similarity_matrix().compute_subject_matrix(qs).get_value(0, 1), -30.0f);
}

TEST(Similarity_Matrix, ComputeBlockReplacesTheBlocksCells) {
    similarity_case_t const pool = similarity_case(99, 4, 4, true, true);
    Gallery g(&lookup_recognizer());
    for (int i = 0; i < 4; ++i)
        g.add_object(face_with(pool.query[i]), i, i);
    // Stands at position 4 and has no templates, so a comparison stores nothing in its cells
    // outside the diagonal.
    g.add_object(face_with(Recognizer::face_templates_t()), 9, 9);
    Similarity_Matrix& m = g.self_similarity_matrix();
    m.update_similarity_scores();
    std::vector<float> const before = values_of(m.score_matrix());
    // A block recomputed in place gives the same scores; a stale value in it is replaced, also where the
    // comparison stores nothing (the face without templates). A copy of the matrix shares its rows, which
    // is how the stale values get in.
    Sparse_Matrix s = m.score_matrix();
    s.set_value(0, 3, 7.0f);
    s.set_value(1, 4, 7.0f);
    ASSERT_EQ(m.score_matrix().get_value(0, 3), 7.0f) << "the copy no longer shares the matrix's rows";
    ASSERT_EQ(m.score_matrix().get_value(1, 4), 7.0f);
    // Rows 0 to 1 and columns 2 to 4, both ends inclusive, which covers the two stale cells. Cell
    // (1, 4) returns to the default only if the block is cleared before comparing, as its pair
    // gets no score.
    m.compute_block(0, 1, 2, 4, false);
    EXPECT_EQ(values_of(m.score_matrix()), before);
}

TEST(Similarity_Matrix, TheChildAdjustmentNeedsItsClassifier) {
    // No models and no threads, but with the adjustment switched on by the last argument.
    Recognizer const adjusted(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, true);
    Gallery g(&adjusted);
    // A current matrix does nothing, not even the classification. A stale one classifies its gallery
    // first, and no classifier file lies in the test's working folder: the update fails and the matrix
    // stays stale.
    g.self_similarity_matrix().update_similarity_scores();
    g.add_object(placeholder_face(), 1, 1);
    // The error comes from opening the classifier file, which shows that classification is the
    // first thing a stale update tries.
    expect_error([&] { g.self_similarity_matrix().update_similarity_scores(); }, ERR_READ_ERROR,
                 "File_Reader");
    EXPECT_FALSE(g.self_similarity_matrix().is_current());
    // A failed load must not leave a half-filled classifier list in the gallery.
    EXPECT_TRUE(g.classifiers().empty());
}

} // namespace

namespace {

// Representatives of every subject of a self gallery against matching_reference.py, from the face scores
// as read and qualities from the quality function's closed form (1 + confidence / 2 + scale factor).
TEST(Similarity_Matrix, RepresentativesAgreeWithNumpy) {
    similarity_case_t const pool = similarity_case(110, 28, 28, true, true);
    std::mt19937 rng(110);
    std::uniform_real_distribution<float> confidence(0.0f, 3.0f), scale(0.6f, 3.0f);
    pool_gallery q(pool, false);
    std::map<int, float> quality;
    for (int i = 0; i < 28; ++i) {
        q.add(rng);
        // Changes the face inside the gallery. It is done before the update and before any quality
        // is read.
        Object& face = *q.gallery.object(i);
        face.detection.confidence = confidence(rng);
        face.detection.scale_factor = scale(rng);
        // A confidence of 2 and a scale of 1 give 1 + 1 + 1 = 3.
        quality[i] = 1.0f + face.detection.confidence / 2.0f + face.detection.scale_factor;
    }
    Similarity_Matrix& m = q.gallery.self_similarity_matrix();
    m.update_similarity_scores();
    std::ostringstream in;
    std::vector<std::vector<int>> got;
    // The ids behind each input line, needed later because the script answers with indices within
    // the subject.
    std::vector<std::vector<int>> faces_of_line;
    char buffer[64];
    for (int k : {1, 2, 3, 5}) {
        Array<int> const chosen = m.get_representative_objects(k);
        // The start of the current subject's share in the joined result. The subjects follow the
        // order of the subject list, each giving k faces or all it has, so the share can be cut
        // out without any separator.
        int at = 0;
        for (int s : q.gallery.get_subject_id_list()) {
            Array<int> const faces = q.gallery.get_object_ids_for_subject(s);
            int const n = faces.size();
            in << n << " " << k;
            for (int f : faces)
                in << " " << (q.gallery.object(f)->templates.count() > 0);
            for (int f : faces) {
                std::snprintf(buffer, sizeof buffer, " %a", double(quality[f]));
                in << buffer;
            }
            for (int a : faces)
                for (int b : faces) {
                    // Pairs without a valid score go in as "x", since -31.0 written as a number
                    // would enter the means.
                    float const v = m.get_object_similarity_score(a, b);
                    if (v == -31.0f) {
                        in << " x";
                    } else {
                        std::snprintf(buffer, sizeof buffer, " %a", double(v));
                        in << buffer;
                    }
                }
            in << "\n";
            int const taken = std::min(k, n);
            got.emplace_back(chosen.begin() + at, chosen.begin() + at + taken);
            faces_of_line.emplace_back(faces.begin(), faces.end());
            at += taken;
        }
        // The shares must use up the result exactly; faces left over would mean that some subject
        // gave too many.
        EXPECT_EQ(at, chosen.size());
    }
    std::string const base = std::string(VL_BINARY_DIR) + "/similarity_matrix_representatives";
    std::ofstream(base + ".in") << in.str();
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR
                             "/tools/facegen/matching_reference.py representatives " +
                             base + ".in " + base + ".out";
    ASSERT_EQ(std::system(call.c_str()), 0) << call;
    std::ifstream out(base + ".out");
    std::string line;
    // The lines come in the order they were written, by count and then by subject. The order of
    // the indices counts as well, because the faces are chosen one after another.
    for (std::size_t l = 0; l < got.size(); ++l) {
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream words(line);
        std::vector<int> want;
        int index;
        while (words >> index)
            want.push_back(faces_of_line[l][index]);
        EXPECT_EQ(got[l], want) << "line " << l;
    }
}

} // namespace

} // namespace similarity_matrix_test_cases
