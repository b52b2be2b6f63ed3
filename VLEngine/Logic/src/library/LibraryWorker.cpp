/*
 * Runs the library's background worker, which keeps the database in step with the files on disk.
 * start() begins watching the folder, with changes going into a queue, and launches a thread that
 * first compares the whole folder with the rows and then applies one queued change per pass.
 * Changes are written in batches, and face detection is paused while a backlog waits. stop() shuts
 * the queue, ends the monitor and joins the thread before it closes the database. Requests and
 * idle counts shared with other threads each have their own mutex.
 */
#include <memory>
#include <optional>
#include <sstream>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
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
#include "applog/current_exception.hpp"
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

// Guards the settings below, which are shared by all libraries in the process. start() takes a
// copy, so a later change does not reach a monitor that is already built.
std::mutex settings_mutex;
fsmon::notifier_settings monitor_settings;

fsmon::notifier_settings current_monitor_settings() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return monitor_settings;
}

// A pause token has no pointee: it is held while it owns its pending call.
bool held(boost::shared_ptr<void> const& token) {
    // Testing the pointer itself would give false even for a held token, since it points at
    // nothing; the use count shows the ownership.
    return token.use_count() != 0;
}

// Commits every 50 changes while more than 5 wait; counters move every 10.
constexpr std::size_t busy_threshold = 5;
constexpr std::size_t counter_step = 10;
// Must stay a multiple of counter_step, because the commit test sits inside the counter test.
constexpr std::size_t commit_step = 50;

// The "LibraryMonitor" counter: the library just opened, changes waiting after the first drain, or the
// queue run empty.
enum class monitor_state { idle, busy, opened };

// The numbers are written out so that reordering the enum does not change what readers of the
// counter see.
std::int64_t to_counter(monitor_state s) {
    switch (s) {
    case monitor_state::idle:
        return 0;
    case monitor_state::busy:
        return 1;
    case monitor_state::opened:
        return 2;
    }
    return 0;
}

// Logs the exception a pass of the worker loop ended with; false for one that is neither a
// std::exception nor a boost::exception, which ends the loop.
bool log_pass_failure(std::string const& prefix, char const* where) {
    // Must be called from inside a catch block, as it looks at the exception being handled.
    std::optional<std::string> const text = applog::current_exception_what();
    if (!text) {
        APPLOG(log_level::warning) << prefix << where << "unknown exception";
        return false;
    }
    APPLOG(log_level::warning) << prefix << where << "exception: " << *text;
    return true;
}

} // namespace

// recognition is created from the member `db`, because `database` has been moved from by then.
// Members are initialised in declaration order, so `db` has to stay declared before `recognition`.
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
    // The object must be owned by a shared_ptr, since start() and stop_handle() call
    // shared_from_this().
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

// Publishes the opening counters, then starts the monitor, then the thread. The monitor comes
// first so that changes made during the first comparison are queued, and because that comparison
// uses the monitor.
void Library::detail::start() {
    {
        dba::shared_transaction t(db);
        Notifier::SetCounter(t, "LibraryMonitor", to_counter(monitor_state::opened));
        Notifier::SetCounter(t, "RecognitionReady", 0);
        Notifier::SetCounter(t, "BackupStatus", 0);
        Notifier::SetCounter(t, "ImagesToBackup", 0);
        // Counts the photos that are absent and have a restore request, so that the counter is
        // right from the moment the library opens.
        Data::Lib::Images images(db);
        int const to_restore = dba::count(
            images, !images.present && images.restore_flag_ == Data::Lib::Images::restore_requested);
        Notifier::SetCounter(t, "ImagesToRestore", to_restore);
    }
    monitor = fsmon::monitor::construct(base_path, {library_internal::data_folder_name},
                                        current_monitor_settings());
    monitor->start(changes);
    APPLOG(log_level::info) << prefix() << "opened";
    // The bound call holds a shared_ptr to this object, which therefore lives at least until the
    // thread function has returned.
    thread = boost::make_shared<boost::thread>(boost::bind(&detail::thread_method, shared_from_this()));
}

// Runs as a cleanup and is noexcept, so an exception escaping from here would end the process.
// Failures are logged instead.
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
    // The cleanup holds its own shared_ptr, so the library object stays alive for stop() even if
    // the other owners are gone.
    return boostx::make_cleanup(stop_obj{shared_from_this()});
}

