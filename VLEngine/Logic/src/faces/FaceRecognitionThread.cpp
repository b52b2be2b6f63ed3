/*
 * Runs the background loop that keeps faces, persons and clusters in the database up to date, one
 * job per pass, until it is interrupted. A pass waits out a pause, does the loads an earlier pass
 * asked for, takes the first job it finds and starts over; with no job left it sleeps on the queue
 * condition. The update jobs read in their constructor, run on the worker without the loop's
 * transaction, and write in finish under a new one. The transaction is opened before the mutex is
 * taken, since the commit listener takes that mutex. Loaded data and load flags outlive a failed
 * pass.
 */
#include "FaceRecognitionWork.hpp"

#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_FaceClusters.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Logic/ActiveQuery.hpp"
#include "Logic/Notifier.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>

namespace Logic {

namespace {

using applog::log_level;
using recognition_lock = boostx::mutex<FaceRecognition>::scoped_lock;
using recognition_internal = FaceRecognition::internal;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

// The most persons rebuilt in one pass.
constexpr std::size_t max_per_run = 10;

// The Boost waits used below take posix_time durations; the count is carried over unchanged, so
// 1500 ms stays 1500 ms.
boost::posix_time::milliseconds to_boost(std::chrono::milliseconds d) {
    return boost::posix_time::milliseconds(d.count());
}

// The counter goes back to 0 when a pass finds nothing to do, not after each job, so it stays at 1
// across a row of jobs.
void set_active(dba::db_sqlite const& db, std::int64_t value) {
    dba::shared_transaction t(db);
    Notifier::SetCounter(t, json::string("RecognitionActive"), value);
}

// What the thread keeps from pass to pass, restarts included.
struct thread_state {
    std::unique_ptr<recognition_internal::worker_state> worker;
    // A pass that lacks data sets the wanted flag and starts over; the top of the next pass loads
    // the data and sets the loaded flag. An idle release clears both, or a later pass would take
    // the emptied maps for loaded ones.
    bool unidentified_wanted = false;
    bool unidentified_loaded = false;
    bool persons_wanted = false;
    bool persons_loaded = false;
    // Set when a persons run reports a change of suspects and acted on when the loop is idle, so a
    // row of rebuild passes ends in one refresh hint.
    bool refresh_wanted = false;

