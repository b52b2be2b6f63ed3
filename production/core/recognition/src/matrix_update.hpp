#pragma once

// The incremental part of a similarity matrix's update, apart from its galleries: a new score matrix
// for the galleries' present faces, the scores of surviving faces copied into it, and the blocks of new
// faces that still need the recognizer.
//
// Faces are known by internal ids, which rise along each gallery's face list and are never given twice,
// so the surviving faces keep their relative order and fill the first rows and columns of the new matrix.

#include <vector>

#include "core/types/array.hpp"
#include "core/types/sparse_matrix.hpp"

namespace matrix_update {

constexpr float default_score = -1.5f;
constexpr float ignore_start = -1.5001f;
constexpr float ignore_end = -1.4999f;
constexpr float self_score = 30.0f;

// Rows 0 .. query_count-1, columns 0 .. target_count-1, symmetric exactly for a self matrix, ignore range
// -1.5001 .. -1.4999, default -1.5.
Sparse_Matrix new_score_matrix(int query_count, int target_count, bool is_self);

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

} // namespace matrix_update
