#pragma once
// The declared tables of the per-user database: peers, their profiles, the user's peer groups and their
// members, the engines and libraries that peers announce while the engine runs (temporary), and the
// outbox of files waiting for upload to the account server.

#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/undo_table.hpp"
#include "stdext/binary.hpp"
#include "json/value.hpp"

namespace Data::User {

class Peers : public dba::table {
  public:
    // Stored as its number in "peer_state".
    enum peer_state : int { active = 0, invited = 1, request = 2, ignored = 3, recover = 4, removed = 5 };

    explicit Peers(dba::db_sqlite const& db);

    dba::column<PeerId, dba::not_null | dba::const_column> peerid{this, "peerid"};
    dba::column<std::string, dba::unique_index> account_id{this, "account_id"};
    dba::column<std::string, dba::unique_index> link_id{this, "link_id"};
    dba::column<std::string, dba::unique_index> link_hash{this, "link_hash"};
    dba::column<std::string> peer_name{this, "peer_name"};
    dba::column<long long> profile_sn{this, "profile_sn"};
    dba::column<std::string> peer_email{this, "peer_email"};
    dba::column<std::string> invite_message{this, "invite_message"};
    dba::column<json::array> invite_images{this, "invite_images"};
    dba::column<long long, dba::not_null> peer_sn{this, "peer_sn", "0"};
    dba::column<peer_state, dba::not_null> peer_state_{this, "peer_state", "0"};

    std::vector<column_base*> primaryKey() override { return {&peerid}; }
    // A new account or link id makes the stored link hash stale unless the update sets it too.
    void updatePreHook(dba::sql_boolean const& condition) override;

    // The forms by which peers name each other; formats that peers and the account server check.
    // SHA-1 of the text as 40 lower-case hexadecimal digits (the e-mail hash).
    static std::string make_hash(std::string const& text);
    // make_hash of "@" + account id + "@".
    static std::string make_account_hash(std::string const& account_id);
    // The first 18 bytes of SHA-1 of a + " " + b + " " + c in standard Base64 (24 characters); a is the
    // user's own account id, b the peer's, c the link id, so swapping a and b gives another hash.
    static std::string make_link_hash(std::string const& a, std::string const& b, std::string const& c);
    // 12 random bytes in standard Base64 (16 characters).
    static std::string new_link_id();
    // The hashes of the loaded row; a NULL column fails with "attempt to get NULL value".
    std::string hashLink(std::string const& own_account_id) const;
    std::string hashEmail() const;
    std::string hashAccountId() const;
    // The largest change number of all peers, 0 without peers.
    long long max_peer_sn();

    // Writes the values set on the columns to the row of that peer; the number of rows changed. Needs a
    // unique transaction.
    unsigned updateRow(PeerId const& peer);
    // Deletes the row of the peer whose id the current row holds. Needs a unique transaction.
    unsigned deleteRow() const;
};

class Groups : public dba::undo_table {
  public:
    explicit Groups(dba::db_sqlite const& db);

    dba::column<PeerGroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<std::string, dba::not_null | dba::const_column | dba::unique_index> group_guid{this,
                                                                                               "group_guid"};
    dba::column<std::string, dba::not_null> group_name{this, "group_name"};

    std::vector<column_base*> primaryKey() override { return {&groupid}; }

    // A new group's global id: "#" and the standard Base64 text of 18 random bytes (25 characters).
    static std::string new_guid();
    // Records the removal of a group just created, so that undo takes it away again.
    void record_delete(undo_state::record& r, PeerGroupId const& group);
    // Renames the group and records the old name; nothing is written or recorded for a missing group or
    // an unchanged name.
    void rename(undo_state::record& r, PeerGroupId const& group, std::string const& name);
    // Soft-deletes the groups (their memberships stay while the record holds them) and records their
    // undelete; the record's hold keeps them restorable, its release purges them.
    void delete_groups(undo_state::record& r, std::set<PeerGroupId> const& groups);
    // Writes the values set on the columns to the live row of that group.
    unsigned updateRow(PeerGroupId const& group);
    delete_handle deleteRow(PeerGroupId const& group);

    // Undo operations. [group id, old name].
    static void update_name(dba::db_sqlite const& db, json::value const& argument);
    // A group id; the group is purged at once, with its memberships.
    static void delete_group(dba::db_sqlite const& db, json::value const& group);
    static void undelete_groups(dba::db_sqlite const& db, delete_handle const& handle);
};

class PeersGroups : public dba::table {
  public:
    explicit PeersGroups(dba::db_sqlite const& db);

    dba::column<PeerGroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<PeerId, dba::not_null | dba::const_column> peerid{this, "peerid"};

    std::vector<column_base*> primaryKey() override { return {&groupid, &peerid}; }

    // Adds the existing peers to the group; records the removal of those that were not members, or
    // nothing when no membership was added.
    void add_peers(undo_state::record& r, PeerGroupId const& group, std::set<PeerId> const& peers);
    // Removes the peers from the group; always records the re-insertion of those that were members.
    void remove_peers(undo_state::record& r, PeerGroupId const& group, std::set<PeerId> const& peers);

    // Undo operations, both [group id, [peer id, ...]]: membership of every existing peer listed, and
    // removal of the listed memberships.
    static void insert_peers(dba::db_sqlite const& db, json::value const& argument);
    static void delete_peers(dba::db_sqlite const& db, json::value const& argument);
};

class PeersEngines : public dba::table {
  public:
    explicit PeersEngines(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> engineid{this, "engineid"};
    dba::column<PeerId, dba::const_column> peerid{this, "peerid"};

    std::vector<column_base*> primaryKey() override { return {&peerid, &engineid}; }
};

class PeersProfile : public dba::table {
  public:
    explicit PeersProfile(dba::db_sqlite const& db);

    dba::column<PeerId, dba::not_null | dba::const_column> peerid{this, "peerid"};
    dba::column<long long, dba::not_null> profile_sn{this, "profile_sn"};
    dba::column<stdx::binary> profile_photo{this, "profile_photo"};
    dba::column<json::value, dba::not_null> profile_sig{this, "profile_sig"};

    std::vector<column_base*> primaryKey() override { return {&peerid}; }
    // Writes the values set on the columns to the row whose peerid the current row holds; fails with
    // "cannot update with primary key set" when peerid itself was assigned. Needs a unique transaction.
    unsigned updateRow();
};

class PeersLibraries : public dba::table {
  public:
    explicit PeersLibraries(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> engineid{this, "engineid"};
    dba::column<json::value, dba::not_null | dba::const_column> lib_handle{this, "lib_handle", "'null'"};
    dba::column<json::object, dba::not_null> lib_data{this, "lib_data", "'null'"};

    std::vector<column_base*> primaryKey() override { return {&engineid, &lib_handle}; }
};

class RegOutbox : public dba::table {
  public:
    explicit RegOutbox(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> file_name{this, "file_name"};
    dba::column<json::value, dba::const_column> file_data{this, "file_data"};

    std::vector<column_base*> primaryKey() override { return {&file_name}; }
    // Deletes the row of the file name last read, or of the given name; needs a unique transaction.
    unsigned deleteRow();
    unsigned deleteRow(std::string const& name);
};

} // namespace Data::User
