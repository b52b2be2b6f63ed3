// Peer links and invitations on the account connection.

#include "Logic/RegConnection.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_ImagesWithThumbnails.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/TallowickUploader.hpp"
#include "RegConnectionInternal.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <map>
#include <sstream>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;
using Data::User::Peers;

namespace {

// The states this engine reports to the server.
bool link_pushable(Peers::peer_state s) {
    // links_reply asks this before it pushes a row; a row in another state, such as invited or
    // recover, stays local there.
    return s == Peers::active || s == Peers::ignored || s == Peers::removed;
}

// Only logs, and the row keeps its version: if the server still holds a lower one at the next
// linkGet, links_reply sends the link again.
void link_set_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("linkSet", reply);
}
void link_refresh_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("linkRefresh", reply);
}
void invite_photos_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) reg_detail::log_failed("invitePhotos", reply);
}

// Builds the same three members that links_reply reads from the server's list: Data carries the
// peer state and Version the row's peer_sn. State and version are both long long, so swapped
// arguments would compile without complaint.
json::object link_record(std::string const& hash, long long state, long long version) {
    json::object args;
    args[json::string("LinkHash")] = json::value(hash);
    args[json::string("Data")] = json::value(state);
    args[json::string("Version")] = json::value(version);
    return args;
}

// Trims the stored profile name at both ends and falls back to a fixed one, so the result is not
// empty. For "  Ann " the first kept position is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
// remain.
std::string display_name() {
    auto const db = Data::UserDB::get();
    Data::User::Config config(*db);
    std::string name = config.getValue(keys::remote_display_name, json::value())
                           .get_safe<json::string>(json::string())
                           .str();
    auto const first = name.find_first_not_of(" \t\r\n\f\v");
    // The npos test has to come first: substr throws when its start lies past the end, which is
    // where a blank or unset name would lead.
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (name.empty()) {
        name = "Vellumo User";
        APPLOG(log_level::info) << "RegConnection: profile name not set, using \"" << name << "\"";
    }
    return name;
}

} // namespace

// The reply of one "inviteRequest": offers the photos to the upload service, then sends "invitePhotos"
// with the service's answer, or with the thumbnails when it answers null; nothing when the service fails.
struct RegConnection::invite_handler {
    // Weak, so a reply still being awaited does not keep the connection object alive; operator()
    // locks it just before the last call.
    boost::weak_ptr<RegConnection> connection;
    // operator() does not read the token; it is carried along so that it lives as long as the
    // handler does.
    hold_token token;
    std::string email;
    json::array thumbnails;
    std::set<std::string> file_hashes;
    void operator()(json::object const& reply) const;
};

void RegConnection::link_get(hold_token const& token) {
    call_async("linkGet", json::object(), make_handler(&RegConnection::links_reply, token), log_level::info);
    APPLOG(log_level::debug) << "RegConnection: linkGet call issued";
}