// Shuts down in an order that lets the worker finish its work. It must not be called on the worker
// thread, which it joins. Thread, monitor and recognition are reset on the way, so a second call
// skips them.
void Library::detail::stop() {
    APPLOG(log_level::info) << prefix() << "stop requested";
    // Comes first, so that a worker waiting for the next change wakes with the queue's shutdown
    // exception and ends its loop.
    changes.stop();
    stopping = true;
    APPLOG(log_level::info) << prefix() << "stopping monitor";
    if (monitor) monitor->stop();
    APPLOG(log_level::info) << prefix() << "stopping consumer";
    if (thread) {
        // The interrupt reaches a worker that is still in its first comparison and has not begun
        // to take changes.
        thread->interrupt();
        thread->join();
        thread.reset();
    }
    // Released only after the join, because the worker's comparison calls the monitor.
    monitor.reset();
    APPLOG(log_level::info) << prefix() << "stopping recognition";
    if (recognition) {
        recognition->stop();
        recognition.reset();
    }
    APPLOG(log_level::info) << prefix() << "close db";
    // The database closes last, since the worker commits its open batch as it ends.
    Data::LibDB::close();
    APPLOG(log_level::info) << prefix() << "stop done";
}

bool Library::detail::is_running() const {
    // Also set by the worker itself when the library folder disappears, so the answer can turn
    // false without a call to stop().
    if (stopping) return false;
    if (base_path.empty()) return false;
    if (!Data::LibDB::current()) return false;
    if (!thread) return false;
    return monitor && monitor->running();
}

// Remembers the album until add_image records a photo at this path. A second request for the same
// path replaces the first.
void Library::detail::put_image_in_album(bfs::path const& path, Data::Lib::AlbumId const& album) {
    boostx::mutex<detail>::scoped_lock lock(pending_mutex);
    pending_albums[path] = album;
}

// Keeps a caption waiting in the same way; add_image picks it up through take_pending_caption.
void Library::detail::set_image_caption(bfs::path const& path, std::string const& caption) {
    boostx::mutex<detail>::scoped_lock lock(pending_mutex);
    pending_captions[path] = caption;
}

void Library::detail::queue_for_detection(dba::unique_transaction const& t, Data::Lib::ImageId const& id) {
    APPLOG_ASSERT(detection);
    // Uses the transaction's own handle, so the request belongs to the same write as the new
    // photo's rows.
    detection->queue_image(id, t.db());
}

// Queues every present photo whose detection is not finished. It runs each time the change queue
// has run empty.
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

