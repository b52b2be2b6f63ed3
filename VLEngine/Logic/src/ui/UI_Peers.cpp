// Interface methods on peers: their shared libraries and the calls forwarded to them, the peer users and
// groups, and photos sent to peers by photo mail.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/SearchPhotos.hpp"
#include "comm/exception.hpp"
#include "comm/ssl.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/amf3.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

} // namespace Logic

#include "Args.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/RegManager.hpp"
#include "Logic/SearchPhotos.hpp"
#include "comm/exception.hpp"
#include "comm/rpc_keys.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace Logic {

// The peer users and groups live in the user database; only the invitation's photos come from the
// library. Writers commit first and tell the account server afterwards, so that a failed call sends
// nothing.

namespace {

using Data::User::PeerGroupId;
using Data::User::PeerId;
using Data::User::Peers;

// A column of the current row as json, NULL as null.
template <class C> json::value peer_value(C const& c) {
    auto const& v = static_cast<boost::optional<typename C::value_type> const&>(c);
    return v ? json::value(*v) : json::value();
}

// An optional text argument: null when absent or null, json::bad_get for another kind.
boost::optional<std::string> peer_optional_text(json::object const& args, char const* key) {
    json::value const& v = arguments::arg(args, key);
    if (v.is_null()) return boost::none;
    return v.get<json::string>().str();
}

// The invitation's photos: the present photos that "Query", the covers of "AlbumIds" or "ImageIds" name,
// as their file hashes in ascending order; null when none or when the invitation names no photos.
json::value invite_images_of(dba::db_sqlite const& lib, json::object const& invitation) {
    using arguments::arg;
    json::value const& query = arg(invitation, "Query");
    json::value const& album_ids = arg(invitation, "AlbumIds");
    json::value const& image_ids = arg(invitation, "ImageIds");
    if (query.is_null() && album_ids.is_null() && image_ids.is_null()) return json::value();
    Data::Lib::Images images(lib);
    dba::sql_boolean condition(false);
    std::unique_ptr<SearchPhotos<Data::Lib::Images, Data::Lib::Images>> search;
    if (!query.is_null()) {
        search = std::make_unique<SearchPhotos<Data::Lib::Images, Data::Lib::Images>>(
            query.get<json::array>(), images);
        condition = search->condition;
    }
    if (std::set<Data::Lib::AlbumId> const albums = Data::Lib::AlbumId::from_array_safe(album_ids);
        !albums.empty()) {
        Data::Lib::Albums a(lib);
        condition = condition || images.imageid.in(dba::subquery(
                                     dba::select(a.thumbid), a.albumid.in(albums) && a.thumbid.isNotNull()));
    }
    if (std::set<Data::Lib::ImageId> const ids = Data::Lib::ImageId::from_array_safe(image_ids); !ids.empty())
        condition = condition || images.imageid.in(ids);
    std::set<std::string> const hashes = dba::query_set(images.file_hash, condition && images.present);
    if (hashes.empty()) return json::value();
    json::array out;
    for (std::string const& h : hashes)
        out.push_back(json::value(h));
    return json::value(std::move(out));
}

} // namespace

