/*
 * Compares face templates through the vmk library and groups a person's faces into clusters. A
 * worker's context is set up for comparison alone, so the code works on stored templates that it
 * unflattens into galleries. create_person_record builds one small gallery per cluster of a
 * person, and compare_face_to_person later scores a single face against those galleries and keeps
 * the best corrected score. compare_face_to_face scores two single faces directly. Both
 * comparisons return an empty optional when the score is below its floor.
 */
#include "FaceRecognitionInternal.hpp"

#include "vmk/clustering.hpp"
#include "vmk/errors.hpp"
#include "vmk/score_correction.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <boost/thread/thread.hpp>

#include <vector>

namespace Logic {

namespace {

using applog::log_level;

constexpr float face_score_floor = 3.0f;
constexpr double raw_subject_score_floor = -1.4;
// Must stay above starting_best_score, or a person with no usable cluster would count as a match.
constexpr float corrected_score_floor = 0.0f;
constexpr float starting_best_score = -1.0f;
// Passed to the clustering, while face_score_floor filters face pairs; changing one leaves the
// other as it is.
constexpr float clustering_threshold = 3.0f;
constexpr unsigned faces_kept_per_cluster = 20;

// Only the face sets are compared to detect a change, so the galleries are left out.
std::set<std::set<Data::Lib::FaceId>>
keys_of(std::map<std::set<Data::Lib::FaceId>, vmk::gallery_ptr> const& m) {
    std::set<std::set<Data::Lib::FaceId>> keys;
    for (auto const& [key, gallery] : m)
        keys.insert(key);
    return keys;
}

} // namespace

FaceRecognition::internal::worker_state::worker_state() : job(1, "FACEREC") {}

// Keeps the low 32 bits, so 4294967297 becomes 1; ids that differ by a multiple of 2^32 give the
// same result.
std::int32_t FaceRecognition::internal::low_32(std::int64_t id) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
}

// Subtracts in unsigned arithmetic, which wraps instead of overflowing: 5 becomes 4294967291,
// which is -5 as a signed value.
std::int32_t FaceRecognition::internal::negated_low_32(std::int64_t id) {
    return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(id));
}

vmk::context_type FaceRecognition::internal::create_recognition_context() {
    APPLOG(log_level::info) << "FaceRecognition: vmk context";
    vmk_settings_type settings = vmk::get_default_settings();
    settings.detection_enabled = 0;
    settings.landmarks_enabled = 0;
    settings.tracking_enabled = 0;
    settings.extraction_enabled = 0;
    settings.comparison_enabled = 1;
    settings.recognizer = 0;
    settings.num_comparison_threads = 1;
    settings.automatic_extraction = 1;
    settings.automatic_thumbnail_extraction = 0; // no thumbnail comes with a template
    vmk::context_type context = vmk::initialize_context(settings);
    APPLOG(log_level::info) << "FaceRecognition: initialize vmk (done)";
    return context;
}

// Creates the context on first use and reuses it afterwards. If creation throws, the state stays
// empty and the next call tries again.
vmk::context_type FaceRecognition::internal::get_recognition_context(worker_state& state) {
    if (!state.context.get()) state.context.reset(new vmk::context_type(create_recognition_context()));
    return *state.context;
}

// clang-format off
// The assertions name their expressions as written, without blanks after the commas.
std::optional<float> FaceRecognition::internal::compare_face_to_face(face_record const& face_a,
                                                                  face_record const& face_b,
                                          vmk::context_type const& context) {
    // Only ids[0] of each gallery is read below, so each must hold exactly one face.
    APPLOG_ASSERT(vmk::get_num_faces(context,face_a.gal) == 1);
    APPLOG_ASSERT(vmk::get_num_faces(context,face_b.gal) == 1);
    // clang-format on
    int32_t const query_id = vmk::get_face_id_list(context, face_a.gal)->ids[0];
    int32_t const target_id = vmk::get_face_id_list(context, face_b.gal)->ids[0];
    vmk::similarity_matrix_ptr const matrix = vmk::compare_galleries(context, face_a.gal, face_b.gal);
    float const s = vmk::get_face_similarity_score(context, matrix, query_id, target_id);
    // A score of exactly 3.0 still counts as a match.
    if (s >= face_score_floor) return s;
    return std::nullopt;
}

// Takes the best cluster, not an average. With corrected scores -0.3 and 0.0, best goes from -1 to
// -0.3 to 0.0, and 0.0 is returned. A person without clusters gives an empty result.
std::optional<float> FaceRecognition::internal::compare_face_to_person(face_record const& face,
                                                                       person_record const& person,
                                                                       vmk::context_type const& context) {
    // clang-format off
    APPLOG_ASSERT(vmk::get_num_faces(context,face.gal) == 1);
    // clang-format on
    int32_t const query = vmk::get_subject_id_list(context, face.gal)->ids[0];
    float best = starting_best_score;
    for (auto const& [key, gallery] : person.clusters) {
        int32_t const target = vmk::get_subject_id_list(context, gallery)->ids[0];
        vmk::similarity_matrix_ptr const matrix = vmk::compare_galleries(context, face.gal, gallery);
        float const s = vmk::get_subject_similarity_score(context, matrix, query, target);
        // The raw score is filtered before the correction, so a cluster below this floor can't be
        // lifted back by its size.
        if (static_cast<double>(s) < raw_subject_score_floor) continue;
        // Counts the faces kept in the gallery, which can be fewer than the full cluster had
        // before trimming.
        unsigned const n = static_cast<unsigned>(vmk::get_num_faces(context, gallery));
        float const c = vmk::score_correction(s, n);
        if (best < c) best = c;
    }
    if (best >= corrected_score_floor) return best;
    return std::nullopt;
}

