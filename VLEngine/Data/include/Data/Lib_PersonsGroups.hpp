#pragma once
// "main.person_groups": which persons belong to which group; a person is at most once in a group.
// Every insert and delete schedules the groups concerned for their thumbnail refresh before commit.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class PersonsGroups : public dba::table {
  public:
    explicit PersonsGroups(dba::db_sqlite const& db);

    dba::column<GroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};

    std::vector<column_base*> primaryKey() override { return {&groupid, &personid}; }
    // An insert must name its group (assertion "is_set(*GroupId)" before any SQL runs).
    void insertPreHook(insert_args const& args) const override;
    void insertPostHook(insert_args const& args) const override;
    void deletePreHook(dba::sql_boolean const& condition) override;
};

} // namespace Data::Lib