    recognition_internal::worker_state& ensure_worker() {
        if (!worker) worker.reset(new recognition_internal::worker_state);
        return *worker;
    }
};

} // namespace

// The order of the steps is a priority: queued items, dirty faces, persons without a usable face,
// dirty persons, clustering, sleep. A finished job ends in continue, so work that arrived
// meanwhile, or that the job itself caused, is looked for from the top again.
void FaceRecognition::internal::thread_method() {
    applog::module_guard guard(applog::module("FACEREC", applog::module::thread), log_level::info);
    thread_state st;
    for (bool running = true; running;) {
        bool failed = false;
        try {
            boost::this_thread::interruption_point();
            if (m_paused) {
                APPLOG(log_level::info) << "FaceRecognition: paused";
                // The pause ends when the object behind m_pause is gone or a stop is asked for.
                // Both are tested in a loop, as a condition wait can return without a cause. The
                // lock ends with this block, before the database is used.
                recognition_lock lock(m_mutex);
                while (!m_pause.expired() && !m_stop)
                    m_pause_cond.wait(lock);
                APPLOG(log_level::info) << "FaceRecognition: unpaused";
            }
            boost::this_thread::interruption_point();
            // The flag is set but no interruption arrived as an exception, so the same exception
            // is thrown by hand and the thread ends through one path.
            if (m_stop) {
                APPLOG(log_level::warning) << "interrupted missed";
                throw boost::thread_interrupted();
            }
            // The constructor reads all rows under a shared transaction that ends with the inner
            // block, so the long run does not hold the database.
            if (st.unidentified_wanted && !st.unidentified_loaded) {
                worker_state& w = st.ensure_worker();
                boost::shared_ptr<load_unidentified_work> work;
                {
                    dba::shared_transaction t(m_db);
                    set_active(m_db, 1);
                    work.reset(new load_unidentified_work(*this, w, t));
                }
                w.job.run_ptr(work);
                {
                    dba::unique_transaction t(m_db);
                    Data::Lib::FaceClusters clusters(m_db);
                    clusters.deleteWhere(clusters.face_count == dba::sql_number(0));
                    write_unreadable(m_db);
                    t.commit();
                }
                APPLOG(log_level::info) << "FaceRecognition: finished load";
                // Set after the commit: if a step above throws, the next pass loads again, and
                // faces already in memory are found there and not doubled.
                st.unidentified_loaded = true;
            }
            if (st.persons_wanted && !st.persons_loaded) {
                worker_state& w = st.ensure_worker();
                boost::shared_ptr<load_people_work> work;
                {
                    dba::shared_transaction t(m_db);
                    set_active(m_db, 1);
                    work.reset(new load_people_work(*this, w, t));
                }
                w.job.run_ptr(work);
                if (!m_unreadable.empty()) {
                    dba::unique_transaction t(m_db);
                    write_unreadable(m_db);
                    t.commit();
                }
                APPLOG(log_level::info) << "FaceRecognition: finished load";
                st.persons_loaded = true;
            }

            // Declared before the lock, so when a continue or an exception leaves the pass, the
            // mutex is released first and the transaction ends after it. The other way round, the
            // commit listener would run with the mutex held.
            std::optional<dba::upgrade_transaction> t;
            t.emplace(m_db);
            recognition_lock lock(m_mutex);
            if (!m_items.empty()) {
                boost::shared_ptr<item_type> const item = m_items.front();
                m_items.pop_front();
                lock.unlock();
                item->apply_update(this, *t);
                continue;
            }

            // a. The limit of faces in memory.
            std::optional<ImageId> const limit_id = unknown_faces_limit(m_db, m_max_unknown_faces);
            if (limit_id) {
                // The images are ordered by id, so the walk can stop at the first one above the
                // limit: with a limit of 7 and images 3, 7 and 9, the first two go. The next
                // position is taken beforehand because the erased one can no longer be advanced.
                for (auto it = m_images.begin(); it != m_images.end() && !(*limit_id < it->first);) {
                    APPLOG(log_level::info) << "removing faces for image " << it->first.value();
                    auto const next = std::next(it);
                    erase_image(it);
                    it = next;
                }
            }

            // b. Faces to compare with people.
            std::map<FaceId, unsigned> dirty_faces;
            {
                Data::Lib::FacesImages fi(m_db);
                // A dirty_sem above 0 marks a change not yet dealt with, 0 a settled face, NULL a
                // face without a usable template. Photos at or below the limit are left out, or
                // step a of the next pass would throw out the faces loaded here.
                dba::sql_boolean condition =
                    fi.present && fi.personid.isNull() && fi.dirty_sem > dba::sql_number(0);
                if (limit_id) condition = condition && fi.imageid > *limit_id;
                dirty_faces = dba::query_map(fi.faceid, fi.dirty_sem, condition);
            }
            if (!dirty_faces.empty()) {
                lock.unlock();
                // Nothing has been written yet, so after the loads at the top of the next pass the
                // same query finds these faces again.
                if (!st.persons_loaded) {
                    st.unidentified_wanted = true;
                    st.persons_wanted = true;
                    continue;
                }
                worker_state& w = st.ensure_worker();
                boost::shared_ptr<update_faces_work> const work(
                    new update_faces_work(*this, w, *t, dirty_faces));
                // Looked at after the constructor, which removes ids without a template from
                // dirty_faces. In both cases it has already settled the faces or set their
                // dirty_sem to NULL, so the next pass does not find them again.
                if (dirty_faces.empty() || work->compare_persons.empty()) {
                    APPLOG(log_level::debug) << "no faces to update";
                    if (work->missing_loader) {
                        // The settled faces that were not in memory are loaded for the persons to come.
                        t.reset();
                        w.job.run_ptr(work);
                    }
                    if (!m_unreadable.empty()) {
                        dba::unique_transaction u(m_db);
                        write_unreadable(m_db);
                        u.commit();
                    }
                    continue;
                }
                set_active(m_db, 1);
                dba::db_sqlite db = m_db;
                // The transaction ends before the comparisons, which can take long. Rows can
                // change until finish opens its own, so finish is given the dirty_sem values read
                // above to compare with.
                t.reset();
                w.job.run_ptr(work);
                work->finish(db, dirty_faces);
                continue;
            }

            // c. Persons marked for rebuilding without a usable face.
            std::set<PersonId> stale;
            {
                Data::Lib::Persons p(m_db);
                Data::Lib::Faces f(m_db);
                // The persons that still have a usable face (NOT IN over non-null ids).
                dba::sql_query const usable =
                    dba::subquery(dba::select(f.personid), f.personid.isNotNull() && f.dirty_sem.isNotNull());
                stale =
                    dba::query_set(p.personid, p.dirty_sem > dba::sql_number(0) && p.personid.notIn(usable));
            }
            // These persons have nothing to be compared by, so their records, suspect rows and
            // dirty marks are cleared without a run. Coming before step d, this leaves that step
            // with persons who have a usable face.
            if (!stale.empty()) {
                for (PersonId const& id : stale)
                    m_persons.erase(id);
                lock.unlock();
                dba::unique_transaction u(*t);
                Data::Lib::FaceSuspects s(m_db);
                s.deleteWhere(s.personid.in(stale));
                Data::Lib::Faces f(m_db);
                // The faces that named one of these persons as suspect are worked out again after
                // the delete, so the update no longer meets the deleted rows.
                Data::Lib::Faces(m_db).update_suspects(dba::query_set(f.faceid, f.suspectid.in(stale)));
                Data::Lib::Persons w(m_db);
                w.dirty_sem.set(0);
                w.updateWhere(w.personid.in(stale));
                u.commit();
                continue;
            }

            // d. Persons to rebuild.
            std::map<PersonId, unsigned> dirty_persons;
            {
                Data::Lib::Persons p(m_db);
                dirty_persons = dba::query_map(p.personid, p.dirty_sem, p.dirty_sem > dba::sql_number(0));
            }
            if (!dirty_persons.empty()) {
                // The map is ordered by id, so the ten lowest stay and the others keep their dirty
                // mark: 23 persons take passes of 10, 10 and 3, and queued items or dirty faces
                // get their turn in between.
                if (dirty_persons.size() > max_per_run)
                    dirty_persons.erase(std::next(dirty_persons.begin(), max_per_run), dirty_persons.end());
                lock.unlock();
                // Rebuilt persons are scored against the faces in memory. Without this load the
                // run would find no faces, and finish would still settle the persons.
                if (!st.unidentified_loaded) {
                    st.unidentified_wanted = true;
                    continue;
                }
                worker_state& w = st.ensure_worker();
                // Copied now, because the constructor below takes the contents of dirty_persons
                // and leaves it empty.
                std::set<PersonId> rebuilt;
                for (auto const& entry : dirty_persons)
                    rebuilt.insert(entry.first);
                boost::shared_ptr<update_persons_work> const work(
                    new update_persons_work(*this, w, *t, dirty_persons));
                set_active(m_db, 1);
                dba::db_sqlite db = m_db;
                t.reset();
                try {
                    w.job.run_ptr(work);
                    if (work->finish(db, limit_id)) st.refresh_wanted = true;
                } catch (...) {
                    // Records rebuilt by a run whose scores were never written would pass for up to
                    // date: the next pass rebuilds and scores these persons again.
                    for (PersonId const& id : rebuilt)
                        m_persons.erase(id);
                    throw;
                }
                continue;
            }

            // e. Photos with unclustered faces.
            std::set<ImageId> to_cluster;
            {
                Data::Lib::Images images(m_db);
                Data::Lib::Faces f(m_db);
                dba::sql_boolean condition =
                    f.personid.isNull() && f.clusterid.isNull() && f.dirty_sem.isNotNull();
                if (limit_id) condition = condition && f.imageid > *limit_id;
                dba::sql_query const unclustered = dba::subquery(dba::select(f.imageid), condition);
                to_cluster = dba::query_set(images.imageid, images.present && images.imageid.in(unclustered));
            }
            if (!to_cluster.empty()) {
                lock.unlock();
                // One photo per pass, picked at random, so a photo whose run keeps failing does
                // not hold up the others. The remainder stays below the size: a draw of 17 with 5
                // photos moves on by 2.
                auto pick = to_cluster.begin();
                if (to_cluster.size() > 1)
                    std::advance(
                        pick, static_cast<long>(static_cast<std::size_t>(std::rand()) % to_cluster.size()));
                ImageId const id = *pick;
                if (!st.unidentified_loaded) {
                    st.unidentified_wanted = true;
                    continue;
                }
                worker_state& w = st.ensure_worker();
                boost::shared_ptr<update_clusters_work> const work(
                    new update_clusters_work(*this, w, *t, id));
                if (!work->has_work()) {
                    APPLOG(log_level::warning)
                        << "FaceRecognition: image " << id.value() << " has no faces that need clustering";
                    continue;
                }
                dba::db_sqlite db = m_db;
                t.reset();
                w.job.run_ptr(work);
                work->finish(db, id);
                continue;
            }

            // f. Idle.
            lock.unlock();
            if (st.refresh_wanted) {
                dba::unique_transaction u(*t);
                Data::Lib::Faces faces(m_db);
                ActiveQuery::hint_priority(faces);
                u.commit();
                st.refresh_wanted = false;
            }
            set_active(m_db, 0);
            // Released before the lock: ending the transaction commits what the pass wrote, and the
            // commit listener takes the lock.
            t.reset();
            lock.lock();
            // An item can have been queued while the lock was free, when nobody was waiting for
            // the wake-up, so the queue is looked at again before sleeping.
            if (!m_items.empty()) continue;
            APPLOG(log_level::info) << "FaceRecognition: queue empty (sleeping)";
            if (m_settings.sleep_hook) m_settings.sleep_hook();
            std::time_t sleep_start = std::time(nullptr);
            for (;;) {
                std::time_t const now = std::time(nullptr);
                // The absolute difference, so a system clock that is set back does not give a
                // negative time: from 1000 to 940 counts as 60.
                std::time_t const slept = now > sleep_start ? now - sleep_start : sleep_start - now;
                // The release has two stages: first the persons, which restarts the count, then
                // after another idle_release the faces and the worker. With no persons in memory
                // the second stage comes at once.
                if (st.worker && slept > static_cast<std::time_t>(m_settings.idle_release.count())) {
                    if (!m_persons.empty()) {
                        APPLOG(log_level::info) << "FaceRecognition: releasing person templates";
                        st.persons_wanted = false;
                        st.persons_loaded = false;
                        m_persons.clear();
                        sleep_start = now;
                    } else {
                        APPLOG(log_level::info) << "FaceRecognition: releasing unidentified templates";
                        st.unidentified_wanted = false;
                        st.unidentified_loaded = false;
                        // Both indexes hold iterators into m_images, so they are emptied before
                        // it. The worker goes last, after the templates built with its context.
                        m_image_by_face.clear();
                        m_images_by_date.clear();
                        m_images.clear();
                        APPLOG(log_level::info) << "FaceRecognition: releasing recognition context";
                        st.worker.reset();
                    }
                }
                // The wait is timed while there is still something to release, so the idle time is
                // checked again; after that a notification is enough.
                if (st.worker)
                    m_queue_cond.timed_wait(lock, to_boost(m_settings.idle_wakeup));
                else
                    m_queue_cond.wait(lock);
                boost::this_thread::interruption_point();
                if (m_stop) {
                    APPLOG(log_level::warning) << "interrupted missed";
                    throw boost::thread_interrupted();
                }
                if (!m_items.empty()) break;
            }
        } catch (boost::thread_interrupted const&) {
            APPLOG(log_level::info) << "FaceRecognition: thread interrupted";
            running = false;
        } catch (boost::exception const& e) {
            APPLOG(log_level::warning) << "FaceRecognition: "
                                       << "exception: " << boost::diagnostic_information(e);
            failed = true;
        } catch (std::exception const& e) {
            APPLOG(log_level::warning) << "FaceRecognition: "
                                       << "exception: " << e.what();
            failed = true;
        } catch (...) {
            APPLOG(log_level::warning) << "FaceRecognition: unknown throw";
            running = false;
        }
        // The delay lies outside the first try, so an interruption during it needs a handler of
        // its own. It also keeps a lasting error from turning the loop into a busy one.
        if (failed) {
            try {
                boost::this_thread::sleep(to_boost(m_settings.restart_delay));
                APPLOG(log_level::warning) << "FaceRecognition: restart";
            } catch (boost::thread_interrupted const&) {
                running = false;
            }
        }
    }
    if (st.worker) {
        APPLOG(log_level::info) << "FaceRecognition: cleanup recognition context";
        st.worker.reset();
    }
}

} // namespace Logic