// Rebuilds clusters, face ids and thumbnail from the given templates, and returns whether the face
// sets of the clusters differ from before. The person and `unreadable` are written only after the
// last interruption point, so an interrupted run leaves both as they were.
bool FaceRecognition::internal::create_person_record(person_record& person, vmk::context_type const& context,
                                                     Data::Lib::PersonId id,
                                                     std::map<Data::Lib::FaceId, stdx::binary> const& faces,
                                                     std::set<Data::Lib::FaceId>* unreadable) {
    int32_t const subject = low_32(id.value());
    // Faces enter the person's galleries under their positions in `faces`, which map back here.
    std::vector<std::map<Data::Lib::FaceId, stdx::binary>::const_iterator> by_position;
    by_position.reserve(faces.size());
    vmk::gallery_ptr all = vmk::create_gallery(context);
    std::set<Data::Lib::FaceId> face_ids;
    std::set<Data::Lib::FaceId> skipped;
    for (auto it = faces.begin(); it != faces.end(); ++it) {
        vmk::face_ptr face;
        try {
            face = vmk::unflatten_face(context, it->second);
        } catch (vmk::error const&) {
            // One damaged row must not hold back the person's other faces.
            APPLOG(log_level::warning) << "FaceRecognition: unreadable template for face " << it->first.value();
            skipped.insert(it->first);
            continue;
        }
        // Unreadable faces take no position. With faces 7, 9 and 12 where 9 is unreadable, 7 gets
        // 0 and 12 gets 1, and by_position[1] leads back to 12.
        vmk::add_face(context, all, face.get(), subject, static_cast<int32_t>(by_position.size()));
        by_position.push_back(it);
        face_ids.insert(it->first);
    }
    boost::this_thread::interruption_point();
    if (by_position.empty()) {
        // Clustering takes no empty gallery: a person without a readable face has no clusters.
        bool const changed = !person.clusters.empty();
        person.clusters.clear();
        person.face_ids.clear();
        if (unreadable) unreadable->insert(skipped.begin(), skipped.end());
        return changed;
    }
    APPLOG(log_level::info) << "clustering person " << id.value() << " with " << faces.size() << " faces";
    boost::shared_ptr<vmk::trimmed_cluster_list_type> const list =
        vmk::cluster_and_trim_gallery(context, all, clustering_threshold, faces_kept_per_cluster);
    APPLOG(log_level::info) << "person " << id.value() << " has " << list->num_clusters << " clusters";

    // Built aside and swapped in at the end, since a vmk error in the loop below is not caught
    // here.
    cluster_map clusters;
    Data::Lib::FaceId thumb_id = person.thumb_id;
    int32_t best_size = 0;
    for (int i = 0; i < list->num_clusters; ++i) {
        boost::this_thread::interruption_point();
        std::set<Data::Lib::FaceId> key;
        vmk::gallery_ptr gallery = vmk::create_gallery(context);
        Data::Lib::FaceId last;
        vmk_id_list_type const& trimmed = list->trimmed_clusters[i];
        for (int k = 0; k < trimmed.length; ++k) {
            int32_t const position = trimmed.ids[k];
            auto const it = position >= 0 && static_cast<std::size_t>(position) < by_position.size()
                                ? by_position[static_cast<std::size_t>(position)]
                                : faces.end();
            // A position outside by_position ends up as faces.end(), which must not be
            // dereferenced.
            APPLOG_ASSERT(it != faces.end());
            last = it->first;
            key.insert(last);
            vmk::face_ptr const face = vmk::unflatten_face(context, it->second);
            vmk::add_face(context, gallery, face.get(), subject, position);
        }
        clusters[key] = gallery;
        // The size before trimming, so clusters of 50 and 30 faces still rank apart when both are
        // cut to 20.
        int32_t const size = list->clusters[i].length;
        // The largest cluster supplies the thumbnail, through the last face in its trimmed list.
        // On equal sizes the smaller face id wins: two clusters of 4 ending in faces 90 and 12
        // give 12.
        if (size > best_size || (size == best_size && last < thumb_id)) {
            thumb_id = last;
            best_size = size;
        }
    }
    // Must run before the swap, while the person still holds the old clusters. A new thumbnail
    // alone doesn't count as a change.
    bool const changed = keys_of(clusters) != keys_of(person.clusters);
    if (unreadable) unreadable->insert(skipped.begin(), skipped.end());
    person.clusters.swap(clusters);
    // Holds every readable face, including those trimmed out of the cluster galleries.
    person.face_ids.swap(face_ids);
    person.thumb_id = thumb_id;
    return changed;
}

} // namespace Logic
