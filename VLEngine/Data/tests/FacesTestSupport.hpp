#pragma once
// A small library of photos, persons and faces for the face and person tests, and readers of table
// rows past the layer (soft-deleted rows included).

#include <functional>
#include <string>
#include <vector>

#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/value.hpp"

namespace faces_test {

// Rows of a statement as text: columns joined by ",", rows by " ", NULL as "-".
inline std::string rows(dba::db_sqlite const& db, std::string const& sql) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    std::string out;
    while (sqlite::step(s)) {
        if (!out.empty()) out += " ";
        for (int i = 0; i < sqlite::column_count(s); ++i) {
            if (i) out += ",";
            if (sqlite::column_is_null(s, i)) {
                out += "-";
            } else {
                std::string v;
                sqlite::column_text(v, s, i);
                out += v;
            }
        }
    }
    return out;
}

// Photos 1 and 2 are present (640 x 480), photo 3 is not. Persons 1 (p), 2 (q), 3 (r); "dirty_sem"
// 0 and "serial_number" 0 so that raises show.
inline std::string const base_rows =
    "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date, "
    "present)"
    " VALUES (1, 11, 'h1', 640, 480, '20200101T000000', '20200101T000000', 1),"
    " (2, 11, 'h2', 640, 480, '20200102T000000', '20200101T000000', 1),"
    " (3, 11, 'h3', 640, 480, '20200103T000000', '20200101T000000', 0);"
    "INSERT INTO persons(personid, first_name, dirty_sem, serial_number, thumb_auto) VALUES"
    " (1, 'p', 0, 0, 1), (2, 'q', 0, 0, 1), (3, 'r', 0, 0, 1);";

struct fixture {
    lib_test::library lib;
    Data::undo_state state;
    std::vector<json::value> records;

    fixture() { lib_test::exec(lib.db, base_rows); }

    // One user action in its own record and transaction; its record is kept for undo.
    json::value act(std::function<void(Data::undo_state::record&)> const& f) {
        Data::undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        f(r);
        t.commit();
        records.push_back(r.to_json());
        return records.back();
    }
    // The json argument of the record's only operation.
    static json::value only_argument(json::value const& record) {
        json::array const& ops = record.get<json::object>()[json::string("ops")].get<json::array>();
        EXPECT_EQ(ops.size(), 1u);
        return ops.empty() ? json::value() : ops[0].get<json::array>()[1];
    }
    void undo_last() {
        state.execute(records.back());
        records.pop_back();
    }
    void undo_all() {
        while (!records.empty())
            undo_last();
    }
    std::string sql(std::string const& statement) const { return rows(lib.db, statement); }
};

inline json::value face(long long n) {
    return Data::Lib::FaceId(n).as_integer();
}
inline json::value person(long long n) {
    return Data::Lib::PersonId(n).as_integer();
}

} // namespace faces_test
