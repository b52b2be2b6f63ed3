#pragma once
// The units of work of the recognition thread. Each is built on the recognition thread inside the
// pass's transaction (reads only, but for faces found without a template), runs with operator() on the
// recognition job's worker while that thread waits (memory and the face library only; worker 0 does
// everything), and for the updates writes its result in finish, in its own transaction, only on rows
// whose "dirty_sem" still carries the value the work started from.

#include "FaceRecognitionInternal.hpp"

#include "Data/Lib_FacesWithTemplates.hpp"

#include <boost/scoped_ptr.hpp>

#include <algorithm>

namespace dba {
class shared_transaction;
}

namespace Logic {

struct FaceRecognition::internal::nop_item : item_type {
    void apply_update(internal*, dba::upgrade_transaction&) override {}
};

// Photos that stopped being present: those still absent when applied leave memory.
struct FaceRecognition::internal::images_deleted : item_type {
    explicit images_deleted(std::set<Data::Lib::ImageId> ids) : ids(std::move(ids)) {}
    void apply_update(internal* self, dba::upgrade_transaction& t) override;
    std::set<Data::Lib::ImageId> ids;
};

// Faces assigned or deleted: those no longer unidentified when applied leave memory.
struct FaceRecognition::internal::faces_deleted : item_type {
    explicit faces_deleted(std::set<Data::Lib::FaceId> ids) : ids(std::move(ids)) {}
    void apply_update(internal* self, dba::upgrade_transaction& t) override;
    std::set<Data::Lib::FaceId> ids;
};

// Persons deleted: those gone when applied leave memory, with their suggestions.
struct FaceRecognition::internal::persons_deleted : item_type {
    explicit persons_deleted(std::set<Data::Lib::PersonId> ids) : ids(std::move(ids)) {}
    void apply_update(internal* self, dba::upgrade_transaction& t) override;
    std::set<Data::Lib::PersonId> ids;
};

using face_position = std::map<Data::Lib::FaceId, FaceRecognition::internal::face_record>::iterator;
using face_position_list = std::list<face_position>;

// Faces that an update needs and that are not in memory: read with their templates now, loaded by
// finish on the worker. Faces of the given set without a stored template get a NULL "dirty_sem" and
// stay in the set; the others leave it.
struct FaceRecognition::internal::load_missing_unidentified {
    load_missing_unidentified(dba::upgrade_transaction& t, std::set<Data::Lib::FaceId>& faces);
    face_position_list finish(internal& m, vmk::context_type const& context);

    std::map<Data::Lib::ImageId, boost::posix_time::ptime> date_map;
    Data::Lib::FacesWithTemplates faces_with_templates;
    unsigned rows = 0;
};

struct FaceRecognition::internal::load_people_work {
    load_people_work(internal& m, worker_state& w, dba::shared_transaction& t);
    void operator()(std::uint32_t index);

    internal& m;
    worker_state& w;
    std::map<Data::Lib::PersonId, std::map<Data::Lib::FaceId, stdx::binary>> person_templates;
};

struct FaceRecognition::internal::load_unidentified_work {
    load_unidentified_work(internal& m, worker_state& w, dba::shared_transaction& t);
    void operator()(std::uint32_t index);

    internal& m;
    worker_state& w;
    std::map<Data::Lib::ImageId, boost::posix_time::ptime> image_date_map;
    std::map<Data::Lib::FaceId, Data::Lib::ImageId> face_image_map;
    std::map<Data::Lib::FaceId, Data::Lib::ClusterId> face_cluster_map;
    std::map<Data::Lib::FaceId, stdx::binary> face_templates;
};

struct FaceRecognition::internal::update_clusters_work {
    update_clusters_work(internal& m, worker_state& w, dba::upgrade_transaction& t,
                         Data::Lib::ImageId const& id);
    void operator()(std::uint32_t index);
    void finish(dba::db_sqlite& db, Data::Lib::ImageId const& id);
    // Whether the run has anything to do.
    bool has_work() const { return !face_list.empty() || missing_loader; }

    internal& m;
    worker_state& w;
    Data::Lib::ImageId image_id;
    face_position_list face_list;
    std::optional<images_map::iterator> image_position;
    boost::scoped_ptr<load_missing_unidentified> missing_loader;
    std::set<Data::Lib::ClusterId> used_clusters;
    // The number of clusters offered by the run.
    unsigned offers = 0;
};

struct FaceRecognition::internal::update_faces_work {
    update_faces_work(internal& m, worker_state& w, dba::upgrade_transaction& t,
                      std::map<Data::Lib::FaceId, unsigned>& faces);
    void operator()(std::uint32_t index);
    void finish(dba::db_sqlite& db, std::map<Data::Lib::FaceId, unsigned> const& faces);

    internal& m;
    worker_state& w;
    std::vector<std::pair<Data::Lib::PersonId, person_record const*>> compare_persons;
    face_position_list face_list;
    boost::scoped_ptr<load_missing_unidentified> missing_loader;
    std::uint32_t faces_needed = 0;
    std::map<Data::Lib::FaceId, std::map<Data::Lib::PersonId, float>> face_scores;
};

struct FaceRecognition::internal::update_persons_work {
    update_persons_work(internal& m, worker_state& w, dba::upgrade_transaction& t,
                        std::map<Data::Lib::PersonId, unsigned>& persons);
    void operator()(std::uint32_t index);
    bool finish(dba::db_sqlite const& db, std::optional<Data::Lib::ImageId> const& limit);

    internal& m;
    worker_state& w;
    std::map<Data::Lib::PersonId, unsigned> stale_persons;
    std::map<Data::Lib::PersonId, std::map<Data::Lib::FaceId, stdx::binary>> person_templates;
    std::set<Data::Lib::PersonId> auto_thumb_persons;
    std::vector<Data::Lib::PersonId> person_changed;
    std::map<Data::Lib::PersonId, Data::Lib::FaceId> new_thumbs;
    std::map<Data::Lib::PersonId, std::map<Data::Lib::FaceId, float>> person_scores;
};

// Offers the clusters of one neighbour photo's faces to the faces of the list that have none; the
// number of clusters offered, or empty when every face of the list has a cluster.
std::optional<unsigned>
cluster_faces(FaceRecognition::internal const& m, face_position_list::iterator first,
              face_position_list::iterator last,
              std::map<Data::Lib::FaceId, FaceRecognition::internal::face_record> const& other,
              std::set<Data::Lib::ClusterId>& used_clusters, vmk::context_type const& context);

// The image id X above which the newest `most` unidentified faces (with a usable template) lie, logged;
// empty when there are no more than `most` of them.
std::optional<Data::Lib::ImageId> unknown_faces_limit(dba::db_sqlite const& db, std::uint32_t most);

// A sorted set and the keys of a sorted map hold the same elements.
template <class Set, class Map> bool equal_sets(Set const& keys, Map const& map) {
    return keys.size() == map.size() &&
           std::equal(keys.begin(), keys.end(), map.begin(),
                      [](auto const& key, auto const& entry) { return key == entry.first; });
}

} // namespace Logic
