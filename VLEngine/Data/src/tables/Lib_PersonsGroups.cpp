#include "Data/Lib_PersonsGroups.hpp"

#include "Data/Lib_Groups.hpp"
#include "Data/TableNames.hpp"
#include "applog/assert.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

PersonsGroups::PersonsGroups(dba::db_sqlite const& db) : dba::table(TableNames::PersonsGroups, db) {}

void PersonsGroups::insertPreHook(insert_args const&) const {
    if (!groupid.value().is_set())
        applog::assertion_failed("is_set(*GroupId)", __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

void PersonsGroups::insertPostHook(insert_args const&) const {
    Groups(connection()).schedule_refresh(groupid.get());
}

void PersonsGroups::deletePreHook(dba::sql_boolean const& condition) {
    // Read through this object's query base without loading rows, so its values stay as the caller set
    // them.
    std::set<GroupId> const groups = dba::query_set(groupid, condition);
    if (!groups.empty()) Groups(connection()).schedule_refresh(groups);
}

} // namespace Data::Lib
