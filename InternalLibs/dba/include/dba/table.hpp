#pragma once

// A declared table. A table class derives from it and passes its qualified name (a schema, a point
// and the table name, such as "main.albums") and its connection; a bare name means schema "main".
// The qualified name is the one reported in the set of changed table names that post-commit
// handlers receive.

#include <string>

#include "dba/db_sqlite.hpp"

namespace dba {

class table {
  public:
    table(std::string const& name, db_sqlite const& connection);
    table(table const&) = delete;
    table& operator=(table const&) = delete;
    virtual ~table();

    // Schema, ".", table name (for example "main.albums", "temp.transfers_current").
    std::string qualified_table_name() const;

    std::string const& schema() const noexcept { return schema_; }
    std::string const& name() const noexcept { return name_; }

  private:
    std::string schema_;
    std::string name_;
};

} // namespace dba
