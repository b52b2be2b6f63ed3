/*
 * Scores query faces against target faces with each model of a group and averages the results per
 * pair of faces. For each model and reflection, compute_similarity_scores gathers one template per
 * face and hands both sides to run_jobs, which drops unusable templates and cuts the grid into
 * blocks. Each block is compared without a lock, on a worker or in place, then folded into the
 * shared matrix and counts under the context's mutex. Cells that would mirror onto others are
 * folded after the jobs have finished. The cap and the diagonal come last.
 */
#include "core/recognition/recognizer.hpp"

#include <algorithm>

#include "core/detection/object.hpp"
#include "core/general/threading/queued_job_runner.hpp"
#include "core/general/threading/worker_pool.hpp"
#include "core/types/sparse_matrix.hpp"

Recognizer::Recognizer(Recognition_Model_Group group, int thread_count, bool child_adjustment)
    : model_group(std::move(group)), child_adjustment(child_adjustment) {
    // Below two threads no pool is made; blocks then run on the calling thread and worker_count
    // gives 1.
    if (thread_count >= 2) worker_pool = Worker_Pool::create(thread_count);
}

int Recognizer::worker_count() const {
    return worker_pool ? worker_pool->get_num_workers() : 1;
}

// The result has one entry per face in face order, so an index in it is the face's position in the
// score matrix. If a face holds several matching templates, the first one is taken.
Array_List<Recognition_Template> Recognizer::collect_templates(Array<face_templates_t> const& faces,
                                                               std::string const& model, bool is_reflected,
                                                               Template_Argument argument) {
    Array_List<Recognition_Template> out(faces.size());
    for (face_templates_t const& face : faces) {
        Recognition_Template found;
        for (Recognition_Template const& t : face)
            if (t.model == model && t.is_reflected == is_reflected && t.argument == argument) {
                found = t;
                break;
            }
        // A face without a match adds an empty template rather than nothing, which keeps later
        // faces at their positions; fits drops it afterwards for a model that has stages.
        out.append(found);
    }
    return out;
}

Array<Recognizer::face_templates_t> Recognizer::templates_of(Array<Object const*> const& faces) {
    Array<face_templates_t> out(faces.size());
    for (int i = 0; i < faces.size(); ++i)
        out[i] = faces[i]->templates;
    return out;
}

Array_List<Recognition_Template> Recognizer::collect_templates(Array<Object const*> const& faces,
                                                               std::string const& model, bool is_reflected,
                                                               Template_Argument argument) {
    return collect_templates(templates_of(faces), model, is_reflected, argument);
}

void Recognizer::compute_similarity_scores(Array<Object const*> const& query,
                                           Array<Object const*> const& target, Matrix_Interface& scores,
                                           bool is_self, bool early_exit) const {
    compute_similarity_scores(templates_of(query), templates_of(target), scores, is_self, early_exit);
}

// Guards the comparison against reading past a template's symbols: the stage counts must be equal,
// and each stage needs at least the summed code counts of its features. Longer arrays pass.
bool Recognizer::fits(Recognition_Model const& model, Recognition_Template const& t) {
    if (t.precodes.size() != model.features.size()) return false;
    for (int i = 0; i < model.features.size(); ++i) {
        int ordering = 0, magnitude = 0;
        for (Recognition_Feature const& f : model.features[i]) {
            ordering += f.sides[0].num_ordering_codes;
            magnitude += f.sides[0].num_magnitude_codes;
        }
        if (t.precodes[i].ordering.size() < ordering || t.precodes[i].magnitude.size() < magnitude)
            return false;
    }
    return true;
}

// Shrinks the default blocks when the grid would give too few jobs, aiming at about the square of
// the worker count. For 2 workers, 1 row and 60 columns, with 60 below the default width, the row
// size is 1, spare is 4 - 1 = 3 and the blocks become 20 columns wide. The lower limits of 1
// matter, since a size of 0 would divide by zero here and keep split_into_jobs from advancing.
Recognizer::block_sizes_t Recognizer::block_sizes(int workers, int rows, int columns) {
    int const n = std::max(1, workers);
    block_sizes_t b{default_block_rows, default_block_columns};
    int const column_blocks = columns / b.columns;
    if (column_blocks <= 2 * n) {
        int row_blocks = rows / b.rows;
        if (row_blocks < n * n) {
            b.rows = std::max(1, rows / (n * n));
            row_blocks = rows / b.rows;
        }
        int const spare = n * n - std::max(1, row_blocks) * std::max(1, column_blocks);
        if (spare > 0) b.columns = std::max(1, columns / spare);
    }
    return b;
}

