#pragma once

// The recognizer: scores every query face against every target face through the models of one recognizer
// type. Each pass compares one model's templates of one reflection and one argument direction; a pass is
// cut into rectangular blocks, each a Recognition_Job run on the recognizer's worker pool (or on the
// calling thread without one), and every template score of a face pair is folded into the caller's score
// matrix as a running mean. Afterwards scores are capped at 20.0 and a self matrix's diagonal is 30.0.
//
// A face is given by its template list (the list a face record holds). Templates are outside input
// (dictionaries, flat data, the engine's database): one whose precode count differs from the model's stage
// count, or whose stage precode is shorter than the stage's features read, counts as missing, so the
// comparison never reads past a template.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/matrix_interface.hpp"

class Object;
class Worker_Pool;
struct Recognition_Job;
template <class T> class Fixed_Queue_Job_Runner;

class Recognizer {
  public:
    using face_templates_t = Array_List<Recognition_Template>;

    // One comparison pass, shared by its jobs.
    struct job_context_t {
        std::mutex mutex; // guards the score and count matrices
        Recognition_Model const* model = nullptr;
        Array_List<Recognition_Template> row_templates;    // the model's ARG_1 (or ARG_EITHER) side
        Array_List<Recognition_Template> column_templates; // its ARG_2 (or ARG_EITHER) side
        Array_List<int> row_positions;                     // the face of each row template
        Array_List<int> column_positions;
        Byte_Matrix* comparison_counts = nullptr; // per score cell, the template scores folded in so far
        Matrix_Interface* score_matrix = nullptr;
        bool score_matrix_symmetric = false;
        bool upper_triangle_only = false;
        bool early_exit = false;
        bool transposed = false; // rows are target faces, columns query faces
        // Blocks holding cells whose row face lies below their column face, kept for a second round when
        // two cells of one pass share a symmetric matrix's storage (see run_jobs).
        std::vector<Float_Matrix> deferred;
    };

    struct block_sizes_t {
        int rows = 0;
        int columns = 0;
    };

    // With a thread count of 2 or more the recognizer has a pool of its own; otherwise jobs run on the
    // calling thread.
    Recognizer(Recognition_Model_Group group, int thread_count, bool child_adjustment);

    // The score matrix's rows are the query faces and its columns the target faces; is_self says both are
    // the same faces and the matrix symmetric. Cells no template pair reaches keep their values.
    void compute_similarity_scores(Array<face_templates_t> const& query,
                                   Array<face_templates_t> const& target, Matrix_Interface& scores,
                                   bool is_self, bool early_exit) const;

    // The same over face records: each face stands for the template list it holds.
    void compute_similarity_scores(Array<Object const*> const& query, Array<Object const*> const& target,
                                   Matrix_Interface& scores, bool is_self, bool early_exit) const;

    // Per face its first template of the model name, reflection and argument; an empty template where it
    // has none.
    static Array_List<Recognition_Template> collect_templates(Array<face_templates_t> const& faces,
                                                              std::string const& model, bool is_reflected,
                                                              Template_Argument argument);
    static Array_List<Recognition_Template> collect_templates(Array<Object const*> const& faces,
                                                              std::string const& model, bool is_reflected,
                                                              Template_Argument argument);
    // The template lists of face records, sharing their storage.
    static Array<face_templates_t> templates_of(Array<Object const*> const& faces);

    // One pass: the templates that fit the model take rows and columns, positions kept. When the score
    // matrix is symmetric and the pass is not limited to the upper triangle, cells (i, j) and (j, i) fold
    // into one stored value; the pass then folds every cell whose row face is not above its column face
    // first and the others afterwards in block order, so that the running means come out the same
    // whatever order the worker threads finish their blocks in.
    void run_jobs(Recognition_Model const& model, Array_List<Recognition_Template> const& query_side,
                  Array_List<Recognition_Template> const& target_side, Matrix_Interface& scores,
                  Byte_Matrix& counts, bool upper_triangle_only, bool early_exit, bool transposed) const;

    // Rows and columns of a block for a pass of rows x columns templates on workers threads (1 without a
    // pool): 1000 x 1000, cut finer for small lists so that about workers x workers blocks result.
    static block_sizes_t block_sizes(int workers, int rows, int columns);

    // Tiles the pass row-major; with a runner the jobs go to the pool and the runner is finished (a job's
    // error is raised here), without one they run at once.
    static void split_into_jobs(block_sizes_t sizes, Fixed_Queue_Job_Runner<Recognition_Job>* runner,
                                job_context_t& context);

    // Whether a template can be compared by the model without reading past its precodes.
    static bool fits(Recognition_Model const& model, Recognition_Template const& t);

    int worker_count() const;
    Recognition_Template_Type type() const { return model_group.type; }

    boost::shared_ptr<Worker_Pool> worker_pool; // null without threads
    Recognition_Model_Group model_group;
    bool child_adjustment = false;
};

// One block of one pass. An empty job has both starts 0 and both counts -1.
struct Recognition_Job {
    Recognizer::job_context_t* context = nullptr;
    std::int32_t column_start = 0;
    std::int32_t row_start = 0;
    std::int32_t column_count = -1;
    std::int32_t row_count = -1;

    // Scores the block without a lock, then folds it into the pass's matrices under the pass's mutex.
    void run(int worker_index = 0) const;
};

// The process-wide block sizes of large lists.
inline constexpr int default_block_rows = 1000;
inline constexpr int default_block_columns = 1000;
// Score values that the recognizer writes.
inline constexpr float score_cap = 20.0f;
inline constexpr float self_score = 30.0f;
