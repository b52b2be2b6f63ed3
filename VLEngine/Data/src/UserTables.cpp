#include "Data/UserTables.hpp"

#include "Data/TableNames.hpp"

namespace Data::User {

Peers::Peers(dba::db_sqlite const& db) : dba::table(TableNames::Peers, db) {}

void Peers::updatePreHook(dba::sql_boolean const&) {
    auto const sets_value = [](auto const& column) {
        return column.value().is_set() && !column.value().is_null();
    };
    if ((sets_value(account_id) || sets_value(link_id)) && !link_hash.value().is_set()) link_hash.set_null();
}

Groups::Groups(dba::db_sqlite const& db) : dba::undo_table(TableNames::Groups, "_df", db) {}

PeersGroups::PeersGroups(dba::db_sqlite const& db) : dba::table(TableNames::PeersGroups, db) {}

PeersEngines::PeersEngines(dba::db_sqlite const& db) : dba::table(TableNames::PeersEngines, db) {}

PeersProfile::PeersProfile(dba::db_sqlite const& db) : dba::table(TableNames::PeersProfile, db) {}

PeersLibraries::PeersLibraries(dba::db_sqlite const& db) : dba::table(TableNames::PeersLibraries, db) {}

RegOutbox::RegOutbox(dba::db_sqlite const& db) : dba::table(TableNames::RegOutbox, db) {}

unsigned RegOutbox::deleteRow() {
    return deleteWhere(file_name == file_name.get());
}

unsigned RegOutbox::deleteRow(std::string const& name) {
    return deleteWhere(file_name == name);
}

} // namespace Data::User
