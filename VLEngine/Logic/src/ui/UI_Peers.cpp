// Interface methods on peers: their shared libraries and the calls forwarded to them, the peer users and
// groups, and photos sent to peers by photo mail.

#include "Logic/UI.hpp"

namespace Logic {

// ---- Peers' libraries: the list, and calls forwarded to the engine that serves one ----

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
    // The column is viewed as an optional, so a NULL turns into none here and the callers need no
    // is_null test of their own before they fill the reply.
    auto const& v = static_cast<boost::optional<typename C::value_type> const&>(c);
    return v ? json::value(*v) : json::value();
}

// An optional text argument: null when absent or null, json::bad_get for another kind.
boost::optional<std::string> peer_optional_text(json::object const& args, char const* key) {
    // An explicit null and a missing key come out alike, so vellersInvite stores NULL for both,
    // while an empty string stays an empty string.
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
    // An explicit null counts as not given. The test comes before any query, so an invitation that
    // names no photos does not read the library.
    if (query.is_null() && album_ids.is_null() && image_ids.is_null()) return json::value();
    Data::Lib::Images images(lib);
    // The condition starts as false because each source below only widens it with OR; starting
    // from true would select the whole library.
    dba::sql_boolean condition(false);
    // The search object is declared outside the block so that it still exists when the query at
    // the end runs with the condition taken from it.
    std::unique_ptr<SearchPhotos<Data::Lib::Images, Data::Lib::Images>> search;
    if (!query.is_null()) {
        search = std::make_unique<SearchPhotos<Data::Lib::Images, Data::Lib::Images>>(
            query.get<json::array>(), images);
        condition = search->condition;
    }
    // album_ids can still be null at this point, when another key names the photos, so this relies
    // on from_array_safe giving an empty set for null. An empty set adds nothing to the condition.
    if (std::set<Data::Lib::AlbumId> const albums = Data::Lib::AlbumId::from_array_safe(album_ids);
        !albums.empty()) {
        Data::Lib::Albums a(lib);
        // An album without a cover has a NULL thumbid and is kept out of the subquery, so that
        // image ids are compared with real ids only.
        condition = condition || images.imageid.in(dba::subquery(
                                     dba::select(a.thumbid), a.albumid.in(albums) && a.thumbid.isNotNull()));
    }
    if (std::set<Data::Lib::ImageId> const ids = Data::Lib::ImageId::from_array_safe(image_ids); !ids.empty())
        condition = condition || images.imageid.in(ids);
    // The test for present applies to all three sources together. With album 4 whose cover is
    // image 17 and "ImageIds" 17 and 20, the set holds the hashes of 17 and 20 once each; if 20 is
    // not present, only that of 17 remains.
    std::set<std::string> const hashes = dba::query_set(images.file_hash, condition && images.present);
    // Photos that were named but not found give the same null as no photos named, and
    // vellersInvite then leaves the invite_images column unset instead of storing an empty array.
    if (hashes.empty()) return json::value();
    json::array out;
    for (std::string const& h : hashes)
        out.push_back(json::value(h));
    return json::value(std::move(out));
}

} // namespace

