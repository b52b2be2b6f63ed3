#pragma once

// The incremental part of a similarity matrix's update, apart from its galleries: a new score matrix
// for the galleries' present faces, the scores of surviving faces copied into it, and the blocks of new
// faces that still need the recognizer.
//
// Faces are known by internal ids, which rise along each gallery's face list and are never given twice,
// so the surviving faces keep their relative order and fill the first rows and columns of the new matrix.

#include <optional>
#include <vector>

#include "core/types/array.hpp"
#include "core/types/sparse_matrix.hpp"

namespace matrix_update {

constexpr float default_score = -1.5f;
constexpr float ignore_start = -1.5001f;
constexpr float ignore_end = -1.4999f;
constexpr float self_score = 30.0f;

// One side of the currency test: the ids stored at the last update still describe a gallery of
// face_count faces whose last face has last_internal_id (ignored for an empty gallery). Galleries append
// faces with fresh ids, so an addition changes the last id and a removal the count.
bool side_current(Array<int> const& stored_ids, int face_count, int last_internal_id);

// The whole test: both sides current, and transitive data present when transitive matching is on.
bool is_current(bool query_side, bool target_side, bool use_trans_matching, bool has_trans_data);

// Rows 0 .. query_count-1, columns 0 .. target_count-1, symmetric exactly for a self matrix, ignore range
// -1.5001 .. -1.4999, default -1.5.
Sparse_Matrix new_score_matrix(int query_count, int target_count, bool is_self);

// The child adjustment: a pair in which either face looks like a child (its child value lies above
// child_threshold; a face without a value counts as the lowest float) loses child_penalty, and only an
// adjusted score above child_threshold is kept, so that no score at or below it is stored.
constexpr float child_threshold = -1.5f;
constexpr float child_penalty = 1.5f;
std::optional<float> child_adjusted(float raw, float child_value_a, float child_value_b);

struct survivors_t {
    int rows = 0;
    int columns = 0; // 0 when no row survives
};

// Copies old (rows and columns named by old_rows and old_columns) into fresh at the positions of the
// same ids in rows and columns; the ids that left are skipped.
survivors_t copy_surviving(Sparse_Matrix const& old, Array<int> const& old_rows,
                           Array<int> const& old_columns, Array<int> const& rows, Array<int> const& columns,
                           Sparse_Matrix& fresh);

struct block_t {
    int first_row, last_row, first_column, last_column;
    bool symmetric;
    bool operator==(block_t const&) const = default;
};

// The blocks that cover every cell of a new face: in a query-target matrix new rows against all columns
// and surviving rows against new columns; in a self matrix the surviving faces against the new ones and
// the new ones against each other (symmetric).
std::vector<block_t> missing_blocks(bool is_self, int query_count, int target_count, survivors_t survivors);

constexpr float trans_cap = 20.0f;
constexpr float no_comparable_score = -31.0f;

// What transitive matching reads of a matrix's faces. Positions are combined: query faces 0 .. Q-1, then
// target faces shifted by Q (a self matrix has only query positions).
class trans_faces {
  public:
    virtual ~trans_faces() = default;
    virtual bool is_self() const = 0;
    virtual int query_count() const = 0;
    // Two faces of one gallery and one subject: their pair does not count.
    virtual bool same_subject(int a, int b) const = 0;
    // The value of a pair of combined positions for the cluster mean (30.0, a stored value, or -31.0).
    virtual float cluster_pair_value(int a, int b) const = 0;
    // The plain score of (row, column): 30.0 on a self matrix's diagonal, the stored value of a comparable
    // pair, else -31.0.
    virtual float pair_score(int row, int column) const = 0;
};

// The mean of the cluster's cross-subject pair values that are not -31.0 (ordered pairs, member order), or
// 0.0 when there is none.
float cluster_mean_score(trans_faces const& faces, std::vector<int> const& members);

// The transitive matrix: scores copied, then every cross-subject pair of a cluster (query row against
// target column in a query-target matrix) with a plain score other than -31.0 raised or lowered by twice the
// cluster's mean, capped at 20.0.
Sparse_Matrix trans_scores(Sparse_Matrix const& scores, trans_faces const& faces,
                           std::vector<std::vector<int>> const& clusters);

} // namespace matrix_update
