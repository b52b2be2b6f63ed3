/*
 * Keeps the database rows of one image library in step with its folder. start() sets the counters,
 * starts a monitor that feeds the changes queue, and then a worker thread. The worker first
 * compares the rows with the files on disk, then takes one change at a time and groups the writes
 * in a batch that is committed when the queue runs dry. Face detection is paused while changes
 * wait and resumed on the idle pass. stop() shuts the queue down first, so that the worker leaves
 * its loop, and only then takes down the other parts.
 */
#include <memory>
#include <sstream>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesWithFiles.hpp"
#include "LibraryDetail.hpp"
#include "LibraryInternal.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/FaceRecognition.hpp"
#include "Logic/Notifier.hpp"
#include "acquisition/platform.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "fsmon/quoted.hpp"
#include "stdext/cleanup.hpp"

namespace Logic {

namespace {

using applog::log_level;
namespace bfs = boost::filesystem;

// Guards monitor_settings, which all libraries of the process share. start() works on a copy, so a
// later change counts only from the next start().
std::mutex settings_mutex;
fsmon::notifier_settings monitor_settings;

fsmon::notifier_settings current_monitor_settings() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return monitor_settings;
}

// A pause token has no pointee: it is held while it owns its pending call.
bool held(boost::shared_ptr<void> const& token) {
    return token.use_count() != 0;
}

// Commits every 50 changes while more than 5 wait; counters move every 10.
constexpr std::size_t busy_threshold = 5;
constexpr std::size_t counter_step = 10;
constexpr std::size_t commit_step = 50;

} // namespace

// recognition is built from the member db, because the parameter has been moved from by then; db
// has to stay declared before recognition in the class.
Library::detail::detail(std::filesystem::path base, dba::db_sqlite database,
                        boost::shared_ptr<FaceDetection> det)
    : base_path(std::move(base)), db(std::move(database)), detection(std::move(det)),
      recognition(FaceRecognition::create(db)) {}

Library::detail::~detail() {
    monitor.reset();
    thread.reset();
    recognition.reset();
    APPLOG(log_level::info) << prefix() << "closed";
}

boost::shared_ptr<Library::detail>
Library::detail::construct(std::filesystem::path const& base_path, dba::db_sqlite const& db,
                           boost::shared_ptr<FaceDetection> const& detection) {
    return boost::make_shared<detail>(base_path, db, detection);
}

std::string Library::detail::prefix() const {
    std::ostringstream out;
    out << "Lib[" << fsmon::quoted(base_path) << "] ";
    return out.str();
}

void Library::detail::set_counter(char const* name, std::int64_t value) {
    dba::shared_transaction t(db);
    Notifier::SetCounter(t, name, value);
}

// Needs an object owned by a shared_ptr, as shared_from_this() is handed to the thread; that
// reference keeps the object alive at least until thread_method returns. LibraryMonitor starts at
// 2, goes to 1 when more than 5 changes wait after the first scan, and to 0 on an idle pass.
void Library::detail::start() {
    {
        dba::shared_transaction t(db);
        Notifier::SetCounter(t, "LibraryMonitor", 2);
        Notifier::SetCounter(t, "RecognitionReady", 0);
        Notifier::SetCounter(t, "BackupStatus", 0);
        Notifier::SetCounter(t, "ImagesToBackup", 0);
        Data::Lib::Images images(db);
        int const to_restore = dba::count(
            images, !images.present && images.restore_flag_ == Data::Lib::Images::restore_requested);
        Notifier::SetCounter(t, "ImagesToRestore", to_restore);
    }
    monitor = fsmon::monitor::construct(base_path, {library_internal::data_folder_name},
                                        current_monitor_settings());
    // The monitor runs before the worker exists, so a change made during the worker's first
    // comparison lands in the same queue and is not missed.
    monitor->start(changes);
    APPLOG(log_level::info) << prefix() << "opened";
    thread = boost::make_shared<boost::thread>(boost::bind(&detail::thread_method, shared_from_this()));
}

