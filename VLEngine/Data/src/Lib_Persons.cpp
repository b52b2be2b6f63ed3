/*
 * Gives the persons table undoable deletes whose row counts go to the shared soft-delete helpers,
 * and makes external ids for local persons.
 */
#include "Data/Lib_Persons.hpp"

#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "comm/ssl.hpp"

namespace Data::Lib {

PersonsBase::PersonsBase(dba::db_sqlite const& db) : dba::undo_table(TableNames::PersonsBase, "_df", db) {}

void PersonsBase::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function PersonsBase::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

std::string PersonsBase::make_local_external_id() {
    // 20 bytes are 160 bits, which base32 writes as 32 characters after the prefix.
    return "vl:" + comm::ssl::bin_to_base32(comm::ssl::random_bytes(20));
}

} // namespace Data::Lib
