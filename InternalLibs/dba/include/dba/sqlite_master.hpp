#pragma once

// SQLite's catalogue of one schema as a declared table, for queries only: never registered, created or
// altered. The schema must be a plain identifier.
//
//     dba::sqlite_master m(db, "main");
//     auto names = dba::query_set(m.name, m.type == "index");

#include <string>
#include <vector>

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace dba {

class sqlite_master : public table {
  public:
    sqlite_master(db_sqlite const& db, std::string const& schema);
    ~sqlite_master() override = default;

    column<std::string, not_null> type{this, "type"};
    column<std::string, not_null> name{this, "name"};
    column<std::string, not_null> tbl_name{this, "tbl_name"};
    column<unsigned int, not_null> rootpage{this, "rootpage"};
    column<std::string, not_null> sql{this, "sql"};

    std::vector<column_base*> primaryKey() override { return {&name, &type}; }
};

} // namespace dba
