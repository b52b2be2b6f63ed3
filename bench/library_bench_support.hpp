#pragma once

// What the library benchmarks share: the user database and a new library in a benchmark's folder,
// opening a benchmark's library file with the engine's schema, and running raw SQL on a connection of the
// SQLite C API.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Data/LibDB.hpp"
#include "Data/LibSchema.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "dba/db_sqlite.hpp"

namespace library_bench {

struct library_tag {};

// Points the user and thumbnail folders into `dir` and makes the user database there.
inline boost::shared_ptr<Data::UserDB> make_user_database(std::filesystem::path const& dir) {
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir / "user");
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir / "thumbs");
    return Data::UserDB::create();
}

// The user database of make_user_database and a new library in the folder "lib" of `dir`.
inline boost::shared_ptr<Data::LibDB> make_library(std::filesystem::path const& dir) {
    make_user_database(dir);
    std::filesystem::create_directories(dir / "lib");
    return Data::LibDB::create(dir / "lib");
}

// The library database of a "Vellumo Data" folder with its side databases attached, its tables registered
// and its schema made when missing.
inline dba::db_sqlite open_library(std::filesystem::path const& data) {
    dba::db_sqlite db(boost::filesystem::path((data / "library.db").string()), false,
                      typeid(dba::db_sqlite::transaction_mutex<library_tag>));
    Data::Lib::attach_side_databases(db, data);
    Data::Lib::register_tables(db, false);
    Data::Lib::create_schema(db);
    return db;
}

// Runs SQL text; an error throws with SQLite's message.
inline void exec(sqlite3* h, std::string const& sql) {
    char* error = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string const text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

} // namespace library_bench