void Recognizer::split_into_jobs(block_sizes_t sizes, Fixed_Queue_Job_Runner<Recognition_Job>* runner,
                                 job_context_t& context) {
    int const rows = context.row_templates.count();
    int const columns = context.column_templates.count();
    for (int row_start = 0; row_start < rows; row_start += sizes.rows)
        for (int column_start = 0; column_start < columns; column_start += sizes.columns) {
            int const row_end = std::min(rows - 1, row_start + sizes.rows - 1);
            int const column_end = std::min(columns - 1, column_start + sizes.columns - 1);
            // A block has cells above the diagonal only if its last column lies beyond its first
            // row. Starting at row 10, columns 5 to 10 are skipped, while columns 5 to 11 are kept
            // for the cell 10, 11.
            if (context.upper_triangle_only && row_start >= column_end) continue;
            Recognition_Job const job{&context, column_start, row_start, column_end - column_start + 1,
                                      row_end - row_start + 1};
            if (runner)
                runner->add_job(job);
            else
                job.run();
        }
    // Jobs point to a context on run_jobs's stack, and the deferred blocks are read next, so the
    // jobs must be over before this returns.
    if (runner) runner->finish();
}

namespace {

// Folds the block's cells into the pass's matrices: those whose row face is not above their column face
// when lower is false, the others when it is true. Returns whether any cell of the other kind was left.
bool fold(Recognizer::job_context_t& c, Float_Matrix const& block, bool split, bool lower) {
    Byte_Matrix& counts = *c.comparison_counts;
    bool left = false;
    for (int r = block.y_start(); r <= block.y_end(); ++r) {
        int const first = c.upper_triangle_only ? std::max(block.x_start(), r + 1) : block.x_start();
        for (int col = first; col <= block.x_end(); ++col) {
            // Block coordinates count only the templates that were kept; the position lists turn
            // them back into face numbers.
            int row_face = c.row_positions[r];
            int column_face = c.column_positions[col];
            if (c.transposed) std::swap(row_face, column_face);
            if (split && (row_face > column_face) != lower) {
                left = true;
                continue;
            }
            int const n = counts(row_face, column_face);
            counts(row_face, column_face) = static_cast<unsigned char>(n + 1);
            float const value = block(r, col);
            // The first score replaces whatever the matrix held, and later ones update a running
            // mean: after two scores with mean 3, a 6 gives (2 * 3 + 6) / 3 = 4.
            if (n == 0)
                c.score_matrix->set_value(row_face, column_face, value);
            else
                c.score_matrix->set_value(
                    row_face, column_face,
                    (float(n) * c.score_matrix->get_value(row_face, column_face) + value) / float(n + 1));
            // A symmetric matrix keeps one value for both orders of a pair, so the mirrored count
            // moves too; otherwise a later score for the mirrored cell would overwrite the mean
            // instead of joining it.
            if (c.score_matrix_symmetric)
                counts(column_face, row_face) = static_cast<unsigned char>(counts(column_face, row_face) + 1);
        }
    }
    return left;
}

// Only a full grid over a symmetric matrix brings two scores to one stored value in a single pass,
// as for 2, 5 and 5, 2. Folding those with the row face above the column face's number later fixes
// which comes first, whatever order the workers finish in.
bool split_pass(Recognizer::job_context_t const& c) {
    return c.score_matrix_symmetric && !c.upper_triangle_only;
}

} // namespace

void Recognition_Job::run(int) const {
    if (!context || row_count < 1 || column_count < 1) return;
    Recognizer::job_context_t& c = *context;
    Float_Matrix block(Rect_Generic<int>{column_start, row_start, column_count, row_count});
    c.model->compare_templates(c.row_templates.to_array(), c.column_templates.to_array(), block,
                               c.upper_triangle_only, c.early_exit);
    // Taken after the comparison, so workers block each other only while folding. It guards the
    // counts, the score matrix and the deferred list.
    std::lock_guard<std::mutex> const lock(c.mutex);
    if (fold(c, block, split_pass(c), false)) c.deferred.push_back(block);
}