// Merges the server's link list into the Peers table by link hash, in one transaction: restore
// missing hashes, compare the links both sides know, insert those the server alone knows, then
// prune removed rows. The higher version wins: a row at 7 against a server entry at 5 is pushed if
// its state may be, while a row at 5 against 7 takes over the server's state. The links to refresh
// are gathered on the way and asked for after the commit.
void RegConnection::links_reply(hold_token const&, json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("linkGet", reply);
        return;
    }
    json::value const data = reg_detail::member(reply, "data");
    if (!data.is_type<json::array>()) {
        std::ostringstream text;
        text << data;
        APPLOG(log_level::warning) << "RegConnection: linkGet call did not return an array: " << text.str();
        return;
    }
    struct record {
        long long version;
        long long state;
    };
    // Keyed by hash, so when the reply lists a link twice the later entry counts.
    std::map<std::string, record> server;
    for (auto const& element : data.get<json::array>()) {
        if (!element.is_type<json::object>()) continue;
        json::object const& o = element.get<json::object>();
        json::value const hash = reg_detail::member(o, "LinkHash");
        json::value const version = reg_detail::member(o, "Version");
        json::value const state = reg_detail::member(o, "Data");
        // A dropped entry makes its link look unknown to the server, so a local row with that hash
        // and a pushable state is sent by linkSet below.
        if (!hash.is_type<json::string>() || !version.is_type<long long>() || !state.is_type<long long>())
            continue;
        server[hash.get<json::string>().str()] = record{version.get<long long>(), state.get<long long>()};
    }

    auto const db = Data::UserDB::get();
    std::set<std::string> refresh;
    {
        dba::unique_transaction t(*db);
        std::string const own = Data::User::Config(*db)
                                    .getValue(keys::reg_user_account_id, json::value())
                                    .get_safe<json::string>(json::string())
                                    .str();
        // hashLink needs this id, so no lost hash could be restored without it. The return comes
        // before the first write of the transaction.
        if (own.empty()) {
            APPLOG(log_level::warning) << "RegConnection: my account id not known";
            return;
        }

        // Rows that know their account and link but lost their hash get it back; a row that already
        // holds that hash gives way.
        {
            Peers p(*db);
            unsigned const rows =
                dba::query(dba::select(p.peerid, p.account_id, p.link_id),
                           p.account_id.isNotNull() && p.link_id.isNotNull() && p.link_hash.isNull());
            if (rows) APPLOG(log_level::warning) << "RegConnection: some peers missing LinkHash";
            for (p.set_row(0); p.current_row() < rows; ++p) {
                // p is still walking its result, so the delete and the update go through Peers
                // objects of their own. The delete comes first so that the hash does not stand on
                // two rows; the row under repair survives it because its own hash is still null.
                std::string const h = p.hashLink(own);
                Peers d(*db);
                d.deleteWhere(d.link_hash == h);
                Peers u(*db);
                u.link_hash.set(h);
                u.updateRow(p.peerid.get());
            }
        }

        std::set<std::string> local;
        {
            Peers p(*db);
            unsigned const rows = dba::query(
                dba::select(p.peerid, p.account_id, p.link_id, p.link_hash, p.peer_sn, p.peer_state_),
                p.link_hash.isNotNull());
            for (p.set_row(0); p.current_row() < rows; ++p) {
                std::string const hash = p.link_hash.get();
                // Recorded before the row is judged, whatever the outcome, so that the insert loop
                // further down adds just the links that have no row here.
                local.insert(hash);
                long long const sn = p.peer_sn.get();
                Peers::peer_state const state = p.peer_state_.get();
                auto const found = server.find(hash);
                // The local side is ahead or the server lacks the link. The row itself stays as it
                // is, since the server is the side that has to catch up.
                if (found == server.end() || sn > found->second.version) {
                    if (link_pushable(state))
                        call_async("linkSet", link_record(hash, state, sn), &link_set_reply, log_level::info);
                    continue;
                }
                long long const v = found->second.version;
                long long const d = found->second.state;
                // With equal versions neither side is newer, so differing states cannot be settled
                // here: the row is left alone and the mismatch is logged.
                if (sn == v) {
                    if (d == state)
                        refresh.insert(hash);
                    else
                        APPLOG(log_level::warning) << "RegConnection: peer state mismatch";
                    continue;
                }
                // From here on the server's version is the higher one. The three known states
                // store v in peer_sn, which makes both sides level at the next linkGet; an unknown
                // state leaves the row and its version untouched.
                Peers u(*db);
                switch (d) {
                case Peers::active:
                    // A row can be active only with both its account id and its link id; if either
                    // is missing it becomes recover instead.
                    u.peer_state_.set(!p.account_id.is_null() && !p.link_id.is_null() ? Peers::active
                                                                                      : Peers::recover);
                    u.peer_email.set_null();
                    u.invite_message.set_null();
                    u.peer_sn.set(v);
                    u.updateRow(p.peerid.get());
                    refresh.insert(hash);
                    break;
                case Peers::ignored:
                    u.peer_state_.set(Peers::ignored);
                    u.peer_sn.set(v);
                    u.updateRow(p.peerid.get());
                    refresh.insert(hash);
                    break;
                case Peers::removed:
                    // The peer's details go but link_hash stays, so the row can still be matched
                    // with the server's entry. The link is not added to refresh.
                    u.account_id.set_null();
                    u.link_id.set_null();
                    u.peer_name.set_null();
                    u.profile_sn.set_null();
                    u.peer_email.set_null();
                    u.invite_message.set_null();
                    u.invite_images.set_null();
                    u.peer_state_.set(Peers::removed);
                    u.peer_sn.set(v);
                    u.updateRow(p.peerid.get());
                    break;
                default:
                    break;
                }
            }
        }

        // Read after the updates above and before the inserts below, so the outcome does not
        // depend on the order in which the map is walked. With highest at 9, a removed link of
        // version 8 is passed over and one of version 10 is inserted.
        long long const highest = Peers(*db).max_peer_sn();
        for (auto const& [hash, r] : server) {
            if (local.count(hash)) continue;
            Peers n(*db);
            switch (r.state) {
            case Peers::active:
            case Peers::ignored:
                n.link_hash.set(hash);
                n.peer_sn.set(r.version);
                // The server's entry brings no account id or link id, so a link that is active
                // there starts here as recover.
                n.peer_state_.set(r.state == Peers::active ? Peers::recover : Peers::ignored);
                n.insert(&n.peerid);
                refresh.insert(hash);
                break;
            case Peers::removed:
                if (highest < r.version) {
                    n.link_hash.set(hash);
                    n.peer_sn.set(r.version);
                    n.peer_state_.set(Peers::removed);
                    n.insert(&n.peerid);
                }
                break;
            default:
                break;
            }
        }

        // A removed link survives only while its version is the highest of the table.
        {
            // Read again because the inserts may have raised it. With removed rows at 8 and 10 and
            // an active one at 9, top is 10 and the row at 8 goes; deleting the row at 10 as well
            // would lower the table's maximum.
            long long const top = Peers(*db).max_peer_sn();
            Peers d(*db);
            d.deleteWhere(d.peer_state_ == Peers::removed && d.peer_sn != top);
        }
        t.commit();
    }
    // Sent after the commit, so no refresh is requested for rows that could still be rolled back.
    if (!refresh.empty()) {
        json::array hashes;
        for (auto const& h : refresh)
            hashes.push_back(json::value(h));
        json::object args;
        args[json::string("LinkHashes")] = json::value(hashes);
        call_async("linkRefresh", args, &link_refresh_reply, log_level::info);
    }
}