json::value UI::vellersGet(json::object const& args) {
    using arguments::arg;
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Peers p(*udb);
    Data::User::PeersEngines e(*udb);
    dba::sql_boolean condition = p.peer_state_ != Peers::removed;
    if (json::value const& states = arg(args, "States"); !states.is_null()) {
        std::set<Peers::peer_state> wanted;
        for (json::value const& s : states.get<json::array>())
            wanted.insert(static_cast<Peers::peer_state>(s.get<long long>()));
        condition = p.peer_state_.in(wanted);
    }
    dba::sql_query const online_ids = dba::subquery(dba::select(e.peerid), e.peerid.isNotNull());
    if (json::value const& online = arg(args, "Online"); !online.is_null())
        condition = condition && (online.get<bool>() ? p.peerid.in(online_ids) : !p.peerid.in(online_ids));
    if (json::value const& group = arg(args, "PeerGroupId"); !group.is_null()) {
        Data::User::PeersGroups g(*udb);
        condition =
            condition && p.peerid.in(dba::subquery(dba::select(g.peerid), g.groupid == PeerGroupId(group)));
    }
    std::set<PeerId> const online_set = dba::query_set(e.peerid);

    struct row {
        int state;
        bool online;
        boost::optional<std::string> name;
        json::value reply;
    };
    std::vector<row> found;
    unsigned const rows = dba::query(dba::select(p.peerid, p.peer_state_, p.account_id, p.profile_sn,
                                                 p.peer_name, p.peer_email, p.invite_message),
                                     condition);
    for (p.set_row(0); p.current_row() < rows; ++p) {
        PeerId const id = p.peerid.get();
        row r{static_cast<int>(p.peer_state_.get()),
              online_set.count(id) > 0,
              static_cast<boost::optional<std::string> const&>(p.peer_name),
              {}};
        json::object o;
        o[json::string("PeerId")] = PeerId::to_json(id);
        o[json::string("State")] = json::value(static_cast<long long>(r.state));
        o[json::string("Online")] = json::value(r.online);
        o[json::string("AccountId")] = peer_value(p.account_id);
        o[json::string("ProfileSN")] = peer_value(p.profile_sn);
        o[json::string("Name")] = peer_value(p.peer_name);
        o[json::string("Email")] = peer_value(p.peer_email);
        o[json::string("Message")] = peer_value(p.invite_message);
        r.reply = json::value(std::move(o));
        found.push_back(std::move(r));
    }
    // State, online before offline, then the name in byte order (SQLite's own text order, NULL first).
    std::stable_sort(found.begin(), found.end(), [](row const& a, row const& b) {
        if (a.state != b.state) return a.state < b.state;
        if (a.online != b.online) return a.online;
        return a.name < b.name;
    });
    json::array reply;
    reply.reserve(found.size());
    for (row& r : found)
        reply.push_back(std::move(r.reply));
    return json::value(std::move(reply));
}

json::value UI::vellersGetProfilePhoto(json::object const& args) {
    auto const udb = Data::UserDB::get();
    stdx::binary photo;
    if (json::value const& peer = arguments::arg(args, "PeerId"); !peer.is_null()) {
        PeerId const id(peer);
        dba::shared_transaction t(*udb);
        Data::User::PeersProfile profile(*udb);
        unsigned const rows = dba::query(dba::select(profile.profile_photo), profile.peerid == id,
                                         dba::having_clause(), dba::order_list(), dba::limit(1));
        if (rows == 0 || profile.profile_photo.is_null()) throw comm::not_found_error("photo not found");
        photo = profile.profile_photo.get();
    } else {
        json::value stored;
        {
            dba::shared_transaction t(*udb);
            stored = Data::User::Config(*udb).getValue(Data::User::ConfigKeys::remote_display_photo,
                                                       json::value());
        }
        if (stored.is_null()) throw comm::not_found_error("photo not found");
        photo = stored.to_binary();
    }
    // "Content" after every other key, as an HTTP reply carries it.
    json::object reply(comm::http_ordering());
    reply[json::string("Cache-Control")] = json::value("max-age=36000, public");
    reply[json::string("Content-Type")] = json::value("image/jpeg");
    reply[json::string("Content-Length")] = json::value(static_cast<long long>(photo.size()));
    reply[json::string("Content")] = json::value(photo);
    return json::value(std::move(reply));
}

