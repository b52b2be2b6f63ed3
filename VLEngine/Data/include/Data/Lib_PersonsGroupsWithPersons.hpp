#pragma once
// Group memberships with their persons: "main.persons" (live rows only) inner-joined with
// "main.person_groups" on "personid". One row per membership of a person that has a live row; a
// membership whose person is missing or deleted is no row.

#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class PersonsGroupsWithPersons : public Persons, public dba::inner_join<PersonsGroups> {
  public:
    explicit PersonsGroupsWithPersons(dba::db_sqlite const& db);

    // The person's "personid" (both sides have one).
    dba::column<PersonId, dba::not_null | dba::const_column>& personid;
};

} // namespace Data::Lib
