/*
 * Condenses face pair scores into subject scores and makes choices from them: ranked candidates, a
 * best target per row and representative faces. Scores or a callback that supplies pair values
 * come in, and plain arrays, position lists or a matrix go out. The value -31.0 means that nothing
 * could be compared; it is kept out of the means and the ranking, and best_matches turns it into
 * an answer of no match. Except for best_pairs, which collects values between calls, the functions
 * keep no state.
 */
#include "core/recognition/src/subject_scores.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "core/types/assignment_solver.hpp"

namespace subject_scores {

// Rounds the square root of the number of face pairs down: 2 query faces and 5 target faces give
// sqrt(10) = 3.16, so 3 values are held. With no faces on one side nothing is held.
best_pairs::best_pairs(int query_count, int target_count)
    : keep_(int(std::floor(std::sqrt(double(query_count) * double(target_count))))) {}

void best_pairs::add(float value) {
    ++count_;
    // Before the first held value smaller than it, after any equal ones.
    auto const place = std::find_if(held_.begin(), held_.end(), [&](float held) { return held < value; });
    if (place != held_.end()) {
        // The position is kept as an index because pop_back invalidates place when it refers to
        // the last held value. Dropping the smallest value first keeps the list at keep_ entries:
        // with 3 held, adding 6 to 9, 5, 4 gives 9, 6, 5.
        auto const index = place - held_.begin();
        if (int(held_.size()) == keep_) held_.pop_back();
        held_.insert(held_.begin() + index, value);
    } else if (int(held_.size()) < keep_) {
        held_.push_back(value);
    }
}

float best_pairs::mean() const {
    // count_ includes values that were not held. While no more values are added than there are
    // face pairs, its root cannot exceed keep_, so the values needed for the mean are still in
    // held_. The min covers a caller that adds more.
    int const l = std::min(int(std::floor(std::sqrt(double(count_)))), int(held_.size()));
    if (l == 0) return no_comparable_score;
    float sum = 0.0f;
    for (int k = 0; k < l; ++k)
        sum += held_[k];
    return sum / float(l);
}

namespace {

template <class T> Array<T> to_array(std::vector<T> const& values) {
    Array<T> result(int(values.size()));
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

} // namespace

// Selects by repeated maximum search on a copy of the scores, which costs one pass over the
// candidates per result and keeps ids and scores paired by index without sorting.
void rank(Array<int> const& ids, Array<float> const& scores, int max_count, float min_score,
          Array<int>& out_ids, Array<float>& out_scores) {
    std::vector<int> result_ids;
    std::vector<float> result_scores;
    if (max_count >= 1) {
        std::vector<float> candidates(scores.begin(), scores.end());
        int const valid = int(std::count_if(candidates.begin(), candidates.end(),
                                            [](float s) { return s != no_comparable_score; }));
        // Counting the comparable candidates first bounds the loop, so it ends even when max_count
        // is larger than the list.
        int const n = std::min(max_count, valid);
        while (int(result_ids.size()) < n) {
            // The first of the highest scores.
            int best = 0;
            for (int k = 1; k < int(candidates.size()); ++k)
                if (candidates[k] > candidates[best]) best = k;
            float const score = candidates[best];
            // The maximum only falls from one pass to the next, so once it is below min_score no
            // later candidate can qualify. A score equal to min_score is still accepted.
            if (min_score > score) break;
            // Matters when min_score lies below -31.0: with scores -31.0 and -40.0 and a minimum
            // of -50.0, the first pass finds -31.0 and discards it, and the second takes -40.0.
            if (score != no_comparable_score) {
                result_ids.push_back(ids[best]);
                result_scores.push_back(score);
            }
            // Takes the candidate out of the following passes; without this the same one would be
            // found again.
            candidates[best] = lowest_float;
        }
    }
    out_ids = to_array(result_ids);
    out_scores = to_array(result_scores);
}

void best_matches(Sparse_Matrix const& working, Array<int> const& target_ids, bool one_to_one,
                  Array<int>& out_ids, Array<float>& out_scores) {
    // The row count comes from the matrix but the column count from target_ids, and both are
    // indexed from 0, so the matrix must have a column for each target id.
    int const rows = working.get_y_range().second - working.get_y_range().first + 1;
    int const columns = target_ids.size();
    Array<int> ids(rows);
    Array<float> scores(rows);
    // Without targets there is no column 0 to start the maximum search from, so each row is
    // answered as unmatched.
    if (columns == 0) {
        ids.fill(-1);
        scores.fill(no_match_score);
    } else if (!one_to_one) {
        for (int i = 0; i < rows; ++i) {
            int best = 0;
            float best_value = working.get_value(i, 0);
            for (int j = 1; j < columns; ++j) {
                float const v = working.get_value(i, j);
                if (v > best_value) {
                    best = j;
                    best_value = v;
                }
            }
            ids[i] = target_ids[best];
            scores[i] = best_value;
        }
    } else {
        Array<int> row_assignment(rows);
        Array<int> column_assignment(columns);
        Assignment_Solver::solve(working, row_assignment, column_assignment, true);
        for (int i = 0; i < rows; ++i) {
            int const column = row_assignment[i];
            // A row can come back without a usable column, for example when there are more rows
            // than targets, so the index is checked before it is used on target_ids.
            if (column >= 0 && column < columns) {
                ids[i] = target_ids[column];
                scores[i] = working.get_value(i, column);
            } else {
                ids[i] = -1;
                scores[i] = no_match_score;
            }
        }
    }
    // Runs after all three branches, since both the row maximum and the assignment can end on a
    // pair that was not comparable.
    for (int i = 0; i < rows; ++i)
        if (scores[i] == no_comparable_score) {
            ids[i] = -1;
            scores[i] = no_match_score;
        }
    out_ids = ids;
    out_scores = scores;
}

namespace {

constexpr float highest_float = 3.4028235e38f;

// The mean of face f's pair values with the faces of others (f itself skipped); false when none.
bool mean_with(face_pairs const& faces, int f, std::vector<int> const& others, float& mean) {
    float sum = 0.0f;
    int count = 0;
    for (int o : others) {
        float v;
        if (o == f || !faces.pair_value(f, o, v)) continue;
        sum += v;
        ++count;
    }
    if (count == 0) return false;
    mean = sum / float(count);
    return true;
}

// Compares each face with the whole list, so the cost grows with the square of the face count. The
// lowest position wins a tie, and -1 means that no face has a pair value.
int find_first_representative(face_pairs const& faces) {
    std::vector<int> all(faces.count());
    for (int f = 0; f < faces.count(); ++f)
        all[f] = f;
    int best = -1;
    float best_mean = lowest_float;
    for (int f = 0; f < faces.count(); ++f) {
        float mean;
        if (mean_with(faces, f, all, mean) && mean > best_mean) {
            best = f;
            best_mean = mean;
        }
    }
    return best;
}

// Picks the face with the lowest mean to the chosen ones, which spreads the representatives out. A
// face with no pair value to a chosen face is passed over here and is left to the choice by
// quality.
int find_next_representative(face_pairs const& faces, std::vector<int> const& chosen,
                             std::vector<bool> const& taken) {
    int best = -1;
    float best_mean = highest_float;
    for (int f = 0; f < faces.count(); ++f) {
        float mean;
        if (!taken[f] && mean_with(faces, f, chosen, mean) && mean < best_mean) {
            best = f;
            best_mean = mean;
        }
    }
    return best;
}

// The first of equal qualities wins. The result is -1 once no untaken face of the requested kind
// remains.
int find_best_quality_object(face_pairs const& faces, std::vector<bool> const& taken, bool with_templates) {
    int best = -1;
    float best_quality = lowest_float;
    for (int f = 0; f < faces.count(); ++f) {
        if (taken[f] || faces.has_templates(f) != with_templates) continue;
        float const q = faces.quality(f);
        if (q > best_quality) {
            best = f;
            best_quality = q;
        }
    }
    return best;
}

} // namespace

float mean_score(std::vector<int> const& a_positions, std::vector<int> const& b_positions,
                 pair_value_fn const& value) {
    float sum = 0.0f;
    int count = 0;
    for (int a : a_positions)
        for (int b : b_positions) {
            float v;
            // Pairs without a value are left out of the count as well as the sum: values 4.0, 2.0
            // and one missing give 3.0, not 2.0.
            if (!value(a, b, v) || v == no_comparable_score) continue;
            sum += v;
            ++count;
        }
    return count == 0 ? no_comparable_score : sum / float(count);
}

Sparse_Matrix subject_matrix(std::vector<std::vector<int>> const& subject_positions,
                             pair_value_fn const& value, std::vector<std::pair<int, int>> const& marked,
                             float ignore_start, float ignore_end, float default_value) {
    int const n = int(subject_positions.size());
    Sparse_Matrix m({0, n - 1}, {0, n - 1}, true, ignore_start, ignore_end, default_value);
    for (int i = 0; i < n; ++i) {
        m.set_value(i, i, self_score);
        // Only cells above the diagonal are computed, because the matrix is created symmetric.
        for (int j = i + 1; j < n; ++j)
            m.set_value(i, j, mean_score(subject_positions[i], subject_positions[j], value));
    }
    // Written after the means so that a marked pair overrides its computed score. A pair of a
    // subject with itself is skipped to keep the 30.0 on the diagonal.
    for (auto const& [i, j] : marked)
        if (i != j) m.set_value(i, j, no_match_score);
    return m;
}

void print_score_table(std::ostream& os, Sparse_Matrix const& scores, Array<int> const& row_ids,
                       Array<int> const& column_ids, std::function<bool(int row, int column)> const& shown) {
    // fixed, showpoint and the precision stay set on a stream, so the caller's settings are saved
    // here and put back at the end; setw lasts for one output only.
    std::ios_base::fmtflags const flags = os.flags();
    std::streamsize const precision = os.precision();
    os << " IDs ";
    for (int id : column_ids)
        os << " " << std::setw(4) << id << "  ";
    os << "\n";
    for (int r = 0; r < row_ids.size(); ++r) {
        os << std::setw(4) << row_ids[r] << " ";
        for (int c = 0; c < column_ids.size(); ++c) {
            // A score takes 6 characters and a space, as wide as the 7 characters of the N/A cell
            // and of a header column, so the columns line up for ids of up to 4 digits.
            if (shown(r, c))
                os << std::fixed << std::showpoint << std::setprecision(2) << std::setw(6)
                   << scores.get_value(r, c) << " ";
            else
                os << "  N/A  ";
        }
        os << "\n";
    }
    os.flags(flags);
    os.precision(precision);
}

std::vector<int> select_representatives(face_pairs const& faces, int k) {
    int const n = faces.count();
    std::vector<int> chosen;
    if (k < 1) return chosen;
    // With nothing to choose between, the positions are returned in list order and neither pair
    // values nor qualities are read.
    if (k >= n) {
        for (int f = 0; f < n; ++f)
            chosen.push_back(f);
        return chosen;
    }
    std::vector<bool> taken(n, false);
    auto choose = [&](int f) {
        chosen.push_back(f);
        taken[f] = true;
    };
    // When no pair has a value there is no first face, and the choice rests on quality alone.
    if (int const first = find_first_representative(faces); first >= 0) {
        choose(first);
        while (int(chosen.size()) < k) {
            int const next = find_next_representative(faces, chosen, taken);
            if (next < 0) break;
            choose(next);
        }
    }
    // Fills the places that the pair values left open. Running out of faces with templates ends
    // only the inner loop, so the second round goes on with those without.
    for (bool with_templates : {true, false})
        while (int(chosen.size()) < k) {
            int const next = find_best_quality_object(faces, taken, with_templates);
            if (next < 0) break;
            choose(next);
        }
    return chosen;
}

} // namespace subject_scores
