/*
 * Builds joined views over the peer and group tables by inheriting from both sides and setting the
 * join condition in the constructor. These are inner joins, so a row without a partner on the
 * other side does not appear. Where both sides have a column of the same name, a member bound to
 * the left one settles which is meant.
 */
#include "Data/UserViews.hpp"

namespace Data::User {

PeersProfileWithPeers::PeersProfileWithPeers(dba::db_sqlite const& db)
    : Peers(db), dba::inner_join<PeersProfile>(db), peerid(Peers::peerid) {
    PeersProfile::ON(Peers::peerid == PeersProfile::peerid);
}

PeersGroupsWithGroups::PeersGroupsWithGroups(dba::db_sqlite const& db)
    : Groups(db), dba::inner_join<PeersGroups>(db), groupid(Groups::groupid) {
    PeersGroups::ON(Groups::groupid == PeersGroups::groupid);
}

PeersEnginesWithPeers::PeersEnginesWithPeers(dba::db_sqlite const& db)
    : Peers(db), dba::inner_join<PeersEngines>(db), peerid(Peers::peerid) {
    PeersEngines::ON(Peers::peerid == PeersEngines::peerid);
}

// The libraries are joined by engine id, so a library reaches its peer only through the engine's
// row.
PeersLibrariesWithPeerId::PeersLibrariesWithPeerId(dba::db_sqlite const& db)
    : PeersEngines(db), dba::inner_join<PeersLibraries>(db), engineid(PeersEngines::engineid) {
    PeersLibraries::ON(PeersEngines::engineid == PeersLibraries::engineid);
}

PeersLibrariesWithPeers::PeersLibrariesWithPeers(dba::db_sqlite const& db)
    : Peers(db), dba::inner_join<PeersLibrariesWithPeerId>(db), peerid(Peers::peerid) {
    // The right side's first table, "temp.peer_engines", takes the join condition; its own join of
    // "temp.peer_libraries" follows it.
    PeersEngines::ON(Peers::peerid == PeersEngines::peerid);
}

} // namespace Data::User
