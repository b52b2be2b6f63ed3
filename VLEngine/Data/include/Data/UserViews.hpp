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
//
// PeersEnginesWithPeers: "main.peers" inner-joined with "temp.peer_engines" on "peerid"; one row per
// online engine of a known peer.
//
// PeersLibrariesWithPeerId: "temp.peer_engines" inner-joined with "temp.peer_libraries" on "engineid";
// one row per library announced by an engine that is online now.
//
// PeersLibrariesWithPeers: "main.peers" inner-joined with PeersLibrariesWithPeerId on "peerid"; the
// announced libraries with the account of the peer that serves each.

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

class PeersEnginesWithPeers : public Peers, public dba::inner_join<PeersEngines> {
  public:
    explicit PeersEnginesWithPeers(dba::db_sqlite const& db);

    // The peer's "peerid" (both sides have one).
    dba::column<PeerId, dba::not_null | dba::const_column>& peerid;
};

class PeersLibrariesWithPeerId : public PeersEngines, public dba::inner_join<PeersLibraries> {
  public:
    explicit PeersLibrariesWithPeerId(dba::db_sqlite const& db);

    // The engine's "engineid" (both sides have one).
    dba::column<std::string, dba::not_null | dba::const_column>& engineid;
};

class PeersLibrariesWithPeers : public Peers, public dba::inner_join<PeersLibrariesWithPeerId> {
  public:
    explicit PeersLibrariesWithPeers(dba::db_sqlite const& db);

    // The peer's "peerid" (both sides have one).
    dba::column<PeerId, dba::not_null | dba::const_column>& peerid;
};

} // namespace Data::User
