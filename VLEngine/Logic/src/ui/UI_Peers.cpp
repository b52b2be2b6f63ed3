// Interface methods on peers: their shared libraries and the calls forwarded to them, the peer users and
// groups, and photos sent to peers by photo mail.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "Logic/PeerMonitor.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"

#include <set>
#include <stdexcept>
#include <string>

namespace Logic {

// ---- Peers' libraries: the list, and calls forwarded to the engine that serves one ----

json::value UI::peerLibraries(json::object const& args) {
    auto const user = Data::UserDB::get();
    dba::db_sqlite const db(*user);
    Data::User::PeersLibrariesWithPeerId v(db);
    auto& engine_peer = v.Data::User::PeersEngines::peerid;

    dba::sql_boolean condition(true);
    if (json::value const& given = arguments::arg(args, "PeerIds"); !given.is_null()) {
        dba::sql_boolean chosen(false);
        std::set<Data::User::PeerId> peers;
        for (json::value const& element : given.get<json::array>()) {
            if (element.is_null())
                chosen = engine_peer.isNull();
            else
                peers.insert(Data::User::PeerId(element));
        }
        // One named peer that has no engine online is an error; a list of several is a filter.
        if (peers.size() == 1) {
            Data::User::PeersEngines engines(db);
            if (dba::count(dba::select(engines.peerid), engines.peerid == *peers.begin()) == 0)
                throw comm::not_found_error("peer not online");
        }
        if (!peers.empty()) chosen = chosen || engine_peer.in(peers);
        condition = chosen;
    }

    unsigned const rows =
        dba::query(dba::select(engine_peer, v.engineid, v.lib_handle, v.lib_data), condition,
                   dba::order_list{engine_peer});
    json::array reply;
    reply.reserve(rows);
    for (v.set_row(0); v.current_row() < rows; ++v) {
        json::object library = v.lib_data.get();
        library[json::string("PeerId")] =
            engine_peer.is_null() ? json::value() : Data::User::PeerId::to_json(engine_peer.get());
        library[json::string("LibraryId")] =
            json::value(json::array{json::value(json::string(v.engineid.get())), v.lib_handle.get()});
        reply.push_back(json::value(std::move(library)));
    }
    return json::value(std::move(reply));
}

json::value UI::peer_call(std::string const& method, json::object const& args) const {
    json::array const& library = arguments::arg(args, "LibraryId").get<json::array>();
    if (library.size() != 2) throw std::invalid_argument("invalid library id");
    std::string const engine = library[0].get<json::string>().str();
    json::value const handle = library[1];
    json::object forwarded = args;
    forwarded[json::string("LibraryId")] = handle;

    PeerMonitor::peer_link const link = PeerMonitor::get_peer_link(engine, true);
    if (!link || !link.call_sync) throw comm::connection_failure("connection to peer failed");
    return link.call_sync(method, forwarded);
}

json::value UI::peerAlbumTypes(json::object const& args) {
    return peer_call("albumTypes", args);
}
json::value UI::peerAlbums(json::object const& args) {
    return peer_call("albums", args);
}
json::value UI::peerPhotos(json::object const& args) {
    return peer_call("photos", args);
}
json::value UI::peerFaces(json::object const& args) {
    return peer_call("faces", args);
}
json::value UI::peerPeople(json::object const& args) {
    return peer_call("people", args);
}
json::value UI::peerGetThumbnail(json::object const& args) {
    return peer_call("getThumbnail", args);
}
json::value UI::peerGetPhoto(json::object const& args) {
    return peer_call("getPhoto", args);
}
json::value UI::peerArrayOpen(json::object const& args) {
    return peer_call("arrayOpen", args);
}
json::value UI::peerArrayClose(json::object const& args) {
    return peer_call("arrayClose", args);
}
json::value UI::peerArraySlice(json::object const& args) {
    return peer_call("arraySlice", args);
}
json::value UI::peerArrayCompare(json::object const& args) {
    return peer_call("arrayCompare", args);
}

json::value UI::sharingGetInstances(json::object const&) {
    throw std::runtime_error("not implemented");
}
json::value UI::sharingDeactiveInstance(json::object const&) {
    throw std::runtime_error("not implemented");
}

// ---- Peer users and peer groups ----

// ---- Photos sent to peers by photo mail ----

} // namespace Logic