// Catches everything because the operator is noexcept: an exception leaving it would end the
// process through std::terminate.
void Library::detail::stop_obj::operator()() const noexcept {
    try {
        self->stop();
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << self->prefix() << "stop failed: " << e.what();
    } catch (...) {
        APPLOG(log_level::error) << self->prefix() << "stop failed";
    }
}

boost::shared_ptr<void> Library::detail::stop_handle() {
    return boostx::make_cleanup(stop_obj{shared_from_this()});
}

void Library::detail::stop() {
    APPLOG(log_level::info) << prefix() << "stop requested";
    // The queue is stopped before the thread is joined; otherwise the worker could sit in
    // changes.pop() and join() would depend on the interrupt alone.
    changes.stop();
    stopping = true;
    APPLOG(log_level::info) << prefix() << "stopping monitor";
    if (monitor) monitor->stop();
    APPLOG(log_level::info) << prefix() << "stopping consumer";
    // join() comes before the monitor is released and the database closed, because the worker uses
    // both until thread_method returns. The null tests let a second call pass over what the first
    // has released.
    if (thread) {
        thread->interrupt();
        thread->join();
        thread.reset();
    }
    monitor.reset();
    APPLOG(log_level::info) << prefix() << "stopping recognition";
    if (recognition) {
        recognition->stop();
        recognition.reset();
    }
    APPLOG(log_level::info) << prefix() << "close db";
    Data::LibDB::close();
    APPLOG(log_level::info) << prefix() << "stop done";
}

// True only while no stop was asked for and the base path, open database, thread and running
// monitor are all there. The worker sets stopping itself when the base directory goes away, so
// this can turn false before stop() is called.
bool Library::detail::is_running() const {
    if (stopping) return false;
    if (base_path.empty()) return false;
    if (!Data::LibDB::current()) return false;
    if (!thread) return false;
    return monitor && monitor->running();
}

// Keyed by path under pending_mutex; a second call for the same path replaces the album noted
// before. set_image_caption does the same for captions under the same mutex.
void Library::detail::put_image_in_album(bfs::path const& path, Data::Lib::AlbumId const& album) {
    boostx::mutex<detail>::scoped_lock lock(pending_mutex);
    pending_albums[path] = album;
}

void Library::detail::set_image_caption(bfs::path const& path, std::string const& caption) {
    boostx::mutex<detail>::scoped_lock lock(pending_mutex);
    pending_captions[path] = caption;
}

void Library::detail::queue_for_detection(dba::unique_transaction const& t, Data::Lib::ImageId const& id) {
    APPLOG_ASSERT(detection);
    detection->queue_image(id, t.db());
}

// Takes present images with no processed value or one below detected, ordered by that value. It
// runs on each idle pass, so an image still undetected is handed to queue_image again each time.
void Library::detail::resume_face_detection() {
    APPLOG(log_level::info) << prefix() << "checking for images that need face detection";
    APPLOG_ASSERT(detection);
    dba::db_sqlite const copy = db;
    Data::Lib::Images images(copy);
    unsigned const rows = dba::query(
        dba::select(images.imageid),
        images.present && (images.processed.isNull() || images.processed < Data::Lib::Images::detected),
        dba::order(images.processed));
    for (images.set_row(0); images.current_row() < rows; ++images)
        detection->queue_image(images.imageid.get(), copy);
}

// Builds the folder's state as the rows describe it and lets the monitor queue what differs on
// disk. Runs at thread start and again after a lost batch. An error while reading the rows is
// logged and skips the diff, so the files are not held against a partial list.
void Library::detail::initial_comparison() {
    try {
        APPLOG(log_level::info) << prefix() << "checking all image files listed in db";
        fsmon::tree_state state;
        {
            Data::Lib::ImagesWithFiles rows(db);
            unsigned const n = dba::query(dba::select(rows.file_path, rows.file_size, rows.file_date));
            for (rows.set_row(0); rows.current_row() < n; ++rows) {
                bfs::path const& p = rows.file_path.get();
                // An absolute path or a row without a file date has no place in the relative,
                // dated tree, so it is queued as a MODIFY_FILE for process_file to look at.
                if (p.has_root_path() || rows.file_date.is_null()) {
                    changes.push(fsmon::item(fsmon::item::MODIFY_FILE, p.string()));
                    continue;
                }
                std::filesystem::path const rel(p.string());
                // The tree leads from folder to file name to size and time: "2020/a.jpg" with 5000
                // bytes becomes state["2020"]["a.jpg"] = {5000, time}. A file at the top has an
                // empty folder key.
                state[rel.parent_path()][rel.filename().string()] = {
                    rows.file_size.get(), boost::posix_time::to_time_t(rows.file_date.get())};
            }
        }
        APPLOG_ASSERT(monitor);
        monitor->diff_tree(changes, state, [](std::filesystem::path const& p) {
            return supported_extension(bfs::path(p.string()));
        });
    } catch (synced_queue<fsmon::item>::shutdown const&) {
        throw;
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << prefix() << "exception: " << e.what();
    }
}

