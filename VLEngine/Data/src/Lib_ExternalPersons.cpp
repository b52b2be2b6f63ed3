#include "Data/Lib_ExternalPersons.hpp"

#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

ExternalPersons::ExternalPersons(dba::db_sqlite const& db) : dba::table(TableNames::ExternalPersons, db) {}

void ExternalPersons::deletePreHook(dba::sql_boolean const& condition) {
    // The rows are looked up through a second object, so that this one's rows and values stay as the
    // caller left them.
    ExternalPersons probe(connection());
    auto const local_rows = dba::subquery(dba::select(externalid), condition && local_flag);
    if (!dba::query_set(probe.externalid, probe.externalid.in(local_rows)).empty())
        throw comm::data_error("cannot delete local external id");
}

int ExternalPersons::updateRow() {
    return detail::update_current_row(*this, externalid);
}

} // namespace Data::Lib
