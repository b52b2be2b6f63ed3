#pragma once

// A gallery's clustering result and the answer at one aggressiveness, apart from the gallery: the levels of
// the last clustering (positions in the subject list as it stood then) and whether they still match the
// subjects.
//
// - Aggressiveness 0 gives every subject alone, in subject-list order, and neither computes nor marks.
// - Aggressiveness a >= 1 answers from level a-1, computing the levels first when they are not current, or
//   when the stored levels cannot answer (no level a-1, or a position at or beyond the subject count: only
//   from a malformed dictionary). A failed computation leaves the stored levels and the mark as they were.

#include <functional>

#include "core/clustering/clusterer.hpp"
#include "core/types/array.hpp"

class subject_clusters {
  public:
    using levels_t = Array<Clusterer::log_level_t>;
    // Clusters the subjects of the list (positions 0 .. n-1), one partition per level.
    using compute_fn = std::function<levels_t(Array<int> const& subject_ids)>;

    // Clusters of subject ids at aggressiveness a (0 to 10).
    Array<Array<int>> cluster(Array<int> const& subject_ids, int aggressiveness, compute_fn const& compute);

    void mark_stale() { current_ = false; }
    bool current() const { return current_; }
    levels_t const& levels() const { return levels_; }
    // A stored result, as read back with its gallery.
    void restore(levels_t levels, bool current) {
        levels_ = levels;
        current_ = current;
    }

  private:
    bool can_answer(int aggressiveness, int subject_count) const;

    levels_t levels_;
    bool current_ = false;
};