json::value UI::vellersInvite(json::object const& args) {
    json::array const& invitations = arguments::arg(args, "Peers").get<json::array>();
    auto const udb = Data::UserDB::get();
    std::set<PeerId> added;
    {
        dba::unique_transaction t(*udb);
        dba::db_sqlite const lib = library_db();
        dba::shared_transaction lt(lib);
        for (json::value const& element : invitations) {
            json::object const& invitation = element.get<json::object>();
            json::value const images = invite_images_of(lib, invitation);
            std::string const email = comm::ssl::normalize_email(arguments::string_arg(invitation, "Email"));
            // An address that normalisation rejects would become an empty row that the account server
            // is asked to invite.
            if (email.empty()) throw std::invalid_argument("invalid email address");
            Peers q(*udb);
            if (dba::count(dba::select(q.peerid), q.peer_email == email) > 0)
                throw comm::data_error("peer already invited");
            Peers w(*udb);
            w.peer_email.set(email);
            w.peer_state_.set(Peers::invited);
            w.peer_name.set(peer_optional_text(invitation, "Name"));
            w.invite_message.set(peer_optional_text(invitation, "Message"));
            w.link_id.set(Peers::new_link_id());
            if (!images.is_null()) w.invite_images.set(images.get<json::array>());
            w.insert(&w.peerid);
            added.insert(w.peerid.get());
        }
        t.commit();
    }
    RegManager::locked_ptr reg = RegManager::lock_instance();
    reg->invite_peers(added);
    return json::value();
}

json::value UI::vellersChangeState(json::object const& args) {
    std::set<PeerId> const ids = PeerId::from_array(arguments::arg(args, "PeerIds"));
    long long const wanted = arguments::arg(args, "State").get<long long>();
    if (wanted != Peers::active && wanted != Peers::ignored) throw std::invalid_argument("invalid state");
    auto const state = static_cast<Peers::peer_state>(wanted);
    auto const udb = Data::UserDB::get();
    std::set<PeerId> changed;
    {
        dba::unique_transaction t(*udb);
        Peers p(*udb);
        long long const sn = p.max_peer_sn() + 1;
        unsigned const rows = dba::query(dba::select(p.peerid, p.peer_state_), p.peerid.in(ids));
        for (p.set_row(0); p.current_row() < rows; ++p) {
            Peers::peer_state const current = p.peer_state_.get();
            if (current == state) continue;
            if (current == Peers::recover) throw comm::data_error("cannot change state on recover peer");
            if (state == Peers::active && current != Peers::request)
                throw comm::data_error("cannot activate non-request peer");
            Peers w(*udb);
            if (state == Peers::active) w.peer_email.set_null();
            w.peer_sn.set(sn);
            w.peer_state_.set(state);
            w.invite_message.set_null();
            w.updateRow(p.peerid.get());
            changed.insert(p.peerid.get());
        }
        t.commit();
    }
    if (!changed.empty()) {
        RegManager::locked_ptr reg = RegManager::lock_instance();
        reg->update_peers(changed);
    }
    return json::value();
}

json::value UI::vellersRemove(json::object const& args) {
    std::set<PeerId> const ids = PeerId::from_array(arguments::arg(args, "PeerIds"));
    auto const udb = Data::UserDB::get();
    std::set<PeerId> linked;
    {
        dba::unique_transaction t(*udb);
        Peers p(*udb);
        linked = dba::query_set(p.peerid, p.peerid.in(ids) && p.link_hash.isNotNull());
        if (!linked.empty()) {
            long long const sn = p.max_peer_sn() + 1;
            Peers w(*udb);
            w.account_id.set_null();
            w.link_id.set_null();
            w.peer_name.set_null();
            w.profile_sn.set_null();
            w.peer_email.set_null();
            w.invite_message.set_null();
            w.invite_images.set_null();
            w.peer_sn.set(sn);
            w.peer_state_.set(Peers::removed);
            w.updateWhere(w.peerid.in(linked));
        }
        Peers d(*udb);
        d.deleteWhere(d.peerid.in(ids) && d.link_hash.isNull());
        t.commit();
    }
    if (!linked.empty()) {
        RegManager::locked_ptr reg = RegManager::lock_instance();
        reg->update_peers(linked);
    }
    return json::value();
}

