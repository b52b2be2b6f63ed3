/*
 * Gives out new transfer ids and records how to take a transfer back.
 */
#include "Data/Lib_Transfers.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/TableNames.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

Transfers::Transfers(dba::db_sqlite const& db) : dba::table(TableNames::Transfers, db) {}

// Returns one more than the larger of the saved counter and the highest stored id: counter 5 and
// top row 8 give 9, which is saved in turn.
TransferId Transfers::next_transfer_id() {
    Config config(connection());
    long long next = config.getValue(ConfigKeys::db_prev_transfer_id, json::value()).get_safe<long long>(0);
    // A local aggregate: as a member it would join every whole-table query of this object.
    dba::aggregate<TransferId, dba::aggregate_max> largest(transferid);
    for (TransferId const& id : dba::query_set(largest))
        if (id.value() > next) next = id.value();
    ++next;
    config.setValue(ConfigKeys::db_prev_transfer_id, json::value(next));
    return TransferId(next);
}

// The record holds the id as JSON and a static function, so a replay needs no surviving Transfers
// object.
void Transfers::record_delete(undo_state::record& r, TransferId const& id) {
    r.record_op(connection(), TransferId::to_json(id), &Transfers::delete_transfer);
}

void Transfers::delete_transfer(dba::db_sqlite const& db, json::value const& id) {
    TransferId const transfer(id);
    Transfers table(db);
    table.deleteWhere(table.transferid == transfer);
}

} // namespace Data::Lib