// Sends the rows as they are stored. Unlike links_reply it does not filter by state, so the choice
// of ids rests with the caller.
void RegConnection::send_links(hold_token const&, std::set<Data::User::PeerId> const& ids) {
    auto const db = Data::UserDB::get();
    Peers p(*db);
    unsigned const rows = dba::query(dba::select(p.link_hash, p.peer_sn, p.peer_state_), p.peerid.in(ids));
    for (p.set_row(0); p.current_row() < rows; ++p)
        call_async("linkSet", link_record(p.link_hash.get(), p.peer_state_.get(), p.peer_sn.get()),
                   &link_set_reply, log_level::info);
}

void RegConnection::send_invitations(hold_token const& token, std::set<Data::User::PeerId> const& ids) {
    send_invitations_where(token, &ids);
}

void RegConnection::send_pending_invitations(hold_token const& token) {
    send_invitations_where(token, nullptr);
}

// Sends an inviteRequest for the rows that are invited and have an email address, narrowed to ids
// unless that is null. Row state is not changed here, so a row that stays invited is sent again by
// a later call. The photos follow in invite_handler, once the server has given an invite id.
void RegConnection::send_invitations_where(hold_token const& token, std::set<Data::User::PeerId> const* ids) {
    std::string const name = display_name();
    boost::shared_ptr<Data::LibDB> library;
    try {
        library = Data::LibDB::current();
    } catch (std::exception const& e) {
        // Not fatal: library stays null, and invitations without photos still go out.
        APPLOG(log_level::warning) << "RegConnection: library not open (" << e.what() << ")";
    }

    auto const db = Data::UserDB::get();
    Peers p(*db);
    dba::sql_boolean condition = p.peer_state_ == Peers::invited && p.peer_email.isNotNull();
    if (ids) condition = condition && p.peerid.in(*ids);
    unsigned const rows =
        dba::query(dba::select(p.peerid, p.peer_email, p.invite_message, p.invite_images), condition);
    for (p.set_row(0); p.current_row() < rows; ++p) {
        std::string const email = p.peer_email.get();
        std::set<std::string> hashes;
        std::set<stdx::binary> thumbnails;
        // A null list and an empty one both mean no photos, and such a row needs no library.
        if (!p.invite_images.is_null() && !p.invite_images.get().empty()) {
            if (!library) {
                APPLOG(log_level::warning)
                    << "RegConnection: not sending invite to '" << email << "' because library not open";
                continue;
            }
            for (auto const& h : p.invite_images.get())
                if (h.is_type<json::string>()) hashes.insert(h.get<json::string>().str());
            Data::Lib::ImagesWithThumbnails images(*library);
            // A set, so images with equal thumbnails contribute one, and a hash the library does
            // not know contributes none. There can be fewer thumbnails than hashes, and the two
            // cannot be paired by position.
            thumbnails = dba::query_set(images.image_thumbnail, images.file_hash.in(hashes));
        }
        json::array photos;
        for (auto const& t : thumbnails)
            photos.push_back(json::value(t));
        json::object args;
        args[json::string("DisplayName")] = json::value(name);
        args[json::string("Email")] = json::value(email);
        args[json::string("Message")] =
            p.invite_message.is_null() ? json::value() : json::value(p.invite_message.get());
        call_async("inviteRequest", args, invite_handler{shared_from_this(), token, email, photos, hashes},
                   log_level::info);
    }
}