json::value UI::vellersGroupsGet(json::object const&) {
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Data::User::Groups g(*udb);
    unsigned const rows = dba::query(dba::select(g.groupid, g.group_name), dba::order(g.group_name));
    json::array reply;
    for (g.set_row(0); g.current_row() < rows; ++g) {
        json::object o;
        o[json::string("PeerGroupId")] = PeerGroupId::to_json(g.groupid.get());
        o[json::string("Name")] = peer_value(g.group_name);
        reply.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(reply));
}

json::value UI::vellersGroupsNew(json::object const& args) {
    std::string const name = arguments::string_arg(args, "Name");
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::User::Groups g(*udb);
    g.group_name.set(name);
    g.group_guid.set(Data::User::Groups::new_guid());
    g.insert(&g.groupid);
    PeerGroupId const id = g.groupid.get();
    t.commit();
    json::object reply;
    reply[json::string("PeerGroupId")] = PeerGroupId::to_json(id);
    return json::value(std::move(reply));
}

json::value UI::vellersGroupsRename(json::object const& args) {
    PeerGroupId const group(arguments::arg(args, "PeerGroupId"));
    std::string const name = arguments::string_arg(args, "Name");
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::undo_state::record r(undo_store());
    Data::User::Groups(*udb).rename(r, group, name);
    t.commit();
    return r.to_json();
}

json::value UI::vellersGroupsRemove(json::object const& args) {
    std::set<PeerGroupId> groups = PeerGroupId::from_array_safe(arguments::arg(args, "PeerGroupIds"));
    if (json::value const& one = arguments::arg(args, "PeerGroupId"); !one.is_null())
        groups.insert(PeerGroupId(one));
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::undo_state::record r(undo_store());
    Data::User::Groups(*udb).delete_groups(r, groups);
    t.commit();
    return r.to_json();
}

json::value UI::vellersGroupsAddVellers(json::object const& args) {
    std::set<PeerId> const peers = PeerId::from_array(arguments::arg(args, "PeerIds"));
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::undo_state::record r(undo_store());
    PeerGroupId group;
    if (json::value const& given = arguments::arg(args, "PeerGroupId"); !given.is_null()) {
        group = PeerGroupId(given);
    } else {
        json::value const made = vellersGroupsNew(args);
        group = PeerGroupId(made.get<json::object>()[json::string("PeerGroupId")]);
        Data::User::Groups(*udb).record_delete(r, group);
    }
    Data::User::PeersGroups(*udb).add_peers(r, group, peers);
    t.commit();
    return r.to_json();
}

json::value UI::vellersGroupsRemoveVellers(json::object const& args) {
    PeerGroupId const group(arguments::arg(args, "PeerGroupId"));
    std::set<PeerId> const peers = PeerId::from_array(arguments::arg(args, "PeerIds"));
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::undo_state::record r(undo_store());
    Data::User::PeersGroups(*udb).remove_peers(r, group, peers);
    t.commit();
    return r.to_json();
}

// ---- Photos sent to peers by photo mail ----

namespace {

json::string pp_key(char const* k) {
    return json::string(k);
}

std::size_t constexpr pp_block_size = 16384;

json::value pp_nullable_text(dba::column<std::string> const& c) {
    return c.is_null() ? json::value() : json::value(c.get());
}

// The "PushPhotos" statuses of one call; "complete" only grows.
class pp_progress {
  public:
    explicit pp_progress(long long total) {
        status_[pp_key("action")] = json::value("PushPhotos");
        status_[pp_key("total")] = json::value(total);
    }
    void step(char const* text, long long localization) {
        status_[pp_key("step")] = json::value(text);
        status_[pp_key("localizationId")] = json::value(localization);
    }
    void report(long long complete) {
        status_[pp_key("complete")] = json::value(complete);
        last_ = complete;
        comm::state::send_call_status(json::value(status_));
    }
    void advance(long long complete) {
        if (complete > last_) report(complete);
    }

