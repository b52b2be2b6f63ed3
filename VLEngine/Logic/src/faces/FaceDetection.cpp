/*
 * Detects faces in queued photos on a pool of low-priority worker threads. Queueing adds a photo
 * and its connection to a map and to one of two lists. A worker takes the entry off its list, but
 * the map keeps it until the work item is destroyed, so a photo in work is not queued again for
 * that connection. The worker loads and turns the photo, adds a missing thumbnail, runs the
 * detection and records the time taken. One mutex guards queue, pause and timing state and is
 * released during processing. Once halted, a pool does not run again.
 */
#include "Logic/FaceDetection.hpp"

#include <cstdlib>
#include <iterator>
#include <list>
#include <map>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <opencv2/core/core_c.h>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "FaceDetectionDetail.hpp"
#include "Logic/Library.hpp"
#include "Logic/Notifier.hpp"
#include "acquisition/platform.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "stdext/cleanup.hpp"
#include "stdext/mutex.hpp"
#include "vmk/context.hpp"

namespace Logic {

// FaceDetection::internal (external linkage) holds a map ordered by key_less, so the queue's key types
// live in a named namespace, not an anonymous one.
namespace face_detection_queue {

using applog::log_level;
using connection_ref = boost::weak_ptr<dba::db_sqlite::connection>;
using queue_key = std::pair<Data::Lib::ImageId, connection_ref>;
using lock_type = boostx::mutex<FaceDetection>::scoped_lock;
using work_item = boost::shared_ptr<queue_key const>;

// The number of samples after which the mean processing time becomes a moving average.
constexpr unsigned MEAN_SAMPLES = 40;

// The box of the library's database thumbnails (Data::Lib::ImagesThumbnails::save_thumbnail).
json::object const& thumbnail_box() {
    // Built by the first caller; C++ makes other workers wait for that initialisation, and
    // afterwards they share the object read-only.
    static json::object const box = [] {
        json::object b;
        b[json::string("MaxWidth")] = json::value(200);
        b[json::string("MaxHeight")] = json::value(200);
        return b;
    }();
    return box;
}

// By photo first, then by the connection's control block: one photo queued through two connections
// makes two entries.
struct key_less {
    bool operator()(queue_key const& a, queue_key const& b) const {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        // owner_before also orders expired references, so an entry keeps its place in the map
        // after its connection closes. Comparing locked pointers would change the order under the
        // map.
        return a.second.owner_before(b.second);
    }
};

} // namespace face_detection_queue

using namespace face_detection_queue;

struct FaceDetection::internal {
    // Declared ahead because the types are circular: the map's value points to a list_iterator,
    // which holds a position in a list of map iterators.
    struct list_iterator;
    using map_type = std::map<queue_key, boost::shared_ptr<list_iterator>, key_less>;
    using list_type = std::list<map_type::iterator>;
    struct list_iterator {
        list_type::iterator position;
        bool first; // in m_first_q
    };

    // Runs when the last copy of a pause token goes.
    struct unpause {
        // Weak, because a token may outlive the pool. It then finds nothing to wake and does not
        // keep the state alive.
        boost::weak_ptr<internal> self;
        void operator()() const {
            boost::shared_ptr<internal> const strong = self.lock();
            if (!strong) return;
            boostx::mutex<FaceDetection>::scoped_lock lock(strong->m_mutex);
            strong->m_pause_cond.notify_all();
            if (strong->m_map.size() > static_cast<std::size_t>(strong->m_num_threads))
                Notifier::SetStatus("ImagesInQueue", static_cast<std::int64_t>(strong->m_map.size()));
        }
    };

    // An empty models_path selects the "models" folder under the engine's resources. The path is
    // set here, before start creates a worker that could need a detection context.
    explicit internal(FaceDetection::settings const& s) : m_settings(s) {
        std::string const path =
            s.models_path.empty() ? (platform::engine_resources_path() / "models").string() : s.models_path;
        vmk::set_models_path(path.c_str());
    }

