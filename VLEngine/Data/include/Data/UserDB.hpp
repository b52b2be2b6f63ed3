#pragma once
// The per-user database "vellumo.db" in the user folder: the user's configuration, peers, peer groups,
// peer profiles and upload outbox, plus two temporary tables of what peers announce while the engine
// runs. One is open per process, from the application's start step to its stop step; every other part
// of the engine reaches it through get() and uses it as the dba::db_sqlite it is.
//
// User schema version 9 lives in SQLite's user version; "db/min_version" names the lowest version an
// engine must support to use the file (this engine writes 3 when it upgrades one). A file of a newer
// version opens unchanged when its "db/min_version" is 9 or less, and is refused otherwise.

#include <filesystem>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"

namespace Data {

class UserDB : public dba::db_sqlite, public boost::enable_shared_from_this<UserDB> {
  public:
    static constexpr int version = 9;
    static constexpr int written_min_version = 3;

    struct deleter {
        void operator()(UserDB* p) const { delete p; }
    };

    // Opens (creating and upgrading as needed) and makes current; on failure the current database stays.
    static boost::shared_ptr<UserDB> create();
    // std::runtime_error "db not open" when none is current.
    static boost::shared_ptr<UserDB> get();
    static void close();

    // Creates the user folder owner-only (0700), or narrows an existing one with wider modes; its
    // parents are created as usual.
    static void prepare_user_folder(std::filesystem::path const& folder);

    UserDB(UserDB const&) = delete;
    UserDB& operator=(UserDB const&) = delete;

  private:
    friend struct deleter;
    UserDB();
    ~UserDB() = default;

    void do_open();
    void register_tables();
};

} // namespace Data
