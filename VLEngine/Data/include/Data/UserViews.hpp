#pragma once
// Joined views of the per-user database.
//
// PeersProfileWithPeers: "main.peers" inner-joined with "main.peer_profile" on "peerid"; a row exists only
// for a peer with a stored profile, and carries the columns of both tables. Key and hooks are the peers
// table's.
//
// PeersGroupsWithGroups: "main.peer_groups" inner-joined with "main.peers_in_groups" on "groupid"; one
// row per group and member, so filtering on a peer id gives the groups that contain that peer. Key, hooks
// and undo behaviour are the groups table's.
//
//     Data::User::PeersGroupsWithGroups v(db);
//     auto guids = dba::query_set(v.group_guid, v.PeersGroups::peerid == peer);

#include "Data/UserTables.hpp"
#include "dba/query.hpp"

namespace Data::User {

class PeersProfileWithPeers : public Peers, public dba::inner_join<PeersProfile> {
  public:
    explicit PeersProfileWithPeers(dba::db_sqlite const& db);

    // The peer's "peerid" (both sides have one).
    dba::column<PeerId, dba::not_null | dba::const_column>& peerid;
};

class PeersGroupsWithGroups : public Groups, public dba::inner_join<PeersGroups> {
  public:
    explicit PeersGroupsWithGroups(dba::db_sqlite const& db);

    // The group's "groupid" (both sides have one).
    dba::column<PeerGroupId, dba::not_null | dba::const_column>& groupid;
};

} // namespace Data::User
