#pragma once
// The open library database: one connection to "library.db" in a library folder's data folder
// "Vellumo Data", with "faces.db", "templates.db", "images.db" and "quiverly.db" attached as "faces",
// "templates", "images" and "quiverly", every library table registered on it, its schema brought to
// version 31 when it opens, and an ANALYZE pass that runs while the connection is idle.
//
// One library is current in the process at a time; everything that reads or writes the library reaches
// it through current(), which hands out a shared pointer, so a close() on another thread never frees a
// library that is still in use. The object is the dba::db_sqlite it derives from: tables, queries and
// transactions are built directly on it.
//
//     auto lib = Data::LibDB::open(folder, Data::LibDB::idle_analyze::start); // current unless another is
//     ...
//     Data::LibDB::close();

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {

class LibDB : public dba::db_sqlite, public boost::enable_shared_from_this<LibDB> {
  public:
    // The schema version this engine writes; a library of a higher version is refused.
    static constexpr int version = 31;

    class deadline_timer;
    struct analyze_indices;

    struct deleter {
        void operator()(LibDB* p) const;
    };

    // Whether an opened library runs its ANALYZE pass while the connection is idle; tools and tests that
    // time or count statements skip it.
    enum class idle_analyze { start, skip };

    // Opens the library of `folder` (a data folder ".vellumo" is renamed to "Vellumo Data" first) and
    // upgrades it. It becomes current only when no library is; the new library is returned either way.
    // std::invalid_argument "invalid base path" for an empty path; std::runtime_error "base path
    // directory not found", "library not found"; every database and upgrade error passes through and
    // the half-opened library is released.
    static boost::shared_ptr<LibDB> open(std::filesystem::path const& folder, idle_analyze analyze);
    // The same, with `no_idle_analyze` for idle_analyze::skip.
    static boost::shared_ptr<LibDB> open(std::filesystem::path const& folder, bool no_idle_analyze);
    // Makes a new library in `folder` (std::runtime_error "library exists" when "Vellumo Data" /
    // "library.db" is there); otherwise as open, with the idle ANALYZE always started.
    static boost::shared_ptr<LibDB> create(std::filesystem::path const& folder);
    // A copy of the current-library pointer; comm::handle_error "library not open" when none is.
    static boost::shared_ptr<LibDB> current();
    // Shuts the current library down and forgets it; nothing happens without one. The connection closes
    // once the last copy of the library's handle has gone.
    static void close();
    // One library database file on its own: nothing attached, side tables not registered, no copy
    // before an upgrade, not made current. std::runtime_error "library not found" when it is missing.
    static dba::db_sqlite open_file(std::filesystem::path const& file);

    // Registers the library tables and declares their references; stand-alone leaves out the tables of
    // the side databases.
    static void register_tables(dba::db_sqlite const& db, bool stand_alone);
    // Brings the schema and data to `version` in one unique transaction (see LibDBUpgrade); an empty
    // folder means that no copy of the old file is taken.
    static void upgrade(dba::db_sqlite const& db, std::filesystem::path const& folder);

    // How long the connection must stay idle before the ANALYZE pass starts or resumes (30 s; tests
    // shorten it). Applies to the timers started afterwards.
    static void set_idle_analyze_period(std::chrono::milliseconds period);

    // A complete copy of the main database file, taken while the library stays open: {"ciphertext":
    // the file's bytes, "cipherhash": Base64 of the first 24 bytes of their SHA-256, 32 characters}.
    // std::runtime_error "library backup failed" when the copy cannot be read back.
    json::object backup_database() const;

    std::filesystem::path const& base_path() const noexcept { return folder_; }
    // The folder of the open library whose connection `db` shares (current or not); comm::handle_error
    // "library not open" once that library is closed, or for a connection that is no library's. Work
    // that outlives a close (a purge on a released handle) must never reach another library's folder.
    static std::filesystem::path folder_of(dba::db_sqlite const& db);

    LibDB(LibDB const&) = delete;
    LibDB& operator=(LibDB const&) = delete;

  private:
    struct analyze_state;

    explicit LibDB(std::filesystem::path folder);
    ~LibDB();

    static boost::shared_ptr<LibDB> make_current_if_none(boost::shared_ptr<LibDB> const& lib);
    void attach_databases() const;
    void open_connection(std::filesystem::path const& file);
    void start_idle_analyze();
    void stop_idle_analyze();
    void shutdown();
    std::string log_prefix() const;

    std::filesystem::path folder_;
    boost::shared_ptr<analyze_state> analyze_;
};

} // namespace Data
