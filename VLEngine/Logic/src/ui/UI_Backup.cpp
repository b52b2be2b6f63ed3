// The backup methods of the local interface: the user's backup switch, the library copies the backup
// server keeps, the restore of one of them into the open library, and the marks that ask for photos
// to be restored.
//
// A downloaded library database is outside input: it is written 0600 (it holds every fragment's key)
// under a fresh name in the library's data folder, checked by SQLite under its defensive settings
// before anything reads it as a library, and removed whatever the outcome.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/LibMerge.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/BackupConnection.hpp"
#include "Logic/Library.hpp"
#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

#include <sqlite3.h>

#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

namespace {

using applog::log_level;
using Data::Lib::ImageId;
using Data::Lib::Images;
namespace fs = std::filesystem;

int images_waiting_for_restore(dba::db_sqlite const& db) {
    Images images(db);
    return dba::count(images, !images.present && images.restore_flag_ == Images::restore_requested);
}

bool stored_backup_switch(Data::User::Config& config) {
    return config.getValue(Data::User::ConfigKeys::backup_enabled, json::value()).get_safe<bool>(false);
}

// Removes the temporary library file (and any journal SQLite left beside it) when the call ends.
struct temporary_library {
    fs::path path;
    ~temporary_library() {
        std::error_code ec;
        for (char const* suffix : {"", "-journal", "-wal", "-shm"})
            fs::remove(path.string() + suffix, ec);
    }
};

void write_library_file(fs::path const& path, json::binary const& bytes) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("failed to save library file");
    unsigned char const* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0 && ok) {
        ssize_t const n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) throw std::runtime_error("failed to save library file");
}

// SQLite's own check of the whole file, on a read-only connection that trusts nothing in its schema.
void check_downloaded_library(fs::path const& path) {
    ::sqlite3* raw = nullptr;
    bool ok = ::sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (ok) {
        ::sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        ::sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        ::sqlite3_stmt* s = nullptr;
        ok = ::sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK;
        int rows = 0;
        while (ok && ::sqlite3_step(s) == SQLITE_ROW) {
            unsigned char const* text = ::sqlite3_column_text(s, 0);
            ok = ++rows == 1 && text && std::string(reinterpret_cast<char const*>(text)) == "ok";
        }
        ok = ok && rows == 1;
        ::sqlite3_finalize(s);
    }
    ::sqlite3_close_v2(raw);
    if (!ok) throw std::runtime_error("restored library is damaged");
}

// The same settings on both connections of the opened file, before its upgrade and the merge read it.
void set_defensive(dba::db_sqlite const& db) {
    ::sqlite3* const handles[] = {sqlite::detail::sqlite3(db.get_read_handle()->db),
                                  sqlite::detail::sqlite3(db.get_write_handle()->db)};
    for (::sqlite3* raw : handles) {
        ::sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        ::sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
}

BackupManager::connection_type backup_connection() {
    BackupManager::connection_type c = Library::getBackupServerConnection();
    if (!c) throw comm::connection_failure("connection to backup server failed");
    return c;
}

} // namespace

json::value UI::getBackupConfig(json::object const&) {
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Data::User::Config config(*udb);
    json::object reply;
    reply[json::string("Enabled")] = json::value(stored_backup_switch(config));
    return json::value(std::move(reply));
}

json::value UI::setBackupConfig(json::object const& args) {
    bool enabled = false;
    {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config config(*udb);
        enabled = has_arg(args, "Enabled") ? arg(args, "Enabled").get_safe<bool>(false)
                                           : stored_backup_switch(config);
        config.setValue(Data::User::ConfigKeys::backup_enabled, json::value(enabled));
        t.commit();
    }
    Library::backupConfigChanged();
    json::object reply;
    reply[json::string("Enabled")] = json::value(enabled);
    return json::value(std::move(reply));
}

json::value UI::getBackupInstances(json::object const&) {
    BackupManager::connection_type const c = backup_connection();
    return c.call("getLibraryInstances", json::object());
}

json::value UI::restoreLibraryAndMerge(json::object const& args) {
    std::string const id = arg(args, "id").get<json::string>().str();
    dba::db_sqlite const db = library_db();
    json::binary bytes;
    {
        BackupManager::connection_type c = backup_connection();
        bytes = c.download_library(id);
        c.release();
    }

    temporary_library tmp;
    tmp.path = Data::LibDB::folder_of(db) / Identity::library_data_folder /
               ("lib-" + comm::ssl::bin_to_hex(comm::ssl::random_bytes(8)) + ".db");
    APPLOG_ASSERT(!fs::exists(tmp.path) && "!exists(tmp_path)");
    write_library_file(tmp.path, bytes);
    bytes = json::binary();
    check_downloaded_library(tmp.path);
    {
        // Opened as LibDB::open_file opens a library file, with the defensive settings in force before
        // its upgrade reads the schema.
        dba::db_sqlite const source(boost::filesystem::path(tmp.path.string()), false);
        set_defensive(source);
        Data::LibDB::register_tables(source, true);
        Data::LibDB::upgrade(source, fs::path());
        Data::merge_library_databases(db, source);
    }
    {
        dba::shared_transaction t(db);
        Notifier::SetCounter(t, json::string("ImagesToRestore"), images_waiting_for_restore(db));
    }
    if (BackupManager::connection_type const c = Library::getBackupServerConnection())
        c.restore_images();
    else
        APPLOG(log_level::warning) << "restoreLibraryAndMerge: failed to begin restore of images";
    return json::value();
}

json::value UI::restorePhotos(json::object const& args) {
    BackupManager::connection_type const c = backup_connection();
    std::set<ImageId> const named = ImageId::from_array(arg(args, "ImageIds"));
    dba::db_sqlite const db = library_db();
    std::set<ImageId> marked;
    {
        Notifier n(db);
        Images images(db);
        // A photo whose flag holds no value has never been marked.
        dba::sql_boolean const eligible =
            images.imageid.in(named) && !images.present &&
            images.backup_flag_ > static_cast<Images::backup_flag>(0) &&
            (images.restore_flag_.isNull() || images.restore_flag_ != Images::restore_requested);
        marked = dba::query_set(images.imageid, eligible);
        if (!marked.empty()) {
            Images w(db);
            w.restore_flag_.set(Images::restore_requested);
            w.updateWhere(w.imageid.in(marked));
        }
        n.SetCounter(json::string("ImagesToRestore"), images_waiting_for_restore(db));
        n.commit();
    }
    c.restore_images();
    return json::value(encode_id_array(marked));
}

json::value UI::unrestorePhotos(json::object const& args) {
    std::set<ImageId> const named = ImageId::from_array(arg(args, "ImageIds"));
    dba::db_sqlite const db = library_db();
    std::set<ImageId> unmarked;
    {
        Notifier n(db);
        Images images(db);
        unmarked = dba::query_set(images.imageid, images.imageid.in(named) &&
                                                      images.restore_flag_ == Images::restore_requested);
        if (!unmarked.empty()) {
            Images w(db);
            w.restore_flag_.set(Images::no_restore);
            w.updateWhere(w.imageid.in(unmarked));
        }
        n.SetCounter(json::string("ImagesToRestore"), images_waiting_for_restore(db));
        n.commit();
    }
    return json::value(encode_id_array(unmarked));
}

} // namespace Logic