// Loads what the rows say about the files into a tree and has the monitor compare it with the
// disk, which puts the differences in the queue. It runs at the start and again after a batch was
// lost.
void Library::detail::initial_comparison() {
    try {
        APPLOG(log_level::info) << prefix() << "checking all image files listed in db";
        fsmon::tree_state state;
        {
            Data::Lib::ImagesWithFiles rows(db);
            unsigned const n = dba::query(dba::select(rows.file_path, rows.file_size, rows.file_date));
            for (rows.set_row(0); rows.current_row() < n; ++rows) {
                bfs::path const& p = rows.file_path.get();
                // A path with a root does not fit the tree of relative folders, and a row without
                // a date has nothing to compare. Both are queued directly, so that process_file
                // looks at them.
                if (p.has_root_path() || rows.file_date.is_null()) {
                    changes.push(fsmon::item(fsmon::item::MODIFY_FILE, p.string()));
                    continue;
                }
                std::filesystem::path const rel(p.string());
                // Grouped by folder, then by name: "2021/trip/a.jpg" is stored under "2021/trip"
                // as "a.jpg" with its size and its time in whole seconds. A file directly in the
                // library folder is stored under the empty path.
                state[rel.parent_path()][rel.filename().string()] = {
                    rows.file_size.get(), boost::posix_time::to_time_t(rows.file_date.get())};
            }
        }
        APPLOG_ASSERT(monitor);
        monitor->diff_tree(changes, state, [](std::filesystem::path const& p) {
            return supported_extension(bfs::path(p.string()));
        });
    } catch (synced_queue<fsmon::item>::shutdown const&) {
        // Passed on so that the worker ends; the handler below would let it carry on with a closed
        // queue. Other failures cost just this comparison, and live changes are still applied.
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

// Waits until the worker has gone idle once more than `seen`, a value the caller took from
// idle_passes() before making its change. With seen 3 it returns true when the count reaches 4,
// and false if the limit passes or the thread ends before that.
bool Library::detail::wait_idle_pass(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    idle_cond_.wait_for(lock, limit, [&] { return idle_passes_ > seen || thread_ended_; });
    return idle_passes_ > seen;
}

void Library::detail::set_monitor_settings(fsmon::notifier_settings const& settings) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    monitor_settings = settings;
}

// The worker loop's state between passes and its phases: settle the counters for the queue as it is
// (`report_queue`), then take one change and apply it (`apply_next_change`). A pass that fails is
// logged and the loop goes on, unless the failure is not an exception of a known kind.
class Library::detail::worker_loop {
  public:
    explicit worker_loop(detail& self) : self_(self) {}

    // The first comparison of the folder with the rows, with face detection paused until the queue
    // has run empty.
    void start() {
        self_.initial_comparison();
        // The number of differences found is the first peak, so the progress counters start from
        // the full amount.
        burst_max_ = self_.changes.size();
        {
            dba::shared_transaction t(self_.db);
            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(burst_max_));
            Notifier::SetCounter(t, "FilesTotal", static_cast<std::int64_t>(burst_max_));
        }
        pause_token_ = self_.detection->pause();
        // Lets an interrupt from stop() end the thread here, before the first pass.
        boost::this_thread::interruption_point();
        // With no differences found, the first pass goes straight to the idle state.
        empty_ = self_.changes.empty();
    }

    // One pass of the loop; false when the loop ends.
    bool pass() {
        // A logged failure in the first phase still counts as true, so a problem with the counters
        // does not keep the next change from being applied.
        return guarded("(top) ",
                       [this] {
                           report_queue();
                           return true;
                       }) &&
               guarded("", [this] { return apply_next_change(); });
    }

    // Commits the open batch. A COMMIT that fails loses the batch's changes: they are logged and found
    // again by a new comparison of the folder with the rows.
    void close_batch() {
        if (!batch_) return;
        // Taken out of the member before the commit, so that after a failure no dead batch is left
        // behind and the next change opens a new one.
        std::unique_ptr<dba::deferred_commit> closing = std::move(batch_);
        try {
            closing->commit();
        } catch (std::exception const& e) {
            APPLOG(log_level::error) << self_.prefix() << "write batch lost: " << e.what();
            // The failed batch must be gone before the comparison, which has to read the rows as
            // they stand without it.
            closing.reset();
            self_.initial_comparison();
        }
    }

    // May run twice, once from guarded() and once from thread_method; the second run finds no
    // batch and no pause to release.
    void finish() {
        APPLOG(log_level::info) << self_.prefix() << "thread terminated";
        close_batch();
        pause_token_.reset();
    }

    void release_pause() { pause_token_.reset(); }

  private:
    // Runs one phase; a queue shutdown ends the loop, other failures are logged.
    template <class Phase> bool guarded(char const* where, Phase phase) {
        // True means the loop goes on. A phase that returns false, a shutdown or an exception of
        // unknown kind leads to finish() and ends it.
        try {
            if (phase()) return true;
        } catch (synced_queue<fsmon::item>::shutdown const&) {
            APPLOG(log_level::info) << self_.prefix() << "queue shutdown";
        } catch (...) {
            if (log_pass_failure(self_.prefix(), where)) return true;
        }
        finish();
        return false;
    }

    // With the queue empty: counters to zero, face detection resumed, an idle pass noted. With a busy
    // queue: the monitor state raised (after the first drain) and the counters moved in steps.
    void report_queue() {
        if (empty_) {
            // The first backlog is done; from now on a long queue is reported as busy, while until
            // here the counter keeps showing the library as opened.
            self_.initial_scan = false;
            burst_max_ = 0;
            // Nothing is waiting, so the batch is written now and is not held open while the
            // worker waits for the next change.
            close_batch();
            // A lost batch has put its changes back: they are taken before the queue counts as empty.
            empty_ = self_.changes.empty();
        }
        if (empty_) {
            {
                dba::shared_transaction t(self_.db);
                Notifier::SetCounter(t, "FilesInQueue", 0);
                Notifier::SetCounter(t, "LibraryMonitor", to_counter(monitor_state::idle));
                Notifier::SetCounter(t, "FilesTotal", 0);
            }
            self_.resume_face_detection();
            if (held(pause_token_)) {
                APPLOG(log_level::info) << self_.prefix() << "resuming face detection";
                pause_token_.reset();
            }
            // Comes last, so that whoever waits in wait_idle_pass finds the batch written, the
            // counters at zero and detection resumed.
            self_.note_idle_pass();
            return;
        }
        std::size_t const n = self_.changes.size();
        // With five or fewer changes waiting the counters are left alone, so small edits cause no
        // flicker.
        if (n <= busy_threshold) return;
        dba::shared_transaction t(self_.db);
        if (!self_.initial_scan) Notifier::SetCounter(t, "LibraryMonitor", to_counter(monitor_state::busy));
        // A new peak restarts the progress display. With a peak of 200, a queue down to 190
        // updates FilesInQueue alone, 187 updates nothing, and 150 also commits the batch.
        if (n > burst_max_) {
            burst_max_ = n;
            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(n));
            Notifier::SetCounter(t, "FilesTotal", static_cast<std::int64_t>(n));
        } else if (n % counter_step == 0) {
            Notifier::SetCounter(t, "FilesInQueue", static_cast<std::int64_t>(n));
            if (n % commit_step == 0) close_batch();
        }
    }

    // Waits for the next change and applies it in the open batch; false when the library folder itself
    // went away, which closes the library.
    bool apply_next_change() {
        // Also refreshes `empty_`, which the pause test below and the next report_queue rely on.
        fsmon::item const change = self_.changes.pop(empty_);
        APPLOG(log_level::info) << self_.prefix() << change;
        // A single change with nothing behind it does not interrupt detection; a backlog does, and
        // the token then stays held until the queue is empty.
        if (!empty_ && !held(pause_token_)) {
            APPLOG(log_level::info) << self_.prefix() << "pausing face detection";
            pause_token_ = self_.detection->pause();
        }
        // Opened with the first change and kept across passes, so that many small transactions
        // share one commit.
        if (!batch_) batch_ = std::make_unique<dba::deferred_commit>(self_.db);
        bfs::path const path(change.path.string());
        switch (change.type) {
        case fsmon::item::NO_CHANGE:
        case fsmon::item::CREATE_DIR:
            break;
        case fsmon::item::CREATE_FILE:
        // process_file is not told which of the two happened; it gets the path alone.
        case fsmon::item::REMOVE_FILE:
            self_.process_file(path);
            break;
        case fsmon::item::MODIFY_FILE: {
            // Tells process_file whether this change reported a write to the file. The guard
            // clears the flag even when process_file throws, since the loop goes on and the next
            // change must not inherit it.
            self_.force_fingerprint_ = change.written;
            struct reset {
                bool& flag;
                ~reset() { flag = false; }
            } const guard{self_.force_fingerprint_};
            self_.process_file(path);
            break;
        }
        case fsmon::item::RENAME_FILE:
            self_.move_file(path, bfs::path(change.old_path.string()));
            break;
        case fsmon::item::RENAME_DIR:
            self_.rename_dir(path, bfs::path(change.old_path.string()));
            break;
        case fsmon::item::REMOVE_DIR:
            self_.check_dir(path);
            break;
        case fsmon::item::REMOVE_ROOT:
        case fsmon::item::RENAME_ROOT:
            APPLOG(log_level::info) << self_.prefix() << "library base directory removed";
            // stop() would join this very thread, so the worker does its part here: is_running()
            // turns false, the queue takes its shutdown, and the false result ends the loop.
            self_.stopping = true;
            self_.changes.stop();
            Data::LibDB::close();
            return false;
        }
        return true;
    }

    detail& self_;
    // Held while face detection is paused; resetting it lets detection go on.
    boost::shared_ptr<void> pause_token_;
    std::unique_ptr<dba::deferred_commit> batch_;
    // The longest the queue has been since it was last empty.
    std::size_t burst_max_ = 0;
    bool empty_ = false;
};

