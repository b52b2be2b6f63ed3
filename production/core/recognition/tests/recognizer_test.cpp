// The recognizer: block sizes and job order, similarity scores of random galleries over all nine models
// against the generator's numpy recomputation (self and query-target, early exit on and off) for 0 to 8
// threads, and a failing job that reaches the caller.

#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/general/threading/queued_job_runner.hpp"
#include "core/general/threading/worker_pool.hpp"
#include "core/recognition/models/tests/facegen.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"
#include "core/types/sparse_matrix.hpp"

namespace recognizer_test_cases {

namespace {

using namespace recognition_fixture;

// The column range comes before the row range and both ends are inclusive, so no rows give 0 to
// -1. A cell nobody wrote reads as -1.5.
Sparse_Matrix similarity_matrix(int rows, int columns, bool is_self) {
    return Sparse_Matrix({0, columns - 1}, {0, rows - 1}, is_self, -1.5001f, -1.4999f, -1.5f);
}

// Returns an empty text when every score has the reference's exact bits; no tolerance is applied.
// At most six differences are listed, and the counter moves only on a mismatch because it stands
// behind the &&.
std::string differences(Sparse_Matrix const& m, similarity_case_t const& c) {
    std::ostringstream os;
    int shown = 0;
    for (std::size_t r = 0; r < c.scores.size(); ++r)
        for (std::size_t x = 0; x < c.scores[r].size(); ++x) {
            float const got = m.get_value(int(r), int(x));
            if (facegen::bits(got) != c.scores[r][x] && shown++ < 6) {
                float want;
                // Turns the bit pattern back into a float just for the message.
                std::memcpy(&want, &c.scores[r][x], 4);
                os << "(" << r << ", " << x << "): " << got << " expected " << want << "; ";
            }
        }
    return os.str();
}

TEST(Recognizer, BlockSizesAndJobOrder) {
    struct case_t {
        int workers, rows, columns;
        int block_rows, block_columns, jobs;
        int last_rows, last_columns;
    };
    // In the third case ten rows go one by one and 100 columns in blocks of 16, which makes six
    // full blocks and one of 4: 10 times 7 is 70 jobs, the last 1 by 4. In the first the block is
    // wider than the matrix, so its jobs are cut to 50 columns; 50 rows in threes give 17 jobs,
    // the last with 2 rows.
    case_t const cases[] = {
        {4, 50, 50, 3, 1000, 17, 2, 50},
        {2, 2000, 2000, 500, 1000, 8, 500, 1000},
        {4, 10, 100, 1, 16, 70, 1, 4},
        {1, 999, 2999, 999, 1000, 3, 999, 999},
        {1, 1000, 500, 1000, 1000, 1, 1000, 500},
    };
    struct recording_runner : Fixed_Queue_Job_Runner<Recognition_Job> {
        using Fixed_Queue_Job_Runner::Fixed_Queue_Job_Runner;
        // Keeps the job instead of queueing it, so nothing is compared and the order of the calls
        // can be checked.
        void add_job(Recognition_Job const& job) override { jobs.push_back(job); }
        std::vector<Recognition_Job> jobs;
    };
    boost::shared_ptr<Worker_Pool> const pool = Worker_Pool::create(1);
    for (case_t const& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.rows) + " x " +
                     std::to_string(c.columns));
        Recognizer::block_sizes_t const b = Recognizer::block_sizes(c.workers, c.rows, c.columns);
        EXPECT_EQ(b.rows, c.block_rows);
        EXPECT_EQ(b.columns, c.block_columns);
        Recognizer::job_context_t context;
        // Empty templates are enough, as the recorded jobs never run and only the list lengths
        // matter.
        for (int i = 0; i < c.rows; ++i)
            context.row_templates.append(Recognition_Template());
        for (int i = 0; i < c.columns; ++i)
            context.column_templates.append(Recognition_Template());
        recording_runner runner(pool, 16);
        Recognizer::split_into_jobs(b, &runner, context);
        ASSERT_EQ(int(runner.jobs.size()), c.jobs);
        // The corner where the next job must start. Columns advance first; at the right edge the
        // row moves on by the job's height. Since each job starts where the one before ended and
        // the last row reached is the row count, the jobs tile the matrix without gap or overlap.
        int row = 0, column = 0;
        for (Recognition_Job const& job : runner.jobs) {
            // Jobs point at the caller's context rather than holding their own, so it must outlive
            // them.
            EXPECT_EQ(job.context, &context);
            EXPECT_EQ(job.row_start, row);
            EXPECT_EQ(job.column_start, column);
            column += job.column_count;
            if (column == c.columns) {
                column = 0;
                row += job.row_count;
            }
        }
        EXPECT_EQ(row, c.rows);
        EXPECT_EQ(runner.jobs.back().row_count, c.last_rows);
        EXPECT_EQ(runner.jobs.back().column_count, c.last_columns);
    }
}

