/*
 * Implements the tables for peers, groups, memberships, profiles and the outbox, with the hashes
 * that identify peers and links. Group and membership changes take an undo record and register the
 * inverse operation: a static function plus a JSON argument or a delete handle. Such a function
 * gets just the connection and that argument, so it builds its own table object. The membership
 * pair insert_peers and delete_peers undo remove_peers and add_peers, and share one argument
 * layout. What a change must restore is read before the change is made.
 */
#include "Data/UserTables.hpp"

#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"

namespace Data::User {

Peers::Peers(dba::db_sqlite const& db) : dba::table(TableNames::Peers, db) {}

void Peers::updatePreHook(dba::sql_boolean const&) {
    auto const sets_value = [](auto const& column) {
        return column.value().is_set() && !column.value().is_null();
    };
    // The link hash is derived from these two columns, so a new value in either clears the stored
    // hash unless the same update supplies one. Setting a column to null does not trigger this.
    if ((sets_value(account_id) || sets_value(link_id)) && !link_hash.value().is_set()) link_hash.set_null();
}

namespace {

std::string peer_base64(stdx::binary const& bytes) {
    return std::string(json::value(bytes).to_string());
}

} // namespace

std::string Peers::make_hash(std::string const& text) {
    return comm::ssl::sha1_to_hex(text);
}

std::string Peers::make_account_hash(std::string const& account_id) {
    // The "@" marks keep an account hash apart from a plain hash of the same text: "abc" is hashed
    // as "@abc@".
    return make_hash("@" + account_id + "@");
}

// SHA-1 gives 40 hex digits, which are 20 bytes; the first 18 are kept because they make exactly
// 24 base64 characters without padding. The order of the arguments matters: swapping a and b gives
// another hash.
std::string Peers::make_link_hash(std::string const& a, std::string const& b, std::string const& c) {
    stdx::binary const digest = comm::ssl::hex_to_bin(comm::ssl::sha1_to_hex(a + " " + b + " " + c));
    return peer_base64(stdx::binary(digest, 0, 18));
}

std::string Peers::new_link_id() {
    // 12 random bytes make 16 base64 characters without padding.
    return peer_base64(comm::ssl::random_bytes(12));
}

std::string Peers::hashLink(std::string const& own_account_id) const {
    // The own account comes first, then the peer's account and link id from the row this object
    // holds, so a row must have been loaded.
    return make_link_hash(own_account_id, account_id.get(), link_id.get());
}

std::string Peers::hashEmail() const {
    return make_hash(peer_email.get());
}

std::string Peers::hashAccountId() const {
    return make_account_hash(account_id.get());
}

long long Peers::max_peer_sn() {
    dba::aggregate<long long, dba::aggregate_max> largest(peer_sn);
    auto const found = dba::query_set(largest);
    // An empty result gives 0.
    return found.empty() ? 0 : *found.begin();
}

unsigned Peers::updateRow(PeerId const& peer) {
    return updateWhere(peerid == peer);
}

unsigned Peers::deleteRow() const {
    // The delete runs on a second table object, so that the row this one holds stays readable.
    Peers target(connection());
    return target.deleteWhere(target.peerid == peerid.get());
}

Groups::Groups(dba::db_sqlite const& db) : dba::undo_table(TableNames::Groups, "_df", db) {}

std::string Groups::new_guid() {
    // 18 random bytes make 24 base64 characters, 25 with the leading "#".
    return "#" + peer_base64(comm::ssl::random_bytes(18));
}

// Deletes nothing now: it registers the deletion as the undo step, which suits a group that has
// just been created.
void Groups::record_delete(undo_state::record& r, PeerGroupId const& group) {
    r.record_op(connection(), PeerGroupId::to_json(group), &Groups::delete_group);
}

void Groups::rename(undo_state::record& r, PeerGroupId const& group, std::string const& name) {
    Groups current(connection());
    // No row matches when the group is missing or already has this name; then nothing is written
    // and no undo step is recorded.
    if (dba::query(dba::select(current.group_name), current.groupid == group && current.group_name != name) == 0)
        return;
    // Takes the old name before the update: renaming "Family" to "Friends" records [id, "Family"],
    // the layout update_name expects.
    json::value const undo(json::array{PeerGroupId::to_json(group), json::value(current.group_name.get())});
    group_name.set(name);
    updateRow(group);
    r.record_op(connection(), undo, &Groups::update_name);
}

void Groups::delete_groups(undo_state::record& r, std::set<PeerGroupId> const& groups) {
    // The handle returned by the delete goes into the undo record, and undelete_groups uses it to
    // bring the same groups back.
    r.add_operation(connection(), deleteWhere(groupid.in(groups)), &Groups::undelete_groups);
}

unsigned Groups::updateRow(PeerGroupId const& group) {
    return updateWhere(groupid == group);
}

dba::undo_table::delete_handle Groups::deleteRow(PeerGroupId const& group) {
    return deleteWhere(groupid == group);
}

void Groups::update_name(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    Groups table(db);
    table.group_name.set(std::string(arr[1].get<json::string>()));
    table.updateRow(PeerGroupId(arr[0]));
}

void Groups::delete_group(dba::db_sqlite const& db, json::value const& group) {
    // The handle goes at once: the group is purged when the undo's transaction has ended.
    Groups(db).deleteRow(PeerGroupId(group));
}

void Groups::undelete_groups(dba::db_sqlite const& db, delete_handle const& handle) {
    Groups(db).undelete(handle);
}

PeersGroups::PeersGroups(dba::db_sqlite const& db) : dba::table(TableNames::PeersGroups, db) {}

namespace {

json::value peer_group_argument(PeerGroupId const& group, std::set<PeerId> const& peers) {
    json::array ids;
    for (PeerId const& p : peers)
        ids.push_back(PeerId::to_json(p));
    return json::value(json::array{PeerGroupId::to_json(group), json::value(std::move(ids))});
}

// [group id, [peer id, ...]].
std::pair<PeerGroupId, std::set<PeerId>> read_peer_group_argument(json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    return {PeerGroupId(arr[0]), PeerId::from_array(arr[1])};
}

// Memberships of the group for every peer of the set that has a row.
unsigned insert_memberships(dba::db_sqlite const& db, PeerGroupId const& group, std::set<PeerId> const& peers) {
    Peers existing(db);
    PeersGroups w(db);
    w.groupid.set(group);
    // The peer id comes from the selected peers row, which makes this an insert from a select. An
    // id without a peers row yields nothing, so the foreign key is not violated.
    w.peerid.value().set_expression(existing.peerid);
    return w.insertWhere(existing.peerid.in(peers));
}

} // namespace

void PeersGroups::add_peers(undo_state::record& r, PeerGroupId const& group, std::set<PeerId> const& peers) {
    PeersGroups q(connection());
    // Read before the insert, so that undo spares earlier members. If the group holds 1 and 2 and
    // the call adds 2 and 3, members is {2}, added is {3}, and undo removes only 3.
    std::set<PeerId> const members = dba::query_set(q.peerid, q.groupid == group && q.peerid.in(peers));
    if (insert_memberships(connection(), group, peers) == 0) return;
    std::set<PeerId> added;
    for (PeerId const& p : peers)
        if (!members.count(p)) added.insert(p);
    r.record_op(connection(), peer_group_argument(group, added), &PeersGroups::delete_peers);
}

void PeersGroups::remove_peers(undo_state::record& r, PeerGroupId const& group, std::set<PeerId> const& peers) {
    PeersGroups q(connection());
    dba::sql_boolean const condition = q.groupid == group && q.peerid.in(peers);
    std::set<PeerId> const members = dba::query_set(q.peerid, condition);
    // Records the ids that were really members, not the ones asked for. If the group holds 1 and 2
    // and the call removes 2 and 3, undo inserts 2 alone. A peer deleted in the meantime is left
    // out by insert_memberships.
    r.record_op(connection(), peer_group_argument(group, members), &PeersGroups::insert_peers);
    PeersGroups w(connection());
    w.deleteWhere(w.groupid == group && w.peerid.in(peers));
}

void PeersGroups::insert_peers(dba::db_sqlite const& db, json::value const& argument) {
    auto const [group, peers] = read_peer_group_argument(argument);
    insert_memberships(db, group, peers);
}

void PeersGroups::delete_peers(dba::db_sqlite const& db, json::value const& argument) {
    auto const [group, peers] = read_peer_group_argument(argument);
    PeersGroups w(db);
    w.deleteWhere(w.groupid == group && w.peerid.in(peers));
}

PeersEngines::PeersEngines(dba::db_sqlite const& db) : dba::table(TableNames::PeersEngines, db) {}

PeersProfile::PeersProfile(dba::db_sqlite const& db) : dba::table(TableNames::PeersProfile, db) {}

unsigned PeersProfile::updateRow() {
    // The peer id must come from the loaded row; if it has been set as a new value, the helper
    // raises an error instead of updating.
    return static_cast<unsigned>(detail::update_current_row(*this, peerid));
}

PeersLibraries::PeersLibraries(dba::db_sqlite const& db) : dba::table(TableNames::PeersLibraries, db) {}

RegOutbox::RegOutbox(dba::db_sqlite const& db) : dba::table(TableNames::RegOutbox, db) {}

unsigned RegOutbox::deleteRow() {
    // The left side is the column in the statement, the right side the value in the row held now,
    // so a row must have been loaded first.
    return deleteWhere(file_name == file_name.get());
}

unsigned RegOutbox::deleteRow(std::string const& name) {
    return deleteWhere(file_name == name);
}

} // namespace Data::User
