/*
 * Ties external ids to persons, refuses deletes that reach rows flagged as local, and adds ids so
 * that the addition can be undone. insert_ids records only the ids it really added, and delete_ids
 * takes that record back.
 */
#include "Data/Lib_ExternalPersons.hpp"

#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

ExternalPersons::ExternalPersons(dba::db_sqlite const& db) : dba::table(TableNames::ExternalPersons, db) {}

void ExternalPersons::deletePreHook(dba::sql_boolean const& condition) {
    // The rows are looked up through a second object, so that this one's rows and values stay as the
    // caller left them.
    ExternalPersons probe(connection());
    // The caller's condition, narrowed to flagged rows, runs as a subquery; one match is enough to
    // refuse the whole delete.
    auto const local_rows = dba::subquery(dba::select(externalid), condition && local_flag);
    if (!dba::query_set(probe.externalid, probe.externalid.in(local_rows)).empty())
        throw comm::data_error("cannot delete local external id");
}

int ExternalPersons::updateRow() {
    return detail::update_current_row(*this, externalid);
}

std::size_t ExternalPersons::insert_ids(undo_state::record& r, PersonId const& person,
                                       std::set<std::string> const& ids) {
    json::array added;
    for (auto const& id : ids) {
        personid.set(person);
        externalid.set(id);
        // An id the table ignores is left out of the undo argument: of {a, b} with a present, only
        // b is recorded and 1 returned.
        if (insertOrIgnore() > 0) added.push_back(json::value(id));
    }
    std::size_t const count = added.size();
    r.record_op(connection(), json::value(json::array{person.as_integer(), json::value(std::move(added))}),
                &ExternalPersons::delete_ids);
    return count;
}

void ExternalPersons::delete_ids(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    PersonId const person(arr[0]);
    std::set<std::string> ids;
    for (json::value const& id : arr[1].get<json::array>())
        ids.insert(std::string(id.get<json::string>()));
    ExternalPersons table(db);
    // The person must match too, so an id since tied to another person stays.
    table.deleteWhere(table.externalid.in(ids) && table.personid == person);
}

} // namespace Data::Lib
