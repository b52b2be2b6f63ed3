#pragma once

// What the library benchmarks share: opening a benchmark's library file with the engine's schema, and
// running raw SQL on a connection of the SQLite C API.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Data/LibSchema.hpp"
#include "dba/db_sqlite.hpp"

namespace library_bench {

struct library_tag {};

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
