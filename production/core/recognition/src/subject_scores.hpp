#pragma once

// The rules that turn face scores into subject answers, apart from the galleries they read: the mean of
// a subject pair's best face pairs, the ranked list of candidate subjects, and the best-match choice over
// a cluster-by-target-subject matrix. The similarity matrix feeds them the values it reads.

#include <functional>
#include <iosfwd>
#include <utility>
#include <vector>

#include "core/types/array.hpp"
#include "core/types/sparse_matrix.hpp"

namespace subject_scores {

// Scores with a meaning of their own.
constexpr float self_score = 30.0f;
constexpr float no_match_score = -30.0f;
constexpr float no_comparable_score = -31.0f;
constexpr float lowest_float = -3.4028235e38f;

// The mean of the best floor(sqrt(v)) of the v valid pair values given to add, holding at most
// floor(sqrt(query faces x target faces)) of them: 5, 4, 1 scores 5.0; 5, 4, 1, 0 scores 4.5.
class best_pairs {
  public:
    best_pairs(int query_count, int target_count);
    void add(float value);
    // -31.0 when no value was added.
    float mean() const;
    int count() const { return count_; }

  private:
    int keep_;
    int count_ = 0;
    std::vector<float> held_; // descending; equal values in arrival order
};

// The ranked list of candidate subjects: subject ids and scores in descending score order, ties in
// candidate order, at most max_count entries, never a -31.0 candidate, stopping before the first score
// below min_score. max_count below 1 gives two empty lists.
void rank(Array<int> const& ids, Array<float> const& scores, int max_count, float min_score,
          Array<int>& out_ids, Array<float>& out_scores);

// Each row's best target subject from a working matrix of rows (clusters) by columns (target subjects, ids
// in target_ids): without one_to_one each row's first maximum; with it the maximal assignment, where a row
// left without a real column gets (-1, -30.0). Any score of exactly -31.0 is reported as (-1, -30.0).
void best_matches(Sparse_Matrix const& working, Array<int> const& target_ids, bool one_to_one,
                  Array<int>& out_ids, Array<float>& out_scores);

// What representative selection reads of a subject's faces (positions 0 .. count-1 of its face list).
class face_pairs {
  public:
    virtual ~face_pairs() = default;
    virtual int count() const = 0;
    // The pair value of two different faces; false when the pair has none (not comparable, or -31.0).
    virtual bool pair_value(int a, int b, float& value) const = 0;
    virtual bool has_templates(int face) const = 0;
    virtual float quality(int face) const = 0;
};

// Up to k representatives of the faces, as positions in the order chosen: all of them when k is at least
// their count; otherwise the face with the highest mean to the others, then repeatedly the face least like
// those chosen, then by quality the faces with templates, then those without. k below 1 chooses none.
std::vector<int> select_representatives(face_pairs const& faces, int k);

// The pair value of two face positions (30.0 for a face with itself in a self matrix); false when the pair
// has none.
using pair_value_fn = std::function<bool(int a, int b, float& value)>;

// The mean of the pair values of all pairs (a in a_positions, b in b_positions) that have one; -31.0 when
// a_positions is empty or no pair has a value.
float mean_score(std::vector<int> const& a_positions, std::vector<int> const& b_positions,
                 pair_value_fn const& value);

// The subject matrix of a self matrix: one row and column per subject (its face positions given), 30.0 on
// the diagonal, the mean score of two subjects elsewhere, and -30.0 for the marked pairs of subject indexes,
// which the clusterer never links. Ignore range and default are the score matrix's.
Sparse_Matrix subject_matrix(std::vector<std::vector<int>> const& subject_positions,
                             pair_value_fn const& value, std::vector<std::pair<int, int>> const& marked,
                             float ignore_start, float ignore_end, float default_value);

// The diagnostic table of a score matrix: a header of column face ids, then per row its face id and each
// cell as a fixed two-decimal score, or "  N/A  " where shown(row, column) is false.
void print_score_table(std::ostream& os, Sparse_Matrix const& scores, Array<int> const& row_ids,
                       Array<int> const& column_ids, std::function<bool(int row, int column)> const& shown);

} // namespace subject_scores