    // The work item's deleter: the entry leaves the map when the last copy of the item goes.
    struct erase_from_map {
        // A plain pointer is enough: the item lives inside thread_method, whose own shared_ptr
        // keeps the state alive longer. The map iterator stays valid while other entries come and
        // go.
        internal* self;
        map_type::iterator position;
        void operator()(queue_key const*) const {
            lock_type lock(self->m_mutex);
            self->m_map.erase(position);
            Notifier::SetStatus("ImagesInQueue", static_cast<std::int64_t>(self->m_map.size()));
        }
    };

    // The caller holds m_mutex. No flag is stored: the pause lasts exactly as long as some copy of
    // the token does.
    bool paused() const { return !m_pause.expired(); }

    // Seconds until the queue is done, for a caller that holds m_mutex. The count includes photos
    // in work: 10 entries at a mean of 2 s on 4 threads give 5. One entry at 0.5 s would give
    // 0.125 and is raised to 1, so pending work does not show as zero. While paused the result is
    // 0.
    float estimate() const {
        if (paused() || m_num_threads <= 0) return 0;
        std::size_t const count = m_map.size();
        float e = static_cast<float>(count) * m_mean_time / static_cast<float>(m_num_threads);
        if (count != 0 && e < 1) e = 1;
        return e;
    }

    // Interrupts the workers, wakes their waits and returns once all have ended.
    void halt() {
        {
            lock_type lock(m_mutex);
            // Set under the mutex, so a worker cannot test it and then miss the wake-up before it
            // starts to wait. Nothing sets it back to false.
            m_stop = true;
            m_threads.interrupt_all();
            m_pause_cond.notify_all();
            m_queue_cond.notify_all();
        }
        // Joined outside the lock, because workers need m_mutex to leave their waits and to erase
        // their entries. Holding it here would deadlock.
        m_threads.join_all();
    }

    void queue_first(Data::Lib::ImageId const& id, dba::db_sqlite const& db);
    void record_processing_time(float x);
    void process(work_item& item, vmk::context_type& context);
    static void thread_method(boost::shared_ptr<internal> self);

    // Inserts the key unless present; wakes workers when the queue was empty.
    std::pair<map_type::iterator, bool> insert(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
        // Looks at the lists, not the map, since the map also holds photos in work. The caller
        // holds m_mutex and links the new entry into a list before releasing it, so a woken worker
        // finds the entry complete.
        bool const was_empty = m_first_q.empty() && m_base_q.empty();
        auto inserted = m_map.emplace(queue_key(id, connection_ref(db.state)), nullptr);
        if (inserted.second && was_empty) m_queue_cond.notify_all();
        return inserted;
    }

    // Reports only a backlog: with 4 threads, 5 entries are published and 4 are not. Nothing is
    // published while paused; unpause catches up, and erase_from_map reports the falling count.
    void publish_queued() const {
        if (m_map.size() > static_cast<std::size_t>(m_num_threads) && !paused())
            Notifier::SetStatus("ImagesInQueue", static_cast<std::int64_t>(m_map.size()));
    }

