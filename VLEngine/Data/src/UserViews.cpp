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

} // namespace Data::User
