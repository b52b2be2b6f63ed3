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
    // The bytes of a stored library database.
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