void Library::detail::note_idle_pass() {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    ++idle_passes_;
    idle_cond_.notify_all();
}

std::uint64_t Library::detail::idle_passes() const {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    return idle_passes_;
}

// A caller reads idle_passes(), makes a change and waits with that number: with seen = 4 it gets
// true once the count reaches 5. It gets false on timeout and also when the worker has ended
// without a further pass, which is why thread_ended_ ends the wait too.
bool Library::detail::wait_idle_pass(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    idle_cond_.wait_for(lock, limit, [&] { return idle_passes_ > seen || thread_ended_; });
    return idle_passes_ > seen;
}

void Library::detail::set_monitor_settings(fsmon::notifier_settings const& settings) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    monitor_settings = settings;
}

void Library::detail::thread_method() {
    applog::module_guard guard(applog::module("LIBRARY", applog::module::thread), log_level::info);
    platform::set_lower_priority();

    boost::shared_ptr<void> pause_token;
    std::unique_ptr<dba::deferred_commit> batch;
    // Its destructor runs on every way out of thread_method, so a waiter in wait_idle_pass is
    // woken even when the thread ends through an exception.
    struct end_mark {
        detail* self;
        ~end_mark() {
            std::lock_guard<std::mutex> lock(self->idle_mutex_);
            self->thread_ended_ = true;
            self->idle_cond_.notify_all();
        }
    } const mark{this};

    // Commits the open batch. A COMMIT that fails loses the batch's changes: they are logged and found
    // again by a new comparison of the folder with the rows.
    auto close_batch = [&] {
        if (!batch) return;
        std::unique_ptr<dba::deferred_commit> closing = std::move(batch);
        try {
            closing->commit();
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << prefix() << "write batch lost: " << e.what();
            // The failed batch is ended before the rows are read again, so the comparison works
            // from what was really stored.
            closing.reset();
            initial_comparison();
        }
    };
    auto finish = [&] {
        APPLOG(log_level::info) << prefix() << "thread terminated";
        close_batch();
        pause_token.reset();
    };

    try {
        initial_comparison();
        std::size_t burst_max = changes.size();
        {
            dba::shared_transaction t(db);
            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(burst_max));
            Notifier::SetCounter(t, "FilesTotal", static_cast<std::int64_t>(burst_max));
        }
        pause_token = detection->pause();
        boost::this_thread::interruption_point();
        bool empty = changes.empty();

        for (;;) {
            try {
                if (empty) {
                    initial_scan = false;
                    burst_max = 0;
                    close_batch();
                    // A lost batch has put its changes back: they are taken before the queue counts
                    // as empty.
                    empty = changes.empty();
                }
                // The batch has been closed above before note_idle_pass() tells the waiters, so
                // they find the changes committed.
                if (empty) {
                    {
                        dba::shared_transaction t(db);
                        Notifier::SetCounter(t, "FilesInQueue", 0);
                        Notifier::SetCounter(t, "LibraryMonitor", 0);
                        Notifier::SetCounter(t, "FilesTotal", 0);
                    }
                    resume_face_detection();
                    if (held(pause_token)) {
                        APPLOG(log_level::info) << prefix() << "resuming face detection";
                        pause_token.reset();
                    }
                    note_idle_pass();
                } else {
                    std::size_t const n = changes.size();
                    // A burst of 120 after an idle pass, taken one by one: 120 exceeds burst_max 0
                    // and sets both counters; 119 to 111 change nothing; 110 moves FilesInQueue;
                    // 100 moves it and also commits. Queues of 5 or fewer leave counters and batch
                    // alone until the queue is empty.
                    if (n > busy_threshold) {
                        dba::shared_transaction t(db);
                        if (!initial_scan) Notifier::SetCounter(t, "LibraryMonitor", 1);
                        if (n > burst_max) {
                            burst_max = n;
                            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(n));
                            Notifier::SetCounter(t, "FilesTotal", static_cast<std::int64_t>(n));
                        } else if (n % counter_step == 0) {
                            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(n));
                            if (n % commit_step == 0) close_batch();
                        }
                    }
                }
            } catch (synced_queue<fsmon::item>::shutdown const&) {
                APPLOG(log_level::info) << prefix() << "queue shutdown";
                finish();
                return;
            } catch (boost::exception const& e) {
                APPLOG(log_level::warning)
                    << prefix() << "(top) exception: " << boost::diagnostic_information(e);
            } catch (std::exception const& e) {
                APPLOG(log_level::warning) << prefix() << "(top) exception: " << e.what();
            } catch (...) {
                APPLOG(log_level::warning) << prefix() << "(top) unknown exception";
                finish();
                return;
            }

            try {
                fsmon::item const change = changes.pop(empty);
                APPLOG(log_level::info) << prefix() << change;
                if (!empty && !held(pause_token)) {
                    APPLOG(log_level::info) << prefix() << "pausing face detection";
                    pause_token = detection->pause();
                }
                // Opened with the first change after a commit and kept across turns, so the writes
                // of many changes share one commit.
                if (!batch) batch = std::make_unique<dba::deferred_commit>(db);
                bfs::path const path(change.path.string());
                switch (change.type) {
                case fsmon::item::NO_CHANGE:
                case fsmon::item::CREATE_DIR:
                    break;
                case fsmon::item::CREATE_FILE:
                case fsmon::item::REMOVE_FILE:
                    process_file(path);
                    break;
                case fsmon::item::MODIFY_FILE: {
                    // Handed to process_file through the member, not as an argument; the guard
                    // clears it even when process_file throws, so the flag does not carry over to
                    // the next change.
                    force_fingerprint_ = change.written;
                    struct reset {
                        bool& flag;
                        ~reset() { flag = false; }
                    } const guard{force_fingerprint_};
                    process_file(path);
                    break;
                }
                case fsmon::item::RENAME_FILE:
                    move_file(path, bfs::path(change.old_path.string()));
                    break;
                case fsmon::item::RENAME_DIR:
                    rename_dir(path, bfs::path(change.old_path.string()));
                    break;
                case fsmon::item::REMOVE_DIR:
                    check_dir(path);
                    break;
                case fsmon::item::REMOVE_ROOT:
                case fsmon::item::RENAME_ROOT:
                    APPLOG(log_level::info) << prefix() << "library base directory removed";
                    stopping = true;
                    changes.stop();
                    Data::LibDB::close();
                    finish();
                    return;
                }
            } catch (synced_queue<fsmon::item>::shutdown const&) {
                APPLOG(log_level::info) << prefix() << "queue shutdown";
                finish();
                return;
            } catch (boost::exception const& e) {
                APPLOG(log_level::warning) << prefix() << "exception: " << boost::diagnostic_information(e);
            } catch (std::exception const& e) {
                APPLOG(log_level::warning) << prefix() << "exception: " << e.what();
            } catch (...) {
                // boost::thread_interrupted is derived neither from std::exception nor from
                // boost::exception, so an interrupt inside this block arrives here and ends the
                // thread.
                APPLOG(log_level::warning) << prefix() << "unknown exception";
                finish();
                return;
            }
        }
    } catch (synced_queue<fsmon::item>::shutdown const&) {
        APPLOG(log_level::info) << prefix() << "queue shutdown";
        finish();
    } catch (boost::thread_interrupted const&) {
        APPLOG(log_level::info) << prefix() << "thread terminated";
        pause_token.reset();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << prefix() << "exception: " << e.what();
        finish();
    }
}

} // namespace Logic
