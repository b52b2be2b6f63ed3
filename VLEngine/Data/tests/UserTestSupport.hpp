#pragma once
// A new user database in a temporary folder for the user table tests; closed with the object.

#include <string>

#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace user_test {

struct user_db {
    db_test::temp_dir dir;
    user_db() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path() / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path() / "thumbs");
        Data::UserDB::create();
    }
    ~user_db() { Data::UserDB::close(); }
    user_db(user_db const&) = delete;
    user_db& operator=(user_db const&) = delete;

    dba::db_sqlite db() const { return *Data::UserDB::get(); }
    // Raw SQL in its own committed unique transaction.
    void exec(std::string const& sql) const {
        dba::unique_transaction t(db());
        t.read_handle().exec(sql);
        t.commit();
    }
    // The first column of every row, joined by " " ("-" for none), read past the layer.
    std::string texts(std::string const& sql) const {
        dba::shared_transaction t(db());
        sqlite::stmt s = t.read_handle().prepare(sql);
        std::string out;
        while (sqlite::step(s)) {
            std::string v;
            sqlite::column_text(v, s, 0);
            out += (out.empty() ? "" : " ") + v;
        }
        return out.empty() ? "-" : out;
    }
};

} // namespace user_test
