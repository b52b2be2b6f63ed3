#pragma once
// The in-memory records of face recognition and the comparisons made on them. Everything here runs on
// the recognition thread or on the worker of its parallel job while that thread waits for the job, so
// nothing is locked.
//
// Ids in the face library's galleries are 32 bits. A one-face gallery carries the face under the low 32
// bits of its id and the subject -(low 32 bits); a person's galleries carry the person's subject (its low
// 32 bits) and each face under its position in the person's template map, so that faces whose ids differ
// only above bit 31 stay apart and every id handed back maps to the full 64-bit face id.

#include "ParallelJob.hpp"

#include "Logic/FaceRecognition.hpp"

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"
#include "stdext/binary.hpp"
#include "stdext/mutex.hpp"
#include "vmk/context.hpp"
#include "vmk/galleries.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dba {
class upgrade_transaction;
class unique_transaction;
} // namespace dba

namespace Logic {

struct FaceRecognition::internal {
    // Update items: changes made elsewhere, applied by the recognition thread to its memory between
    // units of work.
    struct item_type {
        virtual ~item_type() = default;
        virtual void apply_update(internal* self, dba::upgrade_transaction& t) = 0;
    };
    struct nop_item;
    struct images_deleted;
    struct faces_deleted;
    struct persons_deleted;

    // The units of work; declared in FaceRecognitionWork.hpp.
    struct update_clusters_work;
    struct update_faces_work;
    struct update_persons_work;
    struct load_people_work;
    struct load_unidentified_work;
    struct load_missing_unidentified;

    struct face_record;
    struct image_record;
    struct person_record;

    using images_map = std::map<Data::Lib::ImageId, image_record>;
    // The face index: the image that holds each loaded face.
    using image_by_face_map = std::map<Data::Lib::FaceId, std::optional<images_map::iterator>>;
    // Loaded images by photo time; images with the same time each have an entry.
    using images_by_date_map = std::multimap<boost::posix_time::ptime, std::optional<images_map::iterator>>;
    using persons_map = std::map<Data::Lib::PersonId, person_record>;
    // A person's clusters: each cluster's kept faces and the gallery that holds them.
    using cluster_map = std::map<std::set<Data::Lib::FaceId>, vmk::gallery_ptr>;

    // One loaded unidentified face. Copies share the gallery.
    struct face_record {
        vmk::gallery_ptr gal; // exactly this face
        std::optional<image_by_face_map::iterator> face_entry;
        std::optional<Data::Lib::ClusterId> cluster;
    };

    // One image with loaded unidentified faces.
    struct image_record {
        std::map<Data::Lib::FaceId, face_record> faces;
        std::optional<images_by_date_map::iterator> date_entry;
    };

    // One loaded person, filled by create_person_record.
    struct person_record {
        // Each cluster's kept faces (at most 20) and the gallery that holds them.
        cluster_map clusters;
        Data::Lib::FaceId thumb_id; // the null id until the first clustering
        std::set<Data::Lib::FaceId> face_ids;
    };

    // The recognition thread's job with its one worker, and that worker's context. The context slot is
    // declared first, so that the job's worker has ended (and released its context through the slot) before
    // the slot itself goes.
    struct worker_state {
        worker_state();

        boost::thread_specific_ptr<vmk::context_type> context;
        Logic::parallel_job job;
    };

    // The low 32 bits of an id, as the face library's galleries carry it.
    static std::int32_t low_32(std::int64_t id);
    // The subject id of a face's one-face gallery: minus the low 32 bits, computed without overflow (the low
    // 32 bits 0x80000000 give themselves).
    static std::int32_t negated_low_32(std::int64_t id);

    // A context for comparison only.
    static vmk::context_type create_recognition_context();
    // The calling thread's context, made at its first request and released when the thread ends.
    static vmk::context_type get_recognition_context(worker_state& state);

    // The score of two one-face galleries when it is at least 3.0.
    static std::optional<float> compare_face_to_face(face_record const& face_a, face_record const& face_b,
                                                     vmk::context_type const& context);
    // The best score of the face against the person's clusters, corrected for each cluster's size, when it
    // is at least 0.0. Clusters whose raw score lies below -1.4 are skipped.
    static std::optional<float> compare_face_to_person(face_record const& face, person_record const& person,
                                                       vmk::context_type const& context);
    // Rebuilds the person's clusters and representative from its templates; true when the clusters (as
    // sets of face ids) changed. The record is unchanged when it throws, the thread's interruption included.
    // A face whose template the face library cannot read is left out with a WARNING and added to
    // `unreadable` when given; a person with no readable face gets no clusters.
    static bool create_person_record(person_record& person, vmk::context_type const& context,
                                     Data::Lib::PersonId id,
                                     std::map<Data::Lib::FaceId, stdx::binary> const& faces,
                                     std::set<Data::Lib::FaceId>* unreadable = nullptr);

    internal(dba::db_sqlite const& db, FaceRecognition::settings const& s);

    // The body of the FACEREC thread.
    void thread_method();
    // Interrupts the thread, wakes its waits and returns once it has ended.
    void halt();
    // Appends the item and wakes the thread.
    void queue_item(boost::shared_ptr<item_type> const& item);
    // The commit listener: an empty item for every commit that touches faces or persons; false once
    // the state has gone.
    static bool queue_nop(boost::weak_ptr<internal> const& self, std::set<std::string> const& tables);
    // Runs when the last copy of the pause token goes.
    static void unpause(boost::weak_ptr<internal> const& self);

    // Forgets the image with its faces and date entry.
    void erase_image(images_map::iterator image);
    // Forgets the face; an image left without faces goes too. False when the face was not loaded.
    bool erase_face(Data::Lib::FaceId const& face);
    // The comparison seam of the works.
    void before_compare(std::int64_t face, std::int64_t with) const {
        if (m_settings.compare_hook) m_settings.compare_hook(face, with);
    }
    // Gives a NULL "dirty_sem" to the faces found unreadable since the last call, inside the caller's
    // unique transaction, and forgets them.
    void write_unreadable(dba::db_sqlite const& db);

    FaceRecognition::settings const m_settings;
    std::uint32_t m_max_unknown_faces;
    std::vector<boost::shared_ptr<void const>> m_event_handles;
    images_map m_images;
    image_by_face_map m_image_by_face;
    images_by_date_map m_images_by_date;
    persons_map m_persons;
    // Faces whose stored template the face library could not read, not yet written; kept like the maps.
    std::set<Data::Lib::FaceId> m_unreadable;
    dba::db_sqlite m_db;
    boost::thread_group m_threads;
    boost::weak_ptr<void> m_pause;
    // Whether a pause token lives: read without the mutex by the thread and by is_paused, written
    // under it.
    std::atomic<bool> m_paused{false};
    std::list<boost::shared_ptr<item_type>> m_items;
    boostx::mutex<FaceRecognition> m_mutex;
    // Boost's conditions: their waits are interruption points of the waiting thread.
    boost::condition_variable_any m_queue_cond;
    boost::condition_variable_any m_pause_cond;
    bool m_stop = false;
};

} // namespace Logic
