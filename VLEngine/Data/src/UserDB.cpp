/*
 * Opens the user database, brings its schema up to date and shares one instance with the process.
 * create runs do_open to the end and only then publishes the object, so get throws or returns an
 * earlier instance until opening has succeeded. do_open prepares the folder and file modes, opens
 * the file, registers the tables, and then checks or upgrades the version in one transaction. Code
 * that runs during opening must use the object itself, not get. current_mutex guards the shared
 * pointer alone, not work on the database.
 */
#include "Data/UserDB.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Data/ConfigKeys.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserTables.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"

namespace Data {

using applog::log_level;

namespace {

std::mutex current_mutex;
boost::shared_ptr<UserDB> current;

char const* threadsafe_name(int mode) {
    switch (mode) {
    case 0:
        return "SINGLETHREAD";
    case 1:
        return "SERIALIZED";
    case 2:
        return "MULTITHREAD";
    default:
        return "UNKNOWN";
    }
}

// Longer than the usual small-string buffers, so the text lives on the heap and equal data()
// addresses really mean a shared buffer.
char const* const probe_text =
    "report if string class has copy-on-write optimization (a.k.a. shallow copy/assign optimization)";

template <class S> void report_string_sharing(char const* type_name) {
    S const first(probe_text);
    S const second(first);
    S const third(second);
    bool const shared = first.data() == second.data() && second.data() == third.data();
    APPLOG(log_level::info) << type_name << " (" << sizeof(S) << ") has "
                            << (shared ? "copy/assign optimization" : "no optimization");
}

// The user folder and its database hold the engine's key and the account secret in the form the other
// links read them; their modes keep them the user's own. Wider modes found are narrowed.
void narrow_mode(std::filesystem::path const& path, mode_t wanted) {
    struct stat st {};
    // A path that cannot be examined is skipped; this covers journal files that do not exist at
    // the moment.
    if (::stat(path.c_str(), &st) != 0) return;
    // Tests only for bits beyond the wanted ones. With 0600 wanted, 0644 leaves 0044 and is
    // changed, while 0400 leaves 0 and is kept.
    if ((st.st_mode & 07777 & ~wanted) == 0) return;
    if (::chmod(path.c_str(), wanted) != 0) throw std::runtime_error("cannot protect " + path.string());
    APPLOG(log_level::info) << "UserDB: mode of " << path.string() << " narrowed from 0" << std::oct
                            << (st.st_mode & 07777) << " to 0" << wanted << std::dec;
}

// Creates the database file owner-only when missing (SQLite gives its journals the file's mode).
void create_private_file(std::filesystem::path const& file) {
    // O_EXCL makes the call fail on an existing file, whose content stays untouched; narrow_mode
    // then deals with its mode. SQLite takes the new empty file as an empty database.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

} // namespace

void UserDB::prepare_user_folder(std::filesystem::path const& folder) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
    // Made with mkdir so that the folder is never wider than 0700, even for a moment. Missing
    // parents were created above with default modes. An existing folder is accepted and narrowed
    // below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create user folder " + folder.string());
    narrow_mode(folder, 0700);
}

UserDB::UserDB() {
    // Reports how the SQLite library was compiled, not a threading mode chosen later at run time.
    int const mode = sqlite3_threadsafe();
    APPLOG(log_level::info) << "sqlite config\n  sqlite3_libversion: " << sqlite3_libversion()
                            << "\n  sqlite3_libversion_number: " << sqlite3_libversion_number()
                            << "\n  sqlite3_threadsafe: " << mode << " (" << threadsafe_name(mode) << ")";
    report_string_sharing<std::string>("std::string");
    report_string_sharing<json::string>("json::string");
}

boost::shared_ptr<UserDB> UserDB::create() {
    boost::shared_ptr<UserDB> db(new UserDB, deleter());
    // Runs before the lock is taken: a failure leaves current as it was, and get is not held up by
    // an upgrade.
    db->do_open();
    std::lock_guard<std::mutex> l(current_mutex);
    current = db;
    return db;
}

boost::shared_ptr<UserDB> UserDB::get() {
    std::lock_guard<std::mutex> l(current_mutex);
    if (!current) throw std::runtime_error("db not open");
    // The caller receives its own shared pointer, so the object outlives a close that happens
    // meanwhile.
    return current;
}

void UserDB::close() {
    boost::shared_ptr<UserDB> closing;
    {
        std::lock_guard<std::mutex> l(current_mutex);
        closing.swap(current);
    }
    // This calls reset on the database object, not on the pointer, so other holders of the object
    // are affected as well. It runs outside the lock, so get is not blocked while the database
    // closes.
    if (closing) closing->reset();
}

void UserDB::register_tables() {
    dba::db_sqlite const& db = *this;
    auto config = boost::make_shared<User::Config>(db);
    auto outbox = boost::make_shared<User::RegOutbox>(db);
    auto peers = boost::make_shared<User::Peers>(db);
    auto engines = boost::make_shared<User::PeersEngines>(db);
    auto libraries = boost::make_shared<User::PeersLibraries>(db);
    auto profiles = boost::make_shared<User::PeersProfile>(db);
    auto groups = boost::make_shared<User::Groups>(db);
    auto members = boost::make_shared<User::PeersGroups>(db);
    using fk = dba::detail::column_base;
    // Foreign keys are attached before registration, and a referenced table is registered before
    // the tables that point at it: peers before profiles, peers and groups before members.
    profiles->peerid.set_foreign_key(*peers, fk::automatic, fk::automatic);
    members->peerid.set_foreign_key(*peers, fk::automatic, fk::automatic);
    members->groupid.set_foreign_key(*groups, fk::automatic, fk::automatic);
    register_table(config);
    register_table(outbox);
    register_table(peers);
    register_table(profiles);
    register_table(groups);
    register_table(members);
    register_temporary_table(engines);
    register_temporary_table(libraries);
}

void UserDB::do_open() {
    std::filesystem::path const folder = RuntimeSettings::get(RuntimeSettings::user_directory);
    prepare_user_folder(folder);
    std::filesystem::create_directories(RuntimeSettings::get(RuntimeSettings::thumbnail_directory));
    std::filesystem::path const file = folder / "vellumo.db";
    create_private_file(file);
    // The empty suffix stands for the database file itself; the others are SQLite's side files,
    // which may hold copies of its pages.
    for (char const* suffix : {"", "-journal", "-wal", "-shm"})
        narrow_mode(file.string() + suffix, 0600);
    open(boost::filesystem::path(file.string()), false, typeid(dba::db_sqlite::transaction_mutex<UserDB>));
    set_exclusive(true);
    register_tables();
    dba::unique_transaction t(*this);
    int const found = get_user_version();
    if (found > version) {
        User::Config c(*this);
        json::value const min = c.getValue(User::ConfigKeys::db_min_version, json::value());
        // Without a stored integer the file's own version counts, so the file is refused. If
        // version were 5 and the file 7, a minimum of 5 would open it and 6 would not.
        long long const needed = min.is_type<long long>() ? min.get<long long>() : found;
        if (needed > version)
            throw std::runtime_error("user database is too new for this version of vellumo");
        // A newer file that this engine may use keeps its main tables as they are; the temporary
        // tables exist only in this connection, and the peer services need them in every process.
        create_temporary_tables();
    } else if (found == version) {
        APPLOG(log_level::info) << "UserDB: version " << version;
        create_temporary_tables();
    } else {
        APPLOG(log_level::info) << "UserDB: upgrading from version " << found << " to version " << version;
        update_schema();
        fill_defaults();
        // Needs the config table, so it follows update_schema. The version number is set last, and
        // everything here takes effect with the commit below.
        User::Config(*this).setValue(User::ConfigKeys::db_min_version, json::value(written_min_version));
        set_user_version(version);
        APPLOG(log_level::info) << "UserDB[" << file.string() << "] db upgraded to version " << version;
    }
    t.commit();
}

} // namespace Data
