/*
 * Picks for each subject of a gallery the face most similar to that subject's other faces. One
 * self-similarity matrix of the gallery serves all subjects, and a callback hands its scores to
 * the selection, which works on positions and knows nothing of face ids. The result runs parallel
 * to the subject list.
 */
#include "clustering_core.hpp"

#include "vmk/errors.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <vector>

namespace vmk {

namespace {

constexpr float ignored_below = -2.0f;
constexpr float shift = 2.0f;

} // namespace

namespace detail {

// Returns a position below m, except that m = 0 also yields 0, so callers must rule out an empty
// set. One face, two faces or no usable score all give position 0.
std::uint32_t representative_position(std::uint32_t m, pair_score_fn const& score) {
    std::vector<float> sum(m, 0.0f);
    float best = 0;
    std::uint32_t best_index = 0;
    if (m > 2)
        APPLOG(applog::log_level::debug) << "vmk::get_representative_face_for_subjects " << m << " faces";
    for (std::uint32_t a = 0; a < m; ++a)
        for (std::uint32_t b = a + 1; b < m; ++b) {
            float s = 0;
            vmk_error_type const code = score(a, b, s);
            if (code != 0) {
                APPLOG(applog::log_level::error) << "vmk_get_face_similarity_score: error " << code;
                // A failed pair adds to neither face, and the search goes on with the remaining
                // pairs.
                continue;
            }
            if (s < ignored_below) continue;
            // The shift makes every added term at least 0, so sums never shrink and the running
            // best cannot go stale.
            float const t = s + shift;
            sum[a] += t;
            sum[b] += t;
            // The strict comparison leaves a tie with the face that reached the sum first. Scores
            // 1 for (0, 1), -1 for (0, 2) and 2 for (1, 2) give sums 4, 7 and 5, so position 1
            // wins.
            if (sum[a] > best) {
                best = sum[a];
                best_index = a;
            }
            if (sum[b] > best) {
                best = sum[b];
                best_index = b;
            }
        }
    if (m > 2)
        APPLOG(applog::log_level::debug) << "vmk::get_representative_face_for_subjects "
                                         << "best " << best_index << " " << static_cast<double>(best);
    return best_index;
}

} // namespace detail

boost::shared_ptr<vmk_id_list_type> get_representative_face_for_subjects(context_type const& context,
                                                                         gallery_ptr const& gallery) {
    boost::shared_ptr<vmk_id_list_type> const subjects = get_subject_id_list(context, gallery);
    boost::shared_ptr<vmk_id_list_type> result = create_id_list(subjects->length);
    similarity_matrix_ptr const matrix = get_self_similarity_matrix_reference(context, gallery);
    for (int32_t s = 0; s < subjects->length; ++s) {
        boost::shared_ptr<vmk_id_list_type> const face_list =
            get_face_id_list_for_subject(context, gallery, subjects->ids[s]);
        // An empty list would make ids[best] below read past its end.
        APPLOG_ASSERT(face_list->length > 0);
        int32_t const* const ids = face_list->ids;
        std::uint32_t const best = detail::representative_position(
            static_cast<std::uint32_t>(face_list->length),
            [&](std::uint32_t a, std::uint32_t b, float& score) {
                return vmk_get_face_similarity_score(context.get(), matrix.get(), ids[a], ids[b], &score);
            });
        result->ids[s] = ids[best];
    }
    return result;
}

} // namespace vmk