TEST(Recognizer, SimilarityScoresAgreeWithTheReferenceForEveryThreadCount) {
    struct case_t {
        int query, target;
        bool is_self, early;
    };
    case_t const cases[] = {
        {9, 9, true, true}, {7, 6, false, true}, {8, 8, true, false}, {5, 9, false, false}};
    int seed = 30;
    for (case_t const& c : cases) {
        SCOPED_TRACE(std::string(c.is_self ? "self " : "query-target ") +
                     (c.early ? "early exit" : "no early exit"));
        similarity_case_t const s = similarity_case(seed++, c.query, c.target, c.is_self, c.early);
        faces_t const query = faces_of(s.query);
        // A self comparison passes the same array on both sides.
        faces_t const target = c.is_self ? query : faces_of(s.target);
        for (int threads : {0, 1, 2, 4, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Recognizer const recognizer(models().group, threads, false);
            // A new matrix for each thread count, so that scores of an earlier run cannot hide a
            // cell left unwritten.
            Sparse_Matrix scores = similarity_matrix(c.query, c.target, c.is_self);
            recognizer.compute_similarity_scores(query, target, scores, c.is_self, c.early);
            EXPECT_EQ(differences(scores, s), "");
        }
        // Face records holding those template lists score the same.
        std::vector<Object> records(query.size() + target.size());
        Array<Object const*> query_records(query.size()), target_records(target.size());
        for (int i = 0; i < query.size(); ++i) {
            records[i].templates = query[i];
            query_records[i] = &records[i];
        }
        for (int i = 0; i < target.size(); ++i) {
            records[query.size() + i].templates = target[i];
            // In a self comparison both lists hold the same pointers, and the second half of
            // records goes unused.
            target_records[i] = c.is_self ? query_records[i] : &records[query.size() + i];
        }
        Recognizer const recognizer(models().group, 2, false);
        Sparse_Matrix scores = similarity_matrix(c.query, c.target, c.is_self);
        recognizer.compute_similarity_scores(query_records, target_records, scores, c.is_self, c.early);
        EXPECT_EQ(differences(scores, s), "") << "face records";
    }
}

TEST(Recognizer, EmptyListsAndUntouchedPairs) {
    Recognizer const recognizer(models().group, 0, false);
    faces_t const none(0);
    Sparse_Matrix empty = similarity_matrix(0, 0, true);
    recognizer.compute_similarity_scores(none, none, empty, true, true);

    // Faces without templates keep the matrix's earlier values; the self diagonal is still 30.
    faces_t const bare(3);
    Sparse_Matrix scores = similarity_matrix(3, 3, true);
    // A value put there beforehand shows whether a pair without templates gets overwritten or left
    // alone.
    scores.set_value(0, 1, 7.0f);
    recognizer.compute_similarity_scores(bare, bare, scores, true, true);
    EXPECT_EQ(scores.get_value(0, 1), 7.0f);
    EXPECT_EQ(scores.get_value(1, 2), -1.5f);
    EXPECT_EQ(scores.get_value(2, 2), 30.0f);
}

TEST(Recognizer, AFailingJobReachesTheCallerAndTheRecognizerWorksAgain) {
    // One model whose first feature's tree, put in memory after loading, specialises into a tree whose
    // child offset does not fit 16 bits: the specialised strategy (rows < 30, columns >= 100) raises in
    // build on a worker.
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
    int const subtree = 70000; // a breadth-first tree of splits: node k's children are 2k + 1 and 2k + 2
    Integer_Tree_6 wide;
    wide.build_list.append(node(1, 0, 1, 0, 1)); // branch on the first template: symbol 1 only
    wide.build_list.append(node(1, 1, 2, 0, 1)); // branch on the second: symbols 1 and 2 (code offset 0)
    wide.build_list.append(node(2, 1, 128, 0, 2));
    wide.build_list.append(node(2, 2, 128, 0, subtree)); // its children lie after the whole subtree
    // Subtree node k, from 1 on, sits at list position k + 3 and its first child 2k + 1 at 2k + 4,
    // so the distance to store is k + 1. Node 1 at position 4 thus has its children at 6 and 7.
    // From k = 34999 on, 2k + 2 reaches 70000 and the nodes are leaves.
    for (int k = 1; k < subtree; ++k)
        wide.build_list.append(2 * k + 2 < subtree ? node(2, 0, 128, 0, k + 1) : node(0, 0, 0, 1, 0));
    wide.build_list.append(node(0, 0, 0, 2, 0));
    wide.build_list.append(node(0, 0, 0, 3, 0));
    wide.nodes = wide.build_list.to_array();
    Recognition_Feature& first = model.features[0][0];
    // The model is changed in place, so the old tree and offset are kept to be put back after the
    // failure.
    Integer_Tree_6 const saved = first.tree;
    std::int32_t const saved_offset = first.sides[0].code_offset;
    first.tree = wide;
    first.sides[0].code_offset = 0;

    Array<Recognition_Model const*> one(1);
    one[0] = &model;
    Recognizer const recognizer(Recognition_Model_Group(one, TEMPLATE_TYPE_MULTI_POSE4), 2, false);
    std::mt19937 rng(5);
    auto faces = [&](int n, Template_Argument argument) {
        faces_t out(n);
        for (int f = 0; f < n; ++f) {
            Recognition_Template t;
            t.model = model.name;
            t.argument = argument;
            t.precodes = Array<Integer_Tree_6::precode_t>(3);
            for (int s = 0; s < 3; ++s) {
                t.precodes[s].ordering = Array<unsigned char>(16);
                t.precodes[s].magnitude = Array<unsigned char>(16);
                for (int i = 0; i < 16; ++i) {
                    // Only symbols 1 and 2 occur, the two the replaced tree branches on.
                    t.precodes[s].ordering[i] = static_cast<unsigned char>(1 + rng() % 2);
                    t.precodes[s].magnitude[i] = static_cast<unsigned char>(rng());
                }
            }
            out[f].append(t);
        }
        return out;
    };
    // Ten rows and 120 columns meet the bounds of the specialised strategy.
    faces_t const query = faces(10, ARG_1), target = faces(120, ARG_2);
    Sparse_Matrix scores = similarity_matrix(10, 120, false);
    try {
        recognizer.compute_similarity_scores(query, target, scores, false, false);
        ADD_FAILURE() << "the failing job was not reported";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << e.what();
    }
    // The recognizer reads the model through its pointer, so restoring the feature is enough for
    // the same recognizer to work again.
    first.tree = saved;
    first.sides[0].code_offset = saved_offset;
    Sparse_Matrix again = similarity_matrix(10, 120, false);
    recognizer.compute_similarity_scores(query, target, again, false, false);
    // Any value other than the default shows that the pair was compared and its score stored.
    EXPECT_NE(again.get_value(3, 100), -1.5f);
}

} // namespace

} // namespace recognizer_test_cases