// The optional filters are joined with AND into one condition, and peers and online state are read
// under one shared transaction. The rows are then sorted in memory, because the online flag is not
// a column of the peers table. No match gives an empty array.
json::value UI::vellersGet(json::object const& args) {
    using arguments::arg;
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Peers p(*udb);
    Data::User::PeersEngines e(*udb);
    // Removed peers are hidden by default only. "States" replaces this condition instead of
    // narrowing it, so a caller that lists the removed state does get those peers.
    dba::sql_boolean condition = p.peer_state_ != Peers::removed;
    if (json::value const& states = arg(args, "States"); !states.is_null()) {
        std::set<Peers::peer_state> wanted;
        for (json::value const& s : states.get<json::array>())
            wanted.insert(static_cast<Peers::peer_state>(s.get<long long>()));
        condition = p.peer_state_.in(wanted);
    }
    // NULL peer ids must stay out of this subquery: in SQL, NOT IN over a list that holds a NULL
    // is never true, and "Online" false would then return no peers at all.
    dba::sql_query const online_ids = dba::subquery(dba::select(e.peerid), e.peerid.isNotNull());
    if (json::value const& online = arg(args, "Online"); !online.is_null())
        condition = condition && (online.get<bool>() ? p.peerid.in(online_ids) : !p.peerid.in(online_ids));
    if (json::value const& group = arg(args, "PeerGroupId"); !group.is_null()) {
        Data::User::PeersGroups g(*udb);
        condition =
            condition && p.peerid.in(dba::subquery(dba::select(g.peerid), g.groupid == PeerGroupId(group)));
    }
    // This is read in the same transaction as the filtered query, so the "Online" flag of a peer
    // agrees with the filter that let it through.
    std::set<PeerId> const online_set = dba::query_set(e.peerid);

    // The sort keys are kept beside the finished json, so that the sort compares plain values and
    // does not have to read them back out of the reply.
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
        // The name is copied into the row here, since the column of p shows another peer as soon
        // as the loop moves on.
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
        // For three peers in the same state, offline "Ann", online "Zoe" and online without a
        // name, the result is the nameless one, then "Zoe", then "Ann": an empty optional compares
        // less than one that holds a value.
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

// With "PeerId" the photo comes from the profile stored for that peer, and without it from the
// remote_display_photo entry of the user configuration. Either way a missing photo ends in
// not_found_error, never in an empty reply.
json::value UI::vellersGetProfilePhoto(json::object const& args) {
    auto const udb = Data::UserDB::get();
    stdx::binary photo;
    if (json::value const& peer = arguments::arg(args, "PeerId"); !peer.is_null()) {
        PeerId const id(peer);
        dba::shared_transaction t(*udb);
        Data::User::PeersProfile profile(*udb);
        // The empty having clause and order list are passed only to reach the limit argument; one
        // row is all that is read below.
        unsigned const rows = dba::query(dba::select(profile.profile_photo), profile.peerid == id,
                                         dba::having_clause(), dba::order_list(), dba::limit(1));
        // A missing profile row and a row with a NULL photo are treated alike. The row count is
        // tested first, since without a row there is no column value to look at.
        if (rows == 0 || profile.profile_photo.is_null()) throw comm::not_found_error("photo not found");
        photo = profile.profile_photo.get();
    } else {
        json::value stored;
        {
            // The transaction lasts only for this block. The value is kept outside it, so the test
            // and the conversion to binary run without holding the database.
            dba::shared_transaction t(*udb);
            stored = Data::User::Config(*udb).getValue(Data::User::ConfigKeys::remote_display_photo,
                                                       json::value());
        }
        if (stored.is_null()) throw comm::not_found_error("photo not found");
        photo = stored.to_binary();
    }
    // "Content" after every other key, as an HTTP reply carries it.
    json::object reply(comm::http_ordering());
    // 36000 seconds are ten hours. For that long a cache may serve the photo without asking again,
    // so a changed photo can show up late.
    reply[json::string("Cache-Control")] = json::value("max-age=36000, public");
    reply[json::string("Content-Type")] = json::value("image/jpeg");
    reply[json::string("Content-Length")] = json::value(static_cast<long long>(photo.size()));
    reply[json::string("Content")] = json::value(photo);
    return json::value(std::move(reply));
}

// The call is all or nothing. The invitations of the array share one transaction, and a bad
// element throws before the commit, so neither it nor the elements before it are kept or handed to
// the RegManager.
json::value UI::vellersInvite(json::object const& args) {
    json::array const& invitations = arguments::arg(args, "Peers").get<json::array>();
    auto const udb = Data::UserDB::get();
    std::set<PeerId> added;
    {
        // The enclosing block ends both transactions before the RegManager is locked below; the
        // set of new ids is declared outside it because it is needed afterwards.
        dba::unique_transaction t(*udb);
        dba::db_sqlite const lib = library_db();
        // One shared transaction covers the whole array, so the photos of all the invitations are
        // looked up in the same state of the library.
        dba::shared_transaction lt(lib);
        for (json::value const& element : invitations) {
            json::object const& invitation = element.get<json::object>();
            json::value const images = invite_images_of(lib, invitation);
            // The normalised form is what is compared and stored, so two spellings that normalise
            // to the same address count as one peer.
            std::string const email = comm::ssl::normalize_email(arguments::string_arg(invitation, "Email"));
            // An address that normalisation rejects would become an empty row that the account server
            // is asked to invite.
            if (email.empty()) throw std::invalid_argument("invalid email address");
            Peers q(*udb);
            // This also catches an address given twice in one call, because the first row is
            // already inserted in this transaction when the second is checked. Activating or
            // removing a peer sets its address to NULL, so such a peer does not block a new
            // invitation.
            if (dba::count(dba::select(q.peerid), q.peer_email == email) > 0)
                throw comm::data_error("peer already invited");
            Peers w(*udb);
            w.peer_email.set(email);
            w.peer_state_.set(Peers::invited);
            w.peer_name.set(peer_optional_text(invitation, "Name"));
            w.invite_message.set(peer_optional_text(invitation, "Message"));
            w.link_id.set(Peers::new_link_id());
            if (!images.is_null()) w.invite_images.set(images.get<json::array>());
            // The insert puts the new key into w.peerid, which the next line reads, so the two
            // must stay in this order.
            w.insert(&w.peerid);
            added.insert(w.peerid.get());
        }
        t.commit();
    }
    RegManager::locked_ptr reg = RegManager::lock_instance();
    reg->invite_peers(added);
    return json::value();
}

// Only active and ignored can be asked for. Ids that match no row are passed over silently, but
// one forbidden change throws and leaves all the listed peers as they were, since the commit comes
// after the loop.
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
        // The number is taken once, before the loop, so the peers changed by one call share it. If
        // max_peer_sn gives 41, each of them gets 42.
        long long const sn = p.max_peer_sn() + 1;
        unsigned const rows = dba::query(dba::select(p.peerid, p.peer_state_), p.peerid.in(ids));
        for (p.set_row(0); p.current_row() < rows; ++p) {
            Peers::peer_state const current = p.peer_state_.get();
            // This comes before the checks so that repeating a request does no harm: without it,
            // activating a peer that is already active would fail as a non-request peer.
            if (current == state) continue;
            if (current == Peers::recover) throw comm::data_error("cannot change state on recover peer");
            // With "State" active and two peers, one in request and one in ignored, the ignored
            // one throws here, and an update already made to the other is not committed.
            if (state == Peers::active && current != Peers::request)
                throw comm::data_error("cannot activate non-request peer");
            // A separate object carries the new values, because p is still the cursor over the
            // rows being read.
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
    // When every listed peer already had the wanted state there is nothing to pass on, and the
    // RegManager is not locked at all.
    if (!changed.empty()) {
        RegManager::locked_ptr reg = RegManager::lock_instance();
        reg->update_peers(changed);
    }
    return json::value();
}

// Peers are removed in two ways, depending on link_hash. A row that has one is kept, emptied and
// put in the removed state, and is passed to the RegManager; a row without one is deleted outright
// and nothing is sent for it.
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
            // link_hash is not among the cleared columns. The delete below picks rows by its being
            // NULL, so clearing it here would make that delete take the rows that were just marked
            // as removed.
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
        // For ids 3 and 8, where only 3 has a link hash, 3 stays as an emptied row and 8
        // disappears.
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

// The name is stored as given, without trimming or a check for an equal name.
// vellersGroupsAddVellers also calls this method with its own arguments, so the "Name" key and the
// shape of the reply matter to both.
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

// The rename fills the undo record while the transaction is open, and the reply is built from it
// after the commit, so a caller gets undo data only for a change that was kept. The other group
// methods that keep a record work the same way.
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
    // Either key may be used, or both. The set merges them, so "PeerGroupIds" 2 and 3 together
    // with "PeerGroupId" 3 gives 2 and 3, each handed on once.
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

// Without "PeerGroupId" a new group is made first, and "Name" is then required. Making the group
// and adding the peers belong to the one outer transaction and share one undo record.
json::value UI::vellersGroupsAddVellers(json::object const& args) {
    std::set<PeerId> const peers = PeerId::from_array(arguments::arg(args, "PeerIds"));
    auto const udb = Data::UserDB::get();
    dba::unique_transaction t(*udb);
    Data::undo_state::record r(undo_store());
    PeerGroupId group;
    if (json::value const& given = arguments::arg(args, "PeerGroupId"); !given.is_null()) {
        group = PeerGroupId(given);
    } else {
        // vellersGroupsNew opens a unique transaction of its own while t is already held, so this
        // call depends on transactions that can nest.
        json::value const made = vellersGroupsNew(args);
        group = PeerGroupId(made.get<json::object>()[json::string("PeerGroupId")]);
        // Only a group made here is entered with record_delete, as undoing the call has to take
        // that group away again; a group the caller named existed before and must survive the
        // undo.
        Data::User::Groups(*udb).record_delete(r, group);
    }
    Data::User::PeersGroups(*udb).add_peers(r, group, peers);
    t.commit();
    return r.to_json();
}

// "PeerGroupId" is required here, unlike in vellersGroupsAddVellers. The group itself is not
// deleted by this method, even if its last peer is taken out.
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

} // namespace Logic
