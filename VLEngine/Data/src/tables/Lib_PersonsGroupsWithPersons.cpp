/*
 * Joins persons to their group memberships by personid, giving one row per membership; personid
 * means the person's.
 */
#include "Data/Lib_PersonsGroupsWithPersons.hpp"

namespace Data::Lib {

PersonsGroupsWithPersons::PersonsGroupsWithPersons(dba::db_sqlite const& db)
    : Persons(db), dba::inner_join<PersonsGroups>(db), personid(Persons::personid) {
    PersonsGroups::ON(Persons::personid == PersonsGroups::personid);
}

} // namespace Data::Lib