void RegConnection::invite_handler::operator()(json::object const& reply) const {
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("inviteRequest", reply);
        return;
    }
    json::value const id = reg_detail::member(reply, "data");
    // A reply can succeed and still carry no id; there is then no invitation to attach photos to.
    if (id.is_null()) {
        APPLOG(log_level::info) << "RegConnection: inviteRequest invite not sent";
        return;
    }
    json::object args;
    args[json::string("InviteId")] = id;
    json::value offered;
    try {
        // Runs before the connection is locked, so this handler holds no strong reference to it
        // meanwhile. Exceptions of other types than comm::exception are not caught here.
        offered = TallowickUploader::construct()->send_invite(file_hashes, email);
    } catch (comm::exception const& e) {
        APPLOG(log_level::debug) << "TallowickUploader exception (" << e.code_string() << "): " << e.what();
        APPLOG(log_level::info) << "RegConnection: inviteRequest invite not sent";
        return;
    }
    if (!offered.is_null()) {
        args[json::string("URLData")] = offered;
        // Photos is sent in both cases; it is empty here because URLData takes the place of the
        // thumbnails.
        args[json::string("Photos")] = json::value(json::array());
    } else {
        args[json::string("Photos")] = json::value(thumbnails);
    }
    // The connection may have ended while the upload service was at work; the offer is then not
    // passed on.
    auto self = connection.lock();
    if (!self) {
        APPLOG(log_level::debug) << "RegConnection: object gone";
        return;
    }
    self->call_async("invitePhotos", args, &invite_photos_reply, log_level::info);
}

} // namespace Logic