    // Served strictly from the front, and before m_base_q.
    list_type m_first_q;
    // Filled at the back, but workers take a random element from it.
    list_type m_base_q;
    // Holds waiting photos and those in work. A set pointer tells where the entry is linked; a
    // null one means that a worker has taken it.
    map_type m_map;
    mutable boostx::mutex<FaceDetection> m_mutex;
    // Boost's conditions: their waits end with boost::thread_interrupted when stop interrupts a worker.
    boost::condition_variable_any m_queue_cond;
    // Separate from m_queue_cond: paused workers wait here without a time limit, and new photos do
    // not wake them.
    boost::condition_variable_any m_pause_cond;
    bool m_stop = false;
    // In seconds; a plain mean at first, then a moving one.
    float m_mean_time = 0;
    unsigned m_num_samples = 0;
    // The number asked for in start, even when settings keep the workers from being created.
    int m_num_threads = 0;
    boost::thread_group m_threads;
    boost::weak_ptr<void> m_pause;
    FaceDetection::settings const m_settings;
};

// Runs when the last handle from start goes, so that release blocks until the workers have ended.
void FaceDetection::deleter::operator()(FaceDetection* p) const {
    delete p;
}

FaceDetection::FaceDetection(settings const& s) : m_internal(boost::make_shared<internal>(s)) {
    Notifier::SetStatus("ImagesInQueue", 0);
    Notifier::SetStatus("TimeInQueue", 0);
}

FaceDetection::~FaceDetection() {
    APPLOG(log_level::info) << "FaceDetection: destructor";
    m_internal->halt();
    // Each worker held a copy of the pointer and has dropped it by now. A count above 1 means
    // someone else still holds the state, for instance an unpause call running at this moment.
    if (m_internal.use_count() != 1)
        APPLOG(log_level::warning) << "FaceDetection: internal state pointer not unique ("
                                   << m_internal.use_count() << ")";
    m_internal.reset();
    APPLOG(log_level::info) << "FaceDetection: destructor (done)";
}

boost::shared_ptr<FaceDetection> FaceDetection::start(unsigned n) {
    return start(n, settings());
}

boost::shared_ptr<FaceDetection> FaceDetection::start(unsigned n, settings const& s) {
    if (n == 0) applog::assertion_failed("n_threads>0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    boost::shared_ptr<FaceDetection> handle(new FaceDetection(s), deleter());
    APPLOG(log_level::info) << "FaceDetection: starting " << n << " threads";
    boost::shared_ptr<internal> const& state = handle->m_internal;
    // Capturing state by value copies the shared_ptr, although state is a reference, so each
    // thread keeps the shared state alive by itself.
    if (s.start_workers)
        for (unsigned i = 0; i < n; ++i)
            state->m_threads.create_thread([state] { internal::thread_method(state); });
    // The workers may already be running and reading the count, hence the lock. Until it is set,
    // estimate sees 0 threads and returns 0 instead of dividing.
    lock_type lock(state->m_mutex);
    state->m_num_threads = static_cast<int>(n);
    return handle;
}

void FaceDetection::stop() {
    APPLOG(log_level::info) << "FaceDetection::stop() start";
    m_internal->halt();
    APPLOG(log_level::info) << "FaceDetection::stop() done";
}

// Keeps workers from taking further photos; one already in work is finished. Overlapping callers
// share one token, and work resumes when the last copy is gone.
boost::shared_ptr<void> FaceDetection::pause() {
    boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
    // Tokens have no pointee: a live token is one that still owns its pending call.
    boost::shared_ptr<void> current = m_internal->m_pause.lock();
    if (current.use_count() != 0) return current;
    boost::shared_ptr<void> token = boostx::make_cleanup(internal::unpause{m_internal});
    m_internal->m_pause = token;
    APPLOG(log_level::info) << "FaceDetection: paused";
    Notifier::SetStatus("TimeInQueue", 0);
    return token;
}

bool FaceDetection::is_paused() const {
    boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
    return m_internal->paused();
}

// A photo already waiting or in work for this connection is left as it is, so a repeated call
// neither duplicates nor moves it.
void FaceDetection::queue_image(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
    internal& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    auto const inserted = s.insert(id, db);
    if (!inserted.second) return;
    s.m_base_q.push_back(inserted.first);
    // Set only after push_back, because it records the position of the new node. It lets
    // queue_first move the entry later without searching the list.
    inserted.first->second = boost::shared_ptr<internal::list_iterator>(
        new internal::list_iterator{std::prev(s.m_base_q.end()), false});
    s.publish_queued();
}

// The caller holds m_mutex. The latest request goes first: asking for A and then B gives B, A.
void FaceDetection::internal::queue_first(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
    auto const inserted = insert(id, db);
    if (inserted.second) {
        m_first_q.push_front(inserted.first);
        inserted.first->second = boost::shared_ptr<list_iterator>(new list_iterator{m_first_q.begin(), true});
        publish_queued();
        return;
    }
    boost::shared_ptr<list_iterator> const& place = inserted.first->second;
    if (!place) return; // a worker holds it
    list_type& from = place->first ? m_first_q : m_base_q;
    // splice relinks the node without copying it, so stored iterators stay valid. It also works
    // when the entry is already in m_first_q.
    m_first_q.splice(m_first_q.begin(), from, place->position);
    place->position = m_first_q.begin();
    place->first = true;
}

void FaceDetection::queue_image_first(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
    lock_type lock(m_internal->m_mutex);
    m_internal->queue_first(id, db);
}

std::pair<unsigned, float> FaceDetection::queue_status() const {
    lock_type lock(m_internal->m_mutex);
    return {static_cast<unsigned>(m_internal->m_map.size()), m_internal->estimate()};
}

// Lists waiting photos only, so it can be shorter than the count from queue_status, which includes
// those in work. The m_base_q part is in order of arrival, not the order in which workers will
// take it.
std::vector<Data::Lib::ImageId> FaceDetection::queued_images() const {
    internal const& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    std::vector<Data::Lib::ImageId> out;
    for (auto const& entry : s.m_first_q)
        out.push_back(entry->first.first);
    for (auto const& entry : s.m_base_q)
        out.push_back(entry->first.first);
    return out;
}

void FaceDetection::record_processing_time(float seconds) {
    m_internal->record_processing_time(seconds);
}

void FaceDetection::internal::record_processing_time(float x) {
    lock_type lock(m_mutex);
    unsigned const k = m_num_samples;
    if (k < MEAN_SAMPLES) {
        // Exact mean of the first 40 samples: with one sample of 2 s, a new one of 4 s gives (4 +
        // 2 * 1) / 2 = 3.
        m_mean_time = (x + m_mean_time * static_cast<float>(k)) / static_cast<float>(k + 1);
        m_num_samples = k + 1;
    } else {
        // From here on a new sample weighs 1/40: a mean of 2 s and a sample of 4 s give (78 + 4) /
        // 40 = 2.05. m_num_samples stays at 40.
        m_mean_time = (m_mean_time * 39.0f + x) / 40.0f;
    }
    float const eta = estimate();
    APPLOG(log_level::info) << "  MEAN_SAMPLES=" << MEAN_SAMPLES << "  num_samples=" << m_num_samples
                            << "  mean_time=" << static_cast<double>(m_mean_time)
                            << "  queue_size=" << m_map.size() << "  threads=" << m_num_threads
                            << "  eta=" << static_cast<double>(eta);
    // The cast drops the fraction, so 1.9 is shown as 1.
    Notifier::SetStatus("TimeInQueue", static_cast<std::int64_t>(eta));
}

void FaceDetection::internal::process(work_item& item, vmk::context_type& context) {
    // Copied, because item points at the key inside the map node, which is destroyed by
    // item.reset() further down.
    Data::Lib::ImageId const id = item->first;
    connection_ref const weak_db = item->second;
    std::string const prefix = "FaceDetection[" + std::to_string(id.value()) + "] ";
    boost::shared_ptr<IplImage const> photo;
    CvSize unedited = cvSize(0, 0);
    json::array rotation;
    boost::posix_time::ptime started;
    {
        // Held only for this block. Detection gets the weak reference, so this method does not
        // keep the database open during the long step.
        boost::shared_ptr<dba::db_sqlite::connection> const held = weak_db.lock();
        if (!held) {
            APPLOG(log_level::warning) << prefix << "database has been closed";
            return;
        }
        dba::db_sqlite const db(held);
        Data::Lib::Images row(db);
        if (dba::query(dba::select(row.processed, row.file_size, row.file_hash, row.manipulations,
                                   row.serial_number),
                       row.imageid == id) != 1) {
            APPLOG(log_level::warning) << prefix << "image record not found";
            return;
        }
        if (row.processed.get() > 1) {
            APPLOG(log_level::warning) << prefix << "image already processed";
            return;
        }
        // Lets a stop take effect before the costly load. The early returns above come before the
        // clock starts and do not affect the mean time.
        boost::this_thread::interruption_point();
        started = boost::posix_time::microsec_clock::universal_time();
        APPLOG(log_level::info) << prefix << "processing started";
        Image image = Data::Lib::ImagesFiles(db).load_image(id, row.file_size.get(), row.file_hash.get());
        if (!image.pixels) {
            APPLOG(log_level::warning) << prefix << "failed to load image";
            Library::imageLoadFailed(id);
            return;
        }
        // Taken before the turn: a 4000x3000 photo turned by 90 degrees is processed as 3000x4000,
        // but this size stays 4000x3000.
        unedited = cvSize(image.pixels->width, image.pixels->height);
        json::array const manipulations =
            row.manipulations.is_null() ? json::array() : row.manipulations.get();
        rotation = face_detection::rotation_manipulations(manipulations);
        Image copy = image; // shares the pixels; an edit replaces them in one image only
        apply_manipulations(image, rotation);
        Data::Lib::ImagesThumbnails thumbnails(db);
        if (dba::query(dba::select(thumbnails.imageid), thumbnails.imageid == id) == 0) {
            Image picture = image;
            // Different sizes mean there are edits beyond the turn. A turn plus one other edit
            // gives 2 against 1, so the full list is applied to the unturned copy; with a turn
            // alone the turned image serves as the picture.
            if (manipulations.size() != rotation.size()) {
                apply_manipulations(copy, manipulations);
                picture = copy;
            }
            // Shrunk to the thumbnail's box before the transaction, which holds every writer of the
            // library (the other workers' thumbnails and storage too): a picture that fits the box is
            // stored as it is, so the transaction holds only the JPEG and its row.
            scale_image(picture, thumbnail_box());
            dba::unique_transaction t(db);
            thumbnails.save_thumbnail(id, row.serial_number.get(), picture);
            t.commit();
        }
        photo = image.pixels;
    }
    // Made for the worker's first photo that gets this far. The reference belongs to
    // thread_method, so later photos reuse the context.
    if (!context) context = face_detection::make_detection_context();
    bool const stored = face_detection::do_face_detection(id, photo, unedited, rotation, weak_db, context);
    photo.reset();
    boost::shared_ptr<dba::db_sqlite::connection> const held = weak_db.lock();
    // Must come before queue_first: while the item lives, its map entry exists with a null place,
    // and the re-queue would be taken for a duplicate and dropped. The deleter also locks m_mutex
    // itself, so it runs before the lock below is taken.
    item.reset();
    if (!stored && held) {
        APPLOG(log_level::info) << prefix << "image modified, re-queueing";
        lock_type lock(m_mutex);
        queue_first(id, dba::db_sqlite(held));
    }
    long long const elapsed_ms =
        (boost::posix_time::microsec_clock::universal_time() - started).total_milliseconds();
    record_processing_time(static_cast<float>(elapsed_ms) / 1000.0f);
    APPLOG(log_level::info) << prefix << "finished";
}

void FaceDetection::internal::thread_method(boost::shared_ptr<internal> self) {
    applog::module_guard guard(applog::module("FACEDET", applog::module::numbered | applog::module::thread),
                               log_level::info);
    platform::set_lower_thread_priority();
    internal& s = *self;
    auto const to_boost = [](std::chrono::milliseconds d) {
        return boost::posix_time::milliseconds(d.count());
    };
    // Lives outside the loop so that it survives from photo to photo, and also a failed one.
    vmk::context_type context;
    for (bool running = true; running;) {
        bool failed = false;
        try {
            auto const idle_start = std::chrono::steady_clock::now();
            // Declared before lock, so that it is destroyed after it: the item's deleter locks
            // m_mutex again.
            work_item item;
            lock_type lock(s.m_mutex);
            while (!s.m_stop) {
                // Tested again after each wake-up, since a new pause may have begun by then. It
                // comes before the queue test, so a paused worker takes nothing even when photos
                // wait.
                if (s.paused()) {
                    s.m_pause_cond.wait(lock);
                    continue;
                }
                if (!s.m_first_q.empty() || !s.m_base_q.empty()) break;
                // Checked only when the worker wakes. With an idle_wait of 10 s and an
                // idle_release of 25 s, an undisturbed worker releases at about 30 s.
                if (context && std::chrono::steady_clock::now() - idle_start >= s.m_settings.idle_release) {
                    APPLOG(log_level::info) << "FaceDetection: releasing detection context";
                    context.reset();
                }
                // The timed wait serves only to notice the idle limit; without a context there is
                // nothing to release and the worker sleeps until notified.
                if (context)
                    s.m_queue_cond.timed_wait(lock, to_boost(s.m_settings.idle_wait));
                else
                    s.m_queue_cond.wait(lock);
            }
            // The loop can end through m_stop without an interruptible wait; a pending
            // interruption is raised here, before a photo is taken.
            boost::this_thread::interruption_point();
            if (s.m_stop) {
                APPLOG(log_level::warning) << "interrupted missed";
                throw boost::thread_interrupted();
            }
            list_type::iterator taken;
            list_type* from = nullptr;
            if (!s.m_first_q.empty()) {
                from = &s.m_first_q;
                taken = s.m_first_q.begin();
            } else {
                from = &s.m_base_q;
                // The loop above ended with a photo waiting, so the size is not zero here. With 5
                // entries, a random value of 13 picks index 3, the fourth.
                taken =
                    std::next(s.m_base_q.begin(),
                              static_cast<long>(static_cast<std::size_t>(std::rand()) % s.m_base_q.size()));
            }
            // Copied out first, because erasing the list node destroys the iterator stored in it.
            map_type::iterator const position = *taken;
            from->erase(taken);
            // Marks the entry as held by a worker; queue_first then leaves it alone instead of
            // using a dead list position.
            position->second.reset();
            item = work_item(&position->first, erase_from_map{&s, position});
            // process takes the mutex itself, and the other workers need it to fetch photos
            // meanwhile.
            lock.unlock();
            s.process(item, context);
        } catch (boost::thread_interrupted const&) {
            APPLOG(log_level::info) << "FaceDetection: thread interrupted";
            running = false;
        } catch (boost::exception const& e) {
            APPLOG(log_level::warning) << "FaceDetection: "
                                       << "exception: " << boost::diagnostic_information(e);
            // The photo is not put back: leaving the try block destroyed the item and removed its
            // entry, so it must be queued again to be retried.
            failed = true;
        } catch (std::exception const& e) {
            APPLOG(log_level::warning) << "FaceDetection: "
                                       << "exception: " << e.what();
            failed = true;
        }
        if (failed) {
            try {
                // Sleeps outside the handlers, with neither lock nor item held. The sleep can be
                // interrupted, and its own try block keeps that exception from leaving the thread
                // function.
                boost::this_thread::sleep(to_boost(s.m_settings.exception_sleep));
            } catch (boost::thread_interrupted const&) {
                APPLOG(log_level::info) << "FaceDetection: thread interrupted";
                running = false;
            }
        }
    }
    if (context) {
        APPLOG(log_level::info) << "FaceDetection: cleanup detection context";
        context.reset();
    }
}

} // namespace Logic