// The thread's body: the first comparison, then passes until one returns false. Failures inside a
// pass are handled there, so the handlers here mainly serve start().
void Library::detail::thread_method() {
    applog::module_guard guard(applog::module("LIBRARY", applog::module::thread), log_level::info);
    platform::set_lower_priority();

    // The end is marked before the loop's state goes, as the loop's last act.
    worker_loop loop(*this);
    struct end_mark {
        detail* self;
        ~end_mark() {
            // Wakes callers of wait_idle_pass, who would otherwise sit out their whole time limit
            // on a worker that will not go idle again.
            std::lock_guard<std::mutex> lock(self->idle_mutex_);
            self->thread_ended_ = true;
            self->idle_cond_.notify_all();
        }
    } const mark{this};

    try {
        loop.start();
        while (loop.pass()) {
        }
    } catch (synced_queue<fsmon::item>::shutdown const&) {
        APPLOG(log_level::info) << prefix() << "queue shutdown";
        loop.finish();
    } catch (boost::thread_interrupted const&) {
        APPLOG(log_level::info) << prefix() << "thread terminated";
        // start() opens no batch, so an interrupt there leaves nothing to commit and the pause is
        // all that has to be given back.
        loop.release_pause();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << prefix() << "exception: " << e.what();
        loop.finish();
    }
}

} // namespace Logic
