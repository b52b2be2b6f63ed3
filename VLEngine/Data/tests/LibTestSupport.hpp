#pragma once
// A new library in a temporary folder for the library table tests: "library.db" and its four side
// databases in "Vellumo Data", every library table created. The connection is held while the object
// lives (in exclusive locking mode); close() drops it so that other clients can read the files.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Data/LibSchema.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace lib_test {

struct library_tag {};

inline dba::db_sqlite open_library(std::filesystem::path const& data) {
    dba::db_sqlite db(boost::filesystem::path((data / "library.db").string()), false,
                      typeid(dba::db_sqlite::transaction_mutex<library_tag>));
    Data::Lib::attach_side_databases(db, data);
    Data::Lib::register_tables(db, false);
    Data::Lib::create_schema(db);
    return db;
}

struct library {
    db_test::temp_dir dir;
    std::filesystem::path data = dir.path() / "Vellumo Data";
    dba::db_sqlite db;

    library() {
        std::filesystem::create_directories(data);
        db = open_library(data);
    }
    void close() { db = dba::db_sqlite(); }
    void reopen() { db = open_library(data); }
    std::string file(std::string const& name) const { return (data / (name + ".db")).string(); }
    // The CLI's answer on one of the files ("library", "faces", ...); the connection must be closed.
    std::string cli(std::string const& name, std::string const& sql, bool merge_errors = false) const {
        return db_test::cli(file(name), sql, merge_errors);
    }
};

// Runs raw SQL in its own unique transaction (fixture rows, or rows the layer would refuse).
inline void exec(dba::db_sqlite const& db, std::string const& sql) {
    dba::unique_transaction t(db);
    t.read_handle().exec(sql);
    t.commit();
}

// The first column of the statement's first row, read past the layer (marked rows count too).
inline long long scalar(dba::db_sqlite const& db, std::string const& sql) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    EXPECT_TRUE(sqlite::step(s)) << sql;
    return sqlite::column_int64(s, 0);
}

// The first column of the statement's first row as text, read past the layer.
inline std::string text(dba::db_sqlite const& db, std::string const& sql) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    EXPECT_TRUE(sqlite::step(s)) << sql;
    std::string v;
    sqlite::column_text(v, s, 0);
    return v;
}

} // namespace lib_test
