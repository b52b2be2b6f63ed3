#pragma once
// The declared tables of the per-user database: peers, their profiles, the user's peer groups and their
// members, the engines and libraries that peers announce while the engine runs (temporary), and the
// outbox of files waiting for upload to the account server.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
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
};

class Groups : public dba::undo_table {
  public:
    explicit Groups(dba::db_sqlite const& db);

    dba::column<PeerGroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<std::string, dba::not_null | dba::const_column | dba::unique_index> group_guid{this,
                                                                                               "group_guid"};
    dba::column<std::string, dba::not_null> group_name{this, "group_name"};

    std::vector<column_base*> primaryKey() override { return {&groupid}; }
};

class PeersGroups : public dba::table {
  public:
    explicit PeersGroups(dba::db_sqlite const& db);

    dba::column<PeerGroupId, dba::not_null | dba::const_column> groupid{this, "groupid"};
    dba::column<PeerId, dba::not_null | dba::const_column> peerid{this, "peerid"};

    std::vector<column_base*> primaryKey() override { return {&groupid, &peerid}; }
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