  private:
    json::object status_;
    long long last_ = -1;
};

struct pp_photo {
    Data::Lib::ImageId id;
    unsigned long size = 0;
    std::string hash;
    json::object meta;
};

// A face's position as the receiver reads it: both eyes, else the box, else the tag point.
void pp_face_position(Data::Lib::Faces const& f, json::object& o) {
    auto const pair_real = [](float x, float y) {
        json::array a;
        a.push_back(json::value(static_cast<double>(x)));
        a.push_back(json::value(static_cast<double>(y)));
        return json::value(std::move(a));
    };
    auto const pair_int = [](int x, int y) {
        json::array a;
        a.push_back(json::value(static_cast<long long>(x)));
        a.push_back(json::value(static_cast<long long>(y)));
        return json::value(std::move(a));
    };
    if (!f.left_eye_x.is_null() && !f.left_eye_y.is_null() && !f.right_eye_x.is_null() &&
        !f.right_eye_y.is_null()) {
        o[pp_key("eye_left")] = pair_real(f.left_eye_x.get(), f.left_eye_y.get());
        o[pp_key("eye_right")] = pair_real(f.right_eye_x.get(), f.right_eye_y.get());
    } else if (!f.bbox_x.is_null() && !f.bbox_y.is_null() && !f.bbox_w.is_null() && !f.bbox_h.is_null()) {
        o[pp_key("point")] = pair_int(f.bbox_x.get(), f.bbox_y.get());
        o[pp_key("size")] = pair_int(f.bbox_w.get(), f.bbox_h.get());
        o[pp_key("angle")] =
            json::value(f.bbox_rotate.is_null() ? 0.0 : static_cast<double>(f.bbox_rotate.get()));
    } else if (!f.tag_x.is_null() && !f.tag_y.is_null()) {
        o[pp_key("point")] = pair_int(f.tag_x.get(), f.tag_y.get());
    }
}

} // namespace

