/*
 * Runs one recognition thread and keeps its picture of the library in step with the database.
 * Event handlers and a commit listener turn outside changes into items, which are queued under the
 * mutex and wake the thread; the items check the database again and then remove images, faces or
 * persons from the maps. The maps have no lock, so they must be changed through such items and not
 * from a handler. Pausing works through a shared token, and halt has to end the thread before the
 * state can be released.
 */
#include "FaceRecognitionWork.hpp"

#include <boost/make_shared.hpp>

#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesNotPresent.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsEvents.hpp"
#include "Data/TableNames.hpp"
#include "acquisition/platform.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "stdext/cleanup.hpp"

namespace Logic {

namespace {

using applog::log_level;
using recognition_lock = boostx::mutex<FaceRecognition>::scoped_lock;
using recognition_internal = FaceRecognition::internal;

constexpr std::uint32_t fewest_unknown_faces = 5000;
constexpr std::uint32_t most_unknown_faces = 20000;
constexpr std::uint32_t unknown_faces_per_mib = 10;

// Subscribes one event type: the handler makes its item from the event's ids while the state lives.
template <class Event, class Item, class Ids>
boost::shared_ptr<void const> subscribe(boost::weak_ptr<recognition_internal> weak, Ids Event::*ids,
                                        char const* text) {
    // Captures the state weakly: the returned handle is stored inside that same state, and a
    // strong pointer here would let it keep itself alive.
    return comm::global_event_pool().register_callback<Event>([weak, ids, text](Event const& e) {
        boost::shared_ptr<recognition_internal> const self = weak.lock();
        if (!self) return;
        APPLOG(log_level::debug) << "FaceRecognition: " << (e.*ids).size() << text;
        self->queue_item(boost::shared_ptr<recognition_internal::item_type>(new Item(e.*ids)));
    });
}

} // namespace

// The event may be out of date when the item is applied, so the database is asked again and an
// image that is present stays loaded.
void FaceRecognition::internal::images_deleted::apply_update(internal* self, dba::upgrade_transaction&) {
    Data::Lib::Images images(self->m_db);
    std::set<Data::Lib::ImageId> const present =
        dba::query_set(images.imageid, images.imageid.in(ids) && images.present);
    for (Data::Lib::ImageId const& id : ids) {
        if (present.count(id)) continue;
        auto const it = self->m_images.find(id);
        if (it != self->m_images.end()) self->erase_image(it);
    }
}

// Serves both the assigned and the deleted event. A face stays loaded only if its row still
// exists, has no person and has a dirty_sem; ids that are not loaded pass without effect.
void FaceRecognition::internal::faces_deleted::apply_update(internal* self, dba::upgrade_transaction&) {
    Data::Lib::Faces faces(self->m_db);
    std::set<Data::Lib::FaceId> const unidentified = dba::query_set(
        faces.faceid, faces.faceid.in(ids) && faces.personid.isNull() && faces.dirty_sem.isNotNull());
    for (Data::Lib::FaceId const& id : ids)
        if (!unidentified.count(id)) self->erase_face(id);
}

void FaceRecognition::internal::persons_deleted::apply_update(internal* self, dba::upgrade_transaction& t) {
    std::set<Data::Lib::PersonId> existing;
    {
        Data::Lib::Persons persons(self->m_db);
        existing = dba::query_set(persons.personid, persons.personid.in(ids));
    }
    std::set<Data::Lib::PersonId> gone;
    for (Data::Lib::PersonId const& id : ids)
        if (!existing.count(id)) gone.insert(id);
    // Without this the write transaction below would be opened even when every person still
    // exists.
    if (gone.empty()) return;
    for (Data::Lib::PersonId const& id : gone)
        self->m_persons.erase(id);
    dba::unique_transaction u(t);
    Data::Lib::FaceSuspects suspects(self->m_db);
    suspects.deleteWhere(suspects.personid.in(gone));
    Data::Lib::Faces faces(self->m_db);
    // Collects the faces that still name a removed person as suspect, after that person's suspect
    // rows are deleted, so that update_suspects no longer meets those rows.
    std::set<Data::Lib::FaceId> const suggested = dba::query_set(faces.faceid, faces.suspectid.in(gone));
    Data::Lib::Faces(self->m_db).update_suspects(suggested);
    u.commit();
}

// Ten faces per MiB, kept between 5000 and 20000: 256 gives 2560 and so 5000, 1024 gives 10240,
// 4096 gives 40960 and so 20000. A limit given in the settings bypasses these bounds.
std::uint32_t FaceRecognition::max_unknown_faces_limit(std::uint32_t memory_mb) {
    std::uint32_t const p = unknown_faces_per_mib * memory_mb;
    std::uint32_t limit = p;
    if (p < fewest_unknown_faces) limit = fewest_unknown_faces;
    if (p > most_unknown_faces) limit = most_unknown_faces;
    return limit;
}

FaceRecognition::internal::internal(dba::db_sqlite const& db, FaceRecognition::settings const& s)
    : m_settings(s),
      m_max_unknown_faces(s.max_unknown_faces ? *s.max_unknown_faces
                                              : max_unknown_faces_limit(platform::physical_memory_mb())),
      m_db(db) {
    APPLOG(log_level::info) << "FaceRecognition: max unknown faces: " << m_max_unknown_faces;
}

// The flag is set under the mutex, so a thread between its check and its wait cannot miss it. The
// join comes after the unlock, because the thread needs the mutex to leave a wait. Calling it
// again, as the destructor does after stop, finds no thread left to join. The recognition thread
// must not call it, as it would wait for itself.
void FaceRecognition::internal::halt() {
    {
        recognition_lock lock(m_mutex);
        m_stop = true;
        m_threads.interrupt_all();
        m_pause_cond.notify_all();
        m_queue_cond.notify_all();
    }
    m_threads.join_all();
}

void FaceRecognition::internal::queue_item(boost::shared_ptr<item_type> const& item) {
    recognition_lock lock(m_mutex);
    m_items.push_back(item);
    m_queue_cond.notify_all();
}

bool FaceRecognition::internal::queue_nop(boost::weak_ptr<recognition_internal> const& weak,
                                          std::set<std::string> const& tables) {
    // A commit that touches neither table is answered with true before the state is looked at, so
    // a vanished state is reported at the first relevant commit.
    if (!tables.count(Data::Lib::TableNames::Faces) && !tables.count(Data::Lib::TableNames::PersonsBase))
        return true;
    boost::shared_ptr<recognition_internal> const self = weak.lock();
    if (!self) return false;
    self->queue_item(boost::shared_ptr<item_type>(new nop_item));
    return true;
}

void FaceRecognition::internal::unpause(boost::weak_ptr<recognition_internal> const& weak) {
    boost::shared_ptr<recognition_internal> const self = weak.lock();
    if (!self) return;
    recognition_lock lock(self->m_mutex);
    // A new token may have been made since this one's count reached zero.
    self->m_paused = !self->m_pause.expired();
    self->m_pause_cond.notify_all();
}

// The date and face indexes hold iterators to the image, so their entries go first and the image
// last.
void FaceRecognition::internal::erase_image(images_map::iterator image) {
    if (image->second.date_entry) m_images_by_date.erase(*image->second.date_entry);
    for (auto const& [face, record] : image->second.faces)
        m_image_by_face.erase(face);
    m_images.erase(image);
}

bool FaceRecognition::internal::erase_face(Data::Lib::FaceId const& face) {
    auto const it = m_image_by_face.find(face);
    if (it == m_image_by_face.end()) return false;
    // Copied out because the next line destroys the entry it comes from. An entry without image
    // ends here, with just the index cleaned.
    std::optional<images_map::iterator> const image = it->second;
    m_image_by_face.erase(it);
    if (!image) return true;
    (*image)->second.faces.erase(face);
    if ((*image)->second.faces.empty()) {
        if ((*image)->second.date_entry) m_images_by_date.erase(*(*image)->second.date_entry);
        m_images.erase(*image);
    }
    return true;
}

void FaceRecognition::internal::write_unreadable(dba::db_sqlite const& db) {
    if (m_unreadable.empty()) return;
    dba::unique_transaction t(db);
    Data::Lib::Faces w(db);
    w.dirty_sem.set_null();
    w.updateWhere(w.faceid.in(m_unreadable));
    t.commit();
    // Cleared after the commit, so a write that throws keeps the faces for the next call.
    m_unreadable.clear();
}

void FaceRecognition::deleter::operator()(FaceRecognition* p) const {
    delete p;
}

FaceRecognition::FaceRecognition(dba::db_sqlite const& db, settings const& s)
    : m_internal(boost::make_shared<recognition_internal>(db, s)) {
    APPLOG(log_level::info) << "FaceRecognition: starting thread";
    boost::shared_ptr<recognition_internal> const state = m_internal;
    // The thread holds the state strongly while the state owns the thread, so the state cannot go
    // before halt has ended the thread.
    state->m_threads.create_thread([state] { state->thread_method(); });
    boost::weak_ptr<recognition_internal> const weak = state;
    state->m_event_handles.push_back(
        subscribe<Data::Lib::ImagesNotPresent, recognition_internal::images_deleted>(
            weak, &Data::Lib::ImagesNotPresent::images, " images disappeared"));
    state->m_event_handles.push_back(subscribe<Data::Lib::FacesAssigned, recognition_internal::faces_deleted>(
        weak, &Data::Lib::FacesAssigned::face_ids, " faces assigned"));
    state->m_event_handles.push_back(subscribe<Data::Lib::FacesDeleted, recognition_internal::faces_deleted>(
        weak, &Data::Lib::FacesDeleted::face_ids, " faces deleted"));
    state->m_event_handles.push_back(
        subscribe<Data::Lib::PersonsDeleted, recognition_internal::persons_deleted>(
            weak, &Data::Lib::PersonsDeleted::person_ids, " persons deleted"));
    state->m_db.add_commit_listener([weak](dba::db_sqlite const&, std::set<std::string> const& tables) {
        return recognition_internal::queue_nop(weak, tables);
    });
}

FaceRecognition::~FaceRecognition() {
    APPLOG(log_level::info) << "FaceRecognition: destructor";
    m_internal->halt();
    // Another holder may be a handler that has just locked its weak pointer. The state then lives
    // until that holder lets go, hence a warning and not a failure.
    if (m_internal.use_count() != 1)
        APPLOG(log_level::warning) << "FaceRecognition: internal state pointer not unique ("
                                   << m_internal.use_count() << ")";
    m_internal.reset();
    APPLOG(log_level::info) << "FaceRecognition: destructor (done)";
}

boost::shared_ptr<FaceRecognition> FaceRecognition::create(dba::db_sqlite const& db) {
    return create(db, settings());
}

boost::shared_ptr<FaceRecognition> FaceRecognition::create(dba::db_sqlite const& db, settings const& s) {
    return boost::shared_ptr<FaceRecognition>(new FaceRecognition(db, s), deleter());
}

// Callers share one token while it lives, and the pause ends when its last copy goes. The call
// does not wait for the thread to come to rest. The token refers to the state weakly, so it may
// outlive this object. Releasing the last copy takes the mutex and must not happen while holding
// it.
boost::shared_ptr<void> FaceRecognition::pause() {
    recognition_lock lock(m_internal->m_mutex);
    boost::shared_ptr<void> token = m_internal->m_pause.lock();
    // A token owns no object: a live one is told by its count, not by its pointer.
    if (token.use_count() == 0) {
        boost::weak_ptr<recognition_internal> const weak = m_internal;
        token = boostx::make_cleanup([weak] { recognition_internal::unpause(weak); });
        m_internal->m_pause = token;
        m_internal->m_paused = true;
        APPLOG(log_level::info) << "FaceRecognition: paused";
    }
    return token;
}

bool FaceRecognition::is_paused() const {
    return m_internal->m_paused;
}

void FaceRecognition::stop() {
    APPLOG(log_level::info) << "FaceRecognition::stop() start";
    m_internal->halt();
    APPLOG(log_level::info) << "FaceRecognition::stop() done";
}

} // namespace Logic
