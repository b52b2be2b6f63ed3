#pragma once
// The engine's RPC endpoint on its one TLS connection to the backup server. The backup manager makes one
// per connection it opens and learns from the shared BackupConnectionStatus how it ended.
//
// Once the link is up (deflated from the first byte) the endpoint authenticates, then runs its work: the
// restore of marked photos and a backup pass (every present photo without fragment rows as encrypted
// fragments, then a snapshot of the library database). Work and interface callers share one hold
// token; while a copy exists the connection stays open, and after the last release it shuts down once
// it has been idle for its idle time. The server makes no calls here: every call from it is answered
// with method not found.
//
// All I/O, replies and timers run on the manager's single BACKUP thread; hold_connection_open,
// restore_images and download_library are called from interface threads.

#include "Logic/BackupSettings.hpp"
#include "comm/state.hpp"
#include "dba/db_sqlite.hpp"
#include "stdext/mutex.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"

namespace boostx {
struct managed_object_constructor;
}

namespace Logic {

class BackupConnection : public comm::state {
  public:
    // An untyped shared pointer whose last release runs hold_released.
    using hold_token = boost::shared_ptr<void>;
    using id_set = std::set<Data::Lib::ImageId>;
    struct timer_type;

    // The upload record of one photo, shared by the reply handlers of that photo.
    struct image_struct {
        image_struct(hold_token hold, Data::Lib::ImageId id, json::array fragments);
        // Moves to the next fragment: true with `data`, `hash`, `bytes_sent` and `handle` reset for it.
        bool next_fragment();
        // Replaces the photo's rows of "main.image_fragments" with one per fragment, in file order.
        void commit_fragments(dba::db_sqlite const& db);

        hold_token hold;
        std::optional<id_set> missing;
        Data::Lib::ImageId id;
        json::array fragments;
        std::size_t current = 0;
        json::binary data;
        std::string hash;
        std::uint64_t bytes_sent = 0;
        json::value handle;
        boostx::mutex<image_struct> mutex;
    };

    // The record of one library database upload.
    struct libdb_struct {
        libdb_struct(hold_token hold, json::object const& snapshot);

        hold_token hold;
        json::object reply;
        bool retry = false;
        id_set present_ids;
        id_set missing_ids;
        json::binary data;
        std::string hash;
        std::uint64_t bytes_sent = 0;
        json::value handle;
        boostx::mutex<libdb_struct> mutex;
    };

    // The restore record of one photo, shared by the run and the reply handler of its pending call.
    struct download_struct {
        download_struct(boost::shared_ptr<hold_token> hold, Data::Lib::ImageId id);

        boost::shared_ptr<hold_token> hold; // the run's holder
        Data::Lib::ImageId id;
        json::array targets;
        std::vector<json::object> fragments; // "plainhash", "cipherhash", then "plaintext"
        std::size_t current = 0;
        json::value handle; // null between fragments
        std::string data;   // the current fragment's ciphertext so far
        std::uint64_t size = 0;
    };
    using download_lock = boostx::mutex<boost::shared_ptr<boost::shared_ptr<void>>>::scoped_lock;

    // `status` must outlive the connection; `interactive` selects the interface idle time.
    static boost::shared_ptr<BackupConnection> create(BackupConnectionStatus& status,
                                                      dba::db_sqlite const& db, bool interactive,
                                                      BackupSettings const& settings = BackupSettings());
    ~BackupConnection() override;

    void connection_established() override;
    void connection_shutdown() override;
    method_handler lookup_method(json::string const& method, json::object const& args) override;

    // Waits until the connection has authenticated or shut down, at most the authentication wait (then
    // the connection is shut down); a hold token, or empty when it shut down first.
    hold_token hold_connection_open();
    // Starts a restore run of the photos marked for restore.
    void restore_images(hold_token const& hold);
    // The bytes of a stored library database, with its progress sent to the calling thread's running
    // call; each server call waits at most the settings' call time-out.
    json::binary download_library(hold_token const& hold, std::string const& id);

    boost::shared_ptr<BackupConnection> shared_from_this();
    bool is_shutdown() const noexcept { return shutdown_.load(); }
    BackupSettings const& settings() const noexcept { return settings_; }

    // The backup pass (reply handlers and their steps, on the BACKUP thread).
    void authenticate_handler(json::object const& reply);
    void start_backup(hold_token const& hold);
    void upload_next_image(hold_token const& hold, std::optional<id_set> ids);
    void upload_image_handler(json::object const& reply, boost::shared_ptr<image_struct> const& rec,
                              bool complete);
    void upload_library(hold_token const& hold, std::optional<std::set<std::string>> missing);
    void upload_database_handler(json::object const& reply, boost::shared_ptr<libdb_struct> const& rec,
                                 bool complete);

    // The restore run (on the caller's thread for its start, then on the BACKUP thread).
    void start_image_download(download_lock& lock, boost::shared_ptr<hold_token> const& holder);
    void download_image_handler(json::object const& reply, boost::shared_ptr<download_struct> const& rec,
                                bool complete);
    // Writes the decrypted photo to each of its restore targets inside the library folder.
    void save_downloaded_image(download_struct& rec);

  private:
    friend struct boostx::managed_object_constructor;
    using mutex_type = boostx::mutex<BackupConnection>;
    using lock_type = mutex_type::scoped_lock;

    BackupConnection(BackupConnectionStatus& status, dba::db_sqlite const& db, bool interactive,
                     BackupSettings const& settings);

    hold_token new_token();
    void hold_released();
    void idle_timer_handler(boost::system::error_code const& ec);
    void close_link();
    void send_image_chunk(boost::shared_ptr<image_struct> const& rec);
    void next_image_fragment(boost::shared_ptr<image_struct> const& rec);
    void send_library_chunk(boost::shared_ptr<libdb_struct> const& rec);
    void library_complete(boost::shared_ptr<libdb_struct> const& rec);
    void record_restore_failure(Data::Lib::ImageId id);
    void request_image_chunk(boost::shared_ptr<download_struct> const& rec);
    void request_fragment(boost::shared_ptr<download_struct> const& rec);

    boostx::mutex<boost::shared_ptr<boost::shared_ptr<void>>> download_mutex_;
    boost::weak_ptr<hold_token> restore_run_;
    dba::db_sqlite db_;
    BackupConnectionStatus& status_;
    bool authenticated_ = false;
    mutex_type mutex_;
    std::condition_variable_any condition_;
    boost::weak_ptr<void> hold_token_;
    BackupSettings::duration idle_time_;
    std::atomic<bool> shutdown_{false};
    boost::shared_ptr<timer_type> idle_timer_;
    BackupSettings settings_;
};

} // namespace Logic
