#pragma once
// The owner of the engine's link to the backup server. It keeps at most one live BackupConnection,
// opens a background connection some time after it is made and again an hour after each connection
// ends (none once a connection completed its work), and hands the live connection to interface callers
// with a hold that keeps it open while they use it. Dropping the last reference stops everything and
// joins the manager's one BACKUP thread.
//
// The server is always verified against the root the identity gives for the backup role. The manager
// lock is never held while a caller waits for an authentication or while stop joins, because the
// handlers that need the lock run on the same BACKUP thread as the connection's I/O.

#include "Logic/BackupSettings.hpp"
#include "json/value.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace dba {
class db_sqlite;
}

namespace Logic {

class BackupConnection;

class BackupManager : public boost::enable_shared_from_this<BackupManager> {
  public:
    struct internal;

    // The live connection and a hold on it; tests true while it holds a connection.
    struct connection_type {
        boost::shared_ptr<BackupConnection> connection;
        boost::shared_ptr<void> hold;

        explicit operator bool() const { return static_cast<bool>(connection); }
        // Drops the hold first, then the connection.
        void release();
        ~connection_type() { release(); }
        connection_type() = default;
        connection_type(boost::shared_ptr<BackupConnection> c, boost::shared_ptr<void> h)
            : connection(std::move(c)), hold(std::move(h)) {}
        connection_type(connection_type const&) = default;
        connection_type(connection_type&&) = default;
        connection_type& operator=(connection_type const&) = default;
        connection_type& operator=(connection_type&&) = default;

        // A synchronous call on the held connection (the settings' call time-out); failures reach the
        // caller as comm::state::call_sync throws them.
        json::value call(std::string const& method, json::object const& args) const;
        void restore_images() const;
        json::binary download_library(std::string const& id) const;
    };

    struct deleter {
        void operator()(BackupManager* p) const;
    };

    // Throws when the options give a "backup-test" port that is not a number.
    static boost::shared_ptr<BackupManager> create(dba::db_sqlite const& db,
                                                   BackupSettings const& settings = BackupSettings());

    // A connection that has authenticated, with a hold; empty when the manager is stopped or the
    // connection shut down (or did not authenticate within the settings' wait).
    connection_type get_connection();

    // The endpoint of the next connection (for tests and log lines).
    std::string host() const;
    std::string port() const;

  private:
    BackupManager() = default;
    ~BackupManager();

    boost::shared_ptr<internal> internal_;
};

} // namespace Logic
