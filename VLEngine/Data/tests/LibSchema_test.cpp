// The library database's schema: a new library's files checked against the expectation table and the
// golden schema texts of tools/library_schema, and the reference triggers' behaviour checked with the
// sqlite3 CLI on the closed files (the connection runs in exclusive locking mode, so other clients
// read the files only once it is closed).

#include "Data/LibSchema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace {

std::string const tools = std::string(VL_SOURCE_DIR) + "/tools/library_schema";

// JSON text of the rows of a statement on the library connection, every value a text or null.
std::string json_rows(dba::db_sqlite const& db, std::string const& sql,
                      std::function<std::string(std::vector<std::string> const&)> const& extra = {}) {
    dba::shared_transaction t(db, true);
    sqlite::stmt const s = t.read_handle().prepare(sql);
    std::string out = "[";
    while (sqlite::step(s)) {
        std::vector<std::string> row;
        out += out.size() > 1 ? ", [" : "[";
        for (int i = 0; i < sqlite::column_count(s); ++i) {
            if (i) out += ", ";
            if (sqlite::column_is_null(s, i)) {
                out += "null";
                row.emplace_back();
                continue;
            }
            std::string v;
            sqlite::column_text(v, s, i);
            row.push_back(v);
            out += "\"" + v + "\"";
        }
        if (extra) out += ", " + extra(row);
        out += "]";
    }
    return out + "]";
}

// What the open connection reports about its temporary tables, in the form tools/library_schema/check.py
// reads.
std::string temporary_catalogue(dba::db_sqlite const& db) {
    std::string const table = "transfers_current";
    auto const index_columns = [&](std::vector<std::string> const& row) {
        std::string list = "[";
        dba::shared_transaction t(db, true);
        sqlite::stmt const s = t.read_handle().prepare("PRAGMA temp.index_info('" + row[1] + "');");
        while (sqlite::step(s)) {
            std::string c;
            sqlite::column_text(c, s, 2);
            list += (list.size() > 1 ? ", \"" : "\"") + c + "\"";
        }
        return list + "]";
    };
    std::string triggers = json_rows(db, "SELECT name FROM temp.sqlite_temp_master WHERE type = 'trigger';");
    return "{\"table_info\": {\"" + table +
           "\": " + json_rows(db, "PRAGMA temp.table_info('" + table + "');") + "}, \"index_list\": {\"" +
           table + "\": " + json_rows(db, "PRAGMA temp.index_list('" + table + "');", index_columns) +
           "}, \"triggers\": " + (triggers == "[]" ? triggers : "[\"unexpected\"]") + "}";
}

db_test::run_result check_schema(lib_test::library const& lib, std::vector<std::string> const& extra) {
    std::vector<std::string> argv{"python3", tools + "/check.py", lib.data.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return db_test::run(argv, "", true);
}

TEST(LibSchema, NewLibraryMatchesTheExpectationTable) {
    lib_test::library lib;
    std::string const temp_file = (lib.dir.path() / "temporary.json").string();
    std::ofstream(temp_file) << temporary_catalogue(lib.db);
    lib.close();
    auto const r = check_schema(lib, {"--temporary", temp_file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "schema as expected\n");
}

// The schema only grows: a change of a schema text is either intended (and the golden file updated
// with VL_UPDATE_GOLDEN=1) or a fault.
TEST(LibSchema, NewLibraryMatchesTheGoldenSchemaTexts) {
    lib_test::library lib;
    lib.close();
    bool const update = std::getenv("VL_UPDATE_GOLDEN") != nullptr;
    for (std::string const name : {"library", "faces", "templates", "images", "quiverly"}) {
        std::string const golden = tools + "/golden/" + name + ".schema";
        std::string const got = lib.cli(name, ".schema") + "\n";
        if (update) std::ofstream(golden) << got;
        std::ifstream in(golden);
        std::string const want((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, want) << name << ".db differs from " << golden;
    }
}

} // namespace