void Recognizer::run_jobs(Recognition_Model const& model, Array_List<Recognition_Template> const& query_side,
                          Array_List<Recognition_Template> const& target_side, Matrix_Interface& scores,
                          Byte_Matrix& counts, bool upper_triangle_only, bool early_exit,
                          bool transposed) const {
    job_context_t context;
    Array_List<Recognition_Template> query_kept, target_kept;
    Array_List<int> query_positions, target_positions;
    // The kept templates and their positions grow together. If face 1 of four is dropped, the
    // positions are 0, 2, 3 and kept row 1 means face 2.
    for (int i = 0; i < query_side.count(); ++i)
        if (fits(model, query_side[i])) {
            query_kept.append(query_side[i]);
            query_positions.append(i);
        }
    for (int i = 0; i < target_side.count(); ++i)
        if (fits(model, target_side[i])) {
            target_kept.append(target_side[i]);
            target_positions.append(i);
        }
    context.model = &model;
    // Rows feed the model's first face and columns its second. When the target side holds the
    // ARG_1 templates, the sides are swapped here and fold swaps the face numbers back.
    context.row_templates = transposed ? target_kept : query_kept;
    context.row_positions = transposed ? target_positions : query_positions;
    context.column_templates = transposed ? query_kept : target_kept;
    context.column_positions = transposed ? query_positions : target_positions;
    context.comparison_counts = &counts;
    context.score_matrix = &scores;
    auto const* sparse = dynamic_cast<Sparse_Matrix const*>(&scores);
    context.score_matrix_symmetric = sparse && sparse->is_symmetric();
    context.upper_triangle_only = upper_triangle_only;
    context.early_exit = early_exit;
    context.transposed = transposed;
    int const workers = worker_count();
    block_sizes_t const sizes =
        block_sizes(workers, context.row_templates.count(), context.column_templates.count());
    if (worker_pool) {
        // The runner is finished on every path: split_into_jobs finishes it, and its destructor waits for
        // the workers should adding a job throw.
        Fixed_Queue_Job_Runner<Recognition_Job> runner(worker_pool, 1024 * workers);
        split_into_jobs(sizes, &runner, context);
    } else {
        split_into_jobs(sizes, nullptr, context);
    }
    // Blocks were deferred in the order the workers finished. Float averaging depends on order, so
    // sorting by row and then column makes the result repeatable.
    std::sort(context.deferred.begin(), context.deferred.end(),
              [](Float_Matrix const& a, Float_Matrix const& b) {
                  return a.y_start() != b.y_start() ? a.y_start() < b.y_start() : a.x_start() < b.x_start();
              });
    // No lock is needed, as the jobs are over and this thread alone uses the context.
    for (Float_Matrix const& block : context.deferred)
        fold(context, block, true, true);
}

void Recognizer::compute_similarity_scores(Array<face_templates_t> const& query,
                                           Array<face_templates_t> const& target, Matrix_Interface& scores,
                                           bool is_self, bool early_exit) const {
    std::pair<int, int> const rows = scores.get_y_range();
    std::pair<int, int> const columns = scores.get_x_range();
    // The counts cover the same coordinates as the scores, so both can be indexed by face number;
    // they persist across models and reflections, which makes the mean run over all passes.
    Byte_Matrix counts(Rect_Generic<int>{columns.first, rows.first, columns.second - columns.first + 1,
                                         rows.second - rows.first + 1});
    for (int r = counts.y_start(); r <= counts.y_end(); ++r)
        for (int c = counts.x_start(); c <= counts.x_end(); ++c)
            counts(r, c) = 0;
    for (Recognition_Model const* model : model_group.models)
        for (bool reflected : {false, true}) {
            // Swapping the faces does not matter to a symmetric model, so one pass is enough, and
            // a self comparison needs only the cells above the diagonal.
            if (model->symmetric) {
                run_jobs(*model, collect_templates(query, model->name, reflected, ARG_EITHER),
                         collect_templates(target, model->name, reflected, ARG_EITHER), scores, counts,
                         is_self, early_exit, false);
                continue;
            }
            // The full grid is scored even for a self comparison, because a face as ARG_1 against
            // another as ARG_2 differs from the reverse.
            run_jobs(*model, collect_templates(query, model->name, reflected, ARG_1),
                     collect_templates(target, model->name, reflected, ARG_2), scores, counts, false,
                     early_exit, false);
            // For a self comparison this pass would repeat the pairs above with the roles
            // exchanged, so it runs only for two different sets.
            if (!is_self)
                run_jobs(*model, collect_templates(query, model->name, reflected, ARG_2),
                         collect_templates(target, model->name, reflected, ARG_1), scores, counts, false,
                         early_exit, true);
        }
    // Capping waits until all scores are averaged, so a high single score enters the mean in full.
    for (int r = rows.first; r <= rows.second; ++r)
        for (int c = columns.first; c <= columns.second; ++c)
            if (scores.get_value(r, c) > score_cap) scores.set_value(r, c, score_cap);
    // Written last, so the diagonal holds self_score whatever was computed there, and the cap does
    // not apply to it.
    if (is_self)
        for (int r = rows.first; r <= rows.second; ++r)
            scores.set_value(r, r, self_score);
}
