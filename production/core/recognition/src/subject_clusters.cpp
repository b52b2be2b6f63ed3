/*
 * Answers a clustering query by translating stored positions into ids of the subject list passed
 * in. The stored levels are reused until marked stale or unable to answer, so whoever changes the
 * subject list must mark them stale.
 */
#include "core/recognition/src/subject_clusters.hpp"

bool subject_clusters::can_answer(int aggressiveness, int subject_count) const {
    // Aggressiveness 1 reads levels_[0], so with three stored levels 3 is answerable and 4 is not.
    if (aggressiveness < 1 || aggressiveness > levels_.size()) return false;
    for (Clusterer::cluster_t const& c : levels_[aggressiveness - 1])
        for (int position : c)
            if (position < 0 || position >= subject_count) return false;
    return true;
}

Array<Array<int>> subject_clusters::cluster(Array<int> const& subject_ids, int aggressiveness,
                                            compute_fn const& compute) {
    if (aggressiveness == 0) {
        Array<Array<int>> alone(subject_ids.size());
        for (int k = 0; k < subject_ids.size(); ++k) {
            alone[k] = Array<int>(1);
            alone[k][0] = subject_ids[k];
        }
        return alone;
    }
    if (!current_ || !can_answer(aggressiveness, subject_ids.size())) {
        // The new levels wait in a local until compute has returned; if it throws, levels_ and
        // current_ still belong together.
        levels_t fresh = compute(subject_ids);
        levels_ = fresh;
        current_ = true;
    }
    // A level the clusterer did not make (fewer levels than asked) gives every subject alone.
    if (!can_answer(aggressiveness, subject_ids.size())) return cluster(subject_ids, 0, compute);
    Clusterer::log_level_t const& level = levels_[aggressiveness - 1];
    Array<Array<int>> result(level.size());
    for (int c = 0; c < level.size(); ++c) {
        result[c] = Array<int>(level[c].count());
        for (int k = 0; k < level[c].count(); ++k)
            result[c][k] = subject_ids[level[c][k]];
    }
    return result;
}
