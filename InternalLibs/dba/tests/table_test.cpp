#include "dba/table.hpp"

#include <gtest/gtest.h>

namespace {

struct plain_table : dba::table {
    using dba::table::table;
};

struct name_case {
    char const* declared;
    char const* schema;
    char const* name;
    char const* qualified;
};

TEST(DbaTable, SplitsTheDeclaredNameAtTheFirstPoint) {
    name_case const cases[] = {
        {"main.albums", "main", "albums", "main.albums"},
        {"temp.transfers_current", "temp", "transfers_current", "temp.transfers_current"},
        {"quiverly.quiverly_email_files", "quiverly", "quiverly_email_files",
         "quiverly.quiverly_email_files"},
        {"albums", "main", "albums", "main.albums"},
        {"a.b.c", "a", "b.c", "a.b.c"},
    };
    dba::db_sqlite db;
    for (auto const& c : cases) {
        plain_table t(c.declared, db);
        EXPECT_EQ(t.schema(), c.schema) << c.declared;
        EXPECT_EQ(t.name(), c.name) << c.declared;
        EXPECT_EQ(t.qualified_table_name(), c.qualified) << c.declared;
    }
}

} // namespace