json::value UI::vellersPushPhotos(json::object const& args) {
    using arguments::arg;
    json::value const& subject_arg = arg(args, "Subject");
    std::string const subject = subject_arg.get_safe<json::string>(json::string()).str();
    std::set<Data::User::PeerId> const peer_ids = Data::User::PeerId::from_array(arg(args, "PeerIds"));
    std::set<Data::Lib::AlbumId> const album_ids = Data::Lib::AlbumId::from_array_safe(arg(args, "AlbumIds"));
    std::set<Data::Lib::ImageId> const image_ids = Data::Lib::ImageId::from_array_safe(arg(args, "ImageIds"));
    json::value const& query = arg(args, "Query");

    std::string from_email, from_account;
    std::map<std::string, std::string> recipients; // account hash -> link id
    stdx::binary meta_key;
    {
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        Data::User::Config config(*udb);
        json::value const email = config.getValue(Data::User::ConfigKeys::reg_user_email, json::value());
        json::value const account =
            config.getValue(Data::User::ConfigKeys::reg_user_account_id, json::value());
        from_email = email.get_safe<json::string>(json::string()).str();
        from_account = account.get_safe<json::string>(json::string()).str();
        if (from_email.empty()) throw std::runtime_error("from email address unknown");
        if (from_account.empty()) throw std::runtime_error("from account unknown");
        Data::User::Peers p(*udb);
        for (dba::query(dba::select(p.account_id, p.link_id),
                        p.peerid.in(peer_ids) && p.peer_state_ == Data::User::Peers::active);
             p.current_row() < p.rows(); ++p) {
            if (p.account_id.is_null() || p.link_id.is_null()) continue;
            recipients[p.hashAccountId()] = p.link_id.get();
        }
        if (recipients.size() < peer_ids.size()) throw comm::not_found_error("peer not found");
        if (recipients.empty()) return json::value();
        meta_key = comm::ssl::random_bytes(16);
    }

    std::vector<pp_photo> photos;
    unsigned long long total_bytes = 0;
    {
        dba::db_sqlite const db = library_db();
        dba::shared_transaction t(db);
        Data::Lib::Albums covers(db);
        std::set<Data::Lib::ImageId> cover_ids;
        if (!album_ids.empty())
            for (auto const& id : dba::query_set(covers.thumbid, covers.albumid.in(album_ids)))
                cover_ids.insert(id);

        Data::Lib::Images im(db);
        Data::Lib::Faces fa(db);
        dba::sql_boolean photo_side(false);
        dba::sql_boolean face_side(false);
        std::optional<SearchPhotos<Data::Lib::Images, Data::Lib::Images>> photo_search;
        std::optional<SearchPhotos<Data::Lib::Faces, Data::Lib::Faces>> face_search;
        if (!query.is_null()) {
            photo_search.emplace(query.get<json::array>(), im);
            face_search.emplace(query.get<json::array>(), fa);
            photo_side = photo_side || photo_search->condition;
            face_side = face_side || face_search->condition;
        }
        if (!image_ids.empty()) {
            photo_side = photo_side || im.imageid.in(image_ids);
            face_side = face_side || fa.imageid.in(image_ids);
        }
        if (!cover_ids.empty()) {
            photo_side = photo_side || im.imageid.in(cover_ids);
            face_side = face_side || fa.imageid.in(cover_ids);
        }

        // The people of the selected faces, as the receiver reads them.
        std::map<Data::Lib::PersonId, json::object> people;
        {
            std::set<Data::Lib::PersonId> const persons =
                dba::query_set(fa.personid, face_side && fa.personid.isNotNull());
            Data::Lib::Persons pe(db);
            for (dba::query(dba::select_set(pe), pe.personid.in(persons)); pe.current_row() < pe.rows();
                 ++pe) {
                json::object entry;
                json::array name;
                name.push_back(pp_nullable_text(pe.first_name));
                name.push_back(pp_nullable_text(pe.last_name));
                entry[pp_key("name")] = json::value(std::move(name));
                people[pe.personid.get()] = std::move(entry);
            }
            Data::Lib::ExternalPersons ex(db);
            for (dba::query(dba::select_set(ex), ex.personid.in(persons), dba::order(ex.externalid));
                 ex.current_row() < ex.rows(); ++ex) {
                json::object& entry = people[ex.personid.get()];
                json::value& ids = entry[pp_key("ids")];
                if (!ids.is_type<json::array>()) ids = json::value(json::array());
                json::array list = ids.get<json::array>();
                list.push_back(json::value(ex.externalid.get()));
                ids = json::value(std::move(list));
            }
        }
        std::map<Data::Lib::ImageId, json::array> faces_of;
        for (dba::query(dba::select_set(fa), face_side && fa.personid.isNotNull());
             fa.current_row() < fa.rows(); ++fa) {
            json::object face = people[fa.personid.get()];
            pp_face_position(fa, face);
            faces_of[fa.imageid.get()].push_back(json::value(std::move(face)));
        }

        for (dba::query(dba::select_set(im), photo_side && im.present); im.current_row() < im.rows(); ++im) {
            pp_photo p;
            p.id = im.imageid.get();
            p.size = im.file_size.get();
            p.hash = im.file_hash.get();
            json::object& m = p.meta;
            m[pp_key("hash")] = json::value(p.hash);
            m[pp_key("size")] = json::value(static_cast<long long>(p.size));
            m[pp_key("date")] =
                json::value(boost::posix_time::to_iso_string(im.image_date.get()).substr(0, 15));
            m[pp_key("date_precision")] = json::value(static_cast<long long>(im.image_date_precision.get()));
            m[pp_key("caption")] = im.caption.is_null() ? json::value() : json::value(im.caption.get());
            if (!im.manipulations.is_null()) m[pp_key("manipulations")] = json::value(im.manipulations.get());
            auto const faces = faces_of.find(p.id);
            if (faces != faces_of.end()) m[pp_key("faces")] = json::value(faces->second);
            total_bytes += p.size;
            photos.push_back(std::move(p));
        }
        if (photos.empty()) throw comm::not_found_error("images not found");
    }

    long long const blocks = static_cast<long long>((total_bytes + pp_block_size - 1) / pp_block_size);
    long long const total = blocks + static_cast<long long>(recipients.size()) + 1;
    pp_progress progress(total);
    progress.step("connecting to server", 120);
    progress.report(0);
    PeerMonitor::peer_link const service = PeerMonitor::get_peer_link(Identity::photo_mail_engine_id, true);
    if (!service) throw comm::connection_failure("failed to connect to server");
    progress.step("sending photos", 121);
    progress.report(1);

    long long done = 0;
    // With nothing to count (photos of zero bytes) there is no photo progress to report.
    auto const photo_progress = [&] {
        if (total_bytes == 0) return;
        progress.advance((done - 1) * blocks / static_cast<long long>(total_bytes) + 1);
    };
    json::array entries;
    for (auto const& photo : photos) {
        json::object encrypted;
        {
            dba::db_sqlite const db = library_db();
            dba::shared_transaction t(db);
            Data::Lib::Images row(db);
            dba::query(dba::select_set(row), row.imageid == photo.id);
            if (row.rows() == 0) throw std::runtime_error("image file not available");
            encrypted = row.encrypt_image_whole();
        }
        stdx::binary const cipher = encrypted[pp_key("ciphertext")].get<json::binary>();
        json::object send;
        send[pp_key("hash")] = encrypted[pp_key("cipherhash")];
        send[pp_key("size")] = json::value(static_cast<long long>(cipher.size()));
        json::value const handle = service.call_sync("fileSend", send);

        stdx::binary const amf = json::encode_amf3(json::value(photo.meta));
        json::object entry;
        entry[pp_key("hash")] = encrypted[pp_key("cipherhash")];
        entry[pp_key("size")] = json::value(static_cast<long long>(cipher.size()));
        entry[pp_key("meta")] = json::value(comm::ssl::encrypt_fragment(amf.data(), amf.size(), meta_key));
        entries.push_back(json::value(std::move(entry)));

        if (handle.is_null()) {
            done += static_cast<long long>(photo.size);
            photo_progress();
            continue;
        }
        done -= static_cast<long long>(cipher.size()) - static_cast<long long>(photo.size);
        for (std::size_t offset = 0; offset < cipher.size(); offset += pp_block_size) {
            std::size_t const n = std::min(pp_block_size, cipher.size() - offset);
            json::object block;
            block[pp_key("handle")] = handle;
            block[pp_key("data")] = json::value(stdx::binary(cipher, offset, n));
            block[pp_key("final")] = json::value(offset + pp_block_size >= cipher.size());
            service.call_sync("fileSendBlock", block);
            done += static_cast<long long>(n);
            photo_progress();
        }
    }

    json::object message;
    message[pp_key("from")] = json::value(from_email);
    message[pp_key("from_account")] = json::value(from_account);
    message[pp_key("subject")] = json::value(subject);
    message[pp_key("files")] = json::value(std::move(entries));
    progress.step("sending message", 122);
    long long i = 0;
    for (auto const& [hash, link] : recipients) {
        progress.report(blocks + 1 + i++);
        stdx::binary const link_key = comm::ssl::md5_to_bin(link);
        message[pp_key("meta_link")] =
            json::value(comm::ssl::encrypt_fragment(meta_key.data(), meta_key.size(), link_key));
        json::array to;
        to.push_back(json::value(hash));
        message[pp_key("to")] = json::value(std::move(to));
        service.call_sync("emailSend", message);
    }
    progress.step("complete", 123);
    progress.report(total);
    return json::value();
}

} // namespace Logic
