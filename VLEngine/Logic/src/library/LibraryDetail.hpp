#pragma once
// The running library: one object per open library folder. It owns the folder monitor, the change
// queue the monitor fills and the "LIBRARY" thread that drains it, one change at a time, keeping the
// image and image-file rows in step with the photo files. Used only inside this library and its tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <opencv2/core/types_c.h>

#include "Data/Ids.hpp"
#include "Logic/BackupManager.hpp"
#include "Logic/Library.hpp"
#include "dba/db_sqlite.hpp"
#include "fsmon/change_notifier.hpp"
#include "fsmon/item.hpp"
#include "fsmon/monitor.hpp"
#include "fsmon/synced_queue.hpp"
#include "stdext/mutex.hpp"

namespace dba {
class unique_transaction;
}
namespace Data::Lib {
class Images;
class ImagesFiles;
} // namespace Data::Lib

namespace Logic {

class FaceDetection;
class FaceRecognition;

class Library::detail : public boost::enable_shared_from_this<Library::detail> {
  public:
    // What Exif gives for a new image.
    struct exif_data_struct {
        std::optional<boost::posix_time::ptime> date;
        std::optional<unsigned> rotation; // 90, 180 or 270
    };

    // The values of one image-file row that the removal of a file needs.
    struct file_row {
        Data::Lib::ImageId imageid;
        boost::filesystem::path path;
        boost::posix_time::ptime date; // not_a_date_time when NULL
        static file_row of(Data::Lib::ImagesFiles const& row);
    };

    // Calling it stops the worker; the stop handle runs it when its last copy goes.
    struct stop_obj {
        boost::shared_ptr<detail> self;
        void operator()() const noexcept;
    };

    detail(std::filesystem::path base_path, dba::db_sqlite db, boost::shared_ptr<FaceDetection> detection);
    ~detail();
    detail(detail const&) = delete;
    detail& operator=(detail const&) = delete;

    static boost::shared_ptr<detail> construct(std::filesystem::path const& base_path,
                                               dba::db_sqlite const& db,
                                               boost::shared_ptr<FaceDetection> const& detection);

    // Publishes the opening counters, starts the monitor and the worker thread.
    void start();
    // The stop sequence; runs once, when the stop handle's last copy goes.
    void stop();
    boost::shared_ptr<void> stop_handle();
    // Whether the worker runs: not stopping, a folder, a current library database ("library not open"
    // is thrown without one), a thread and a running monitor.
    bool is_running() const;

    void resume_face_detection();
    void queue_for_detection(dba::unique_transaction const& t, Data::Lib::ImageId const& id);

    void put_image_in_album(boost::filesystem::path const& path, Data::Lib::AlbumId const& album);
    void set_image_caption(boost::filesystem::path const& path, std::string const& caption);

    // File changes.
    void process_file(boost::filesystem::path const& path);
    static bool supported_extension(boost::filesystem::path const& path);
    void mark_faces_dirty(dba::unique_transaction const& t, Data::Lib::Images const& image);

    // New image records.
    void add_image(dba::unique_transaction const& t, boost::filesystem::path const& rel_path,
                   boost::posix_time::ptime const& file_date, std::string const& hash, std::uint64_t size,
                   Data::Lib::ImageId const& old_image);
    std::optional<CvSize> image_dimensions(boost::filesystem::path const& rel_path);
    static CvSize file_dimensions(boost::filesystem::path const& path);
    static exif_data_struct read_exif_dates(boost::filesystem::path const& path);
    void add_image_to_album(dba::unique_transaction const& t, boost::filesystem::path const& rel_path,
                            Data::Lib::ImageId const& image);
    void copy_album_memberships(dba::unique_transaction const& t, Data::Lib::ImageId const& old_image,
                                Data::Lib::ImageId const& new_image);
    Data::Lib::ImageId create_image_record(dba::unique_transaction const& t,
                                           boost::filesystem::path const& path, std::string const& hash);

    // Folders, moves and removals.
    void check_dir(boost::filesystem::path const& rel_path);
    void rename_dir(boost::filesystem::path const& new_path, boost::filesystem::path const& old_path);
    void move_file(boost::filesystem::path const& new_path, boost::filesystem::path const& old_path);
    void last_file_deleted(dba::unique_transaction const& t, file_row const& row);
    void image_load_failed(Data::Lib::ImageId const& id);

    // The monitor settings of libraries opened afterwards (tests shorten the notifier's latency).
    static void set_monitor_settings(fsmon::notifier_settings const& settings);
    // Files fingerprinted by all workers so far (tests show that a move reads no file).
    static std::uint64_t fingerprints_taken();
    // Passes of the worker that found the queue empty; waits until the count exceeds `seen` or the
    // thread has ended (true when it did exceed it). Tests wait with it instead of sleeping.
    std::uint64_t idle_passes() const;
    bool wait_idle_pass(std::uint64_t seen, std::chrono::milliseconds limit) const;

    std::filesystem::path const base_path;
    dba::db_sqlite db;
    boost::shared_ptr<FaceDetection> detection;
    boost::shared_ptr<FaceRecognition> recognition;
    boost::shared_ptr<BackupManager> backup;
    synced_queue<fsmon::item> changes;
    bool initial_scan = true;
    std::atomic<bool> stopping{false};
    std::shared_ptr<fsmon::monitor> monitor;
    boost::shared_ptr<boost::thread> thread;
    boostx::mutex<detail> pending_mutex;
    std::map<boost::filesystem::path, Data::Lib::AlbumId> pending_albums;
    std::map<boost::filesystem::path, std::string> pending_captions;

  private:
    struct fingerprint {
        boost::posix_time::ptime t1;
        std::string hash;
        std::uint64_t size = 0;
        bool valid = false;
    };

    class worker_loop;
    void thread_method();
    // Fills the change queue with what differs between the rows and the folder.
    void initial_comparison();
    void set_counter(char const* name, std::int64_t value);
    fingerprint take_fingerprint(boost::filesystem::path const& full,
                                 std::optional<boost::posix_time::ptime> t1);
    void take_pending_caption(Data::Lib::Images& image, boost::filesystem::path const& rel_path);
    void note_idle_pass();
    std::string prefix() const;

    // Set by the worker around a MODIFY_FILE that the notifier saw written: the file is fingerprinted
    // even when its stored size and whole-second date still match. LIBRARY thread only.
    bool force_fingerprint_ = false;
    mutable std::mutex idle_mutex_;
    mutable std::condition_variable idle_cond_;
    std::uint64_t idle_passes_ = 0;
    bool thread_ended_ = false;
};

namespace library_internal {
// The worker that the per-photo entry points reach, or an empty pointer. For tests.
boost::shared_ptr<Library::detail> current_worker();
} // namespace library_internal

} // namespace Logic
