// The album view of the peer library session: "albumTypes" and "albums". An album is listed when it, or
// an album below it, is permitted to the peer and holds a visible photo, so the path from the top of the
// tree down to every shared album stays visible while albums without visible content are left out.

#include "Logic/PeerState.hpp"

#include "PeerStateInternal.hpp"

#include "Data/AlbumsTypes.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"

#include <boost/intrusive/list.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Logic {

using peer_detail::arg;
using peer_detail::flag_arg;
using peer_detail::has_arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsTypes;

namespace {

// One album record in the list being arranged. Records move between the output list and the list of
// the current run of children without being copied, and a record's place stays valid while it moves.
struct album_row_type2 : boost::intrusive::list_base_hook<> {
    json::object record;
    // Whether the record is in the run of children not yet placed.
    bool in_sublist = false;
};
using album_row_list = boost::intrusive::list<album_row_type2>;

// The ordering items of "albums" as an SQL order; `hierarchy` tells whether rows come grouped by parent.
dba::order_list album_ordering(Albums& a, std::vector<std::string> const& items, bool flat, bool& hierarchy) {
    dba::order_list order;
    hierarchy = false;
    for (std::string const& item : items) {
        bool const descending = !item.empty() && item.front() == '-';
        std::string const key = descending ? item.substr(1) : item;
        if (key == "name")
            order +=
                dba::order_element(a.album_name, descending ? dba::order_nocase_desc : dba::order_nocase);
        else if (key == "type")
            order += dba::order_element(a.album_type, descending ? dba::order_desc : dba::order_asc);
        else if (key == "hierarchy") {
            if (flat) {
                order += dba::order_element(a.album_parentid, dba::order_asc);
                hierarchy = true;
            }
        } else if (key == "date")
            order += dba::order_element(a.date_median, descending ? dba::order_desc : dba::order_asc);
        else
            APPLOG(log_level::warning) << "albums: invalid ordering '" << item << "'";
    }
    return order;
}

template <class C> boost::optional<typename C::value_type> column_value(C const& c) {
    return static_cast<boost::optional<typename C::value_type> const&>(c);
}

} // namespace

json::value PeerState::albumTypes(json::object const&) {
    json::array reply;
    for (auto const& type : AlbumsTypes{}) {
        json::object o;
        o[json::string("Type")] = json::value(type.type);
        o[json::string("Description")] = json::value(type.description);
        o[json::string("Hierarchy")] = json::value(type.hierarchy);
        o[json::string("MultiMembership")] = json::value(type.multi_membership);
        json::array orders;
        for (auto const& s : type.album_order)
            orders.push_back(json::value(s));
        o[json::string("AlbumOrder")] = json::value(std::move(orders));
        reply.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(reply));
}

json::value PeerState::albums(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) return peer_detail::empty_array();
    peer_detail::library_call call(info);
    dba::db_sqlite const& db = call.db;

    bool const image_counts = flag_arg(args, "ImageCounts");
    bool const album_counts = flag_arg(args, "AlbumCounts");
    std::vector<std::string> items;
    json::value const& order_arg = arg(args, "Order");
    bool const order_given = order_arg.is_type<json::array>();
    if (order_given)
        for (json::value const& e : order_arg.get<json::array>())
            items.push_back(e.get<json::string>().str());
    auto const type_order = [&](std::string const& type) {
        auto it = AlbumsTypes::find(type);
        if (it != AlbumsTypes::end()) items = it->album_order;
    };

    // The rows, and the same selection as a condition on the album of membership rows.
    Albums a(db);
    Data::Lib::AlbumsImagesWithImages members(db);
    auto& member_album = members.Data::Lib::AlbumsImages::albumid;
    dba::sql_boolean albums_cond(true);
    dba::sql_boolean members_cond(true);
    bool flat = false;
    if (json::value const& ids = arg(args, "AlbumIds"); !ids.is_null()) {
        std::set<AlbumId> const listed = AlbumId::from_array(ids);
        albums_cond = a.albumid.in(listed);
        members_cond = member_album.in(listed);
    } else if (json::value const& parent = arg(args, "ParentId"); !parent.is_null()) {
        AlbumId const parent_id(parent);
        albums_cond = a.album_parentid == parent_id;
        Albums children(db);
        members_cond = member_album.in(
            dba::subquery(dba::select(children.albumid), children.album_parentid == parent_id));
        if (!order_given) {
            Albums p(db);
            if (dba::query(dba::select(p.album_type), p.albumid == parent_id) > 0)
                type_order(p.album_type.get());
        }
    } else if (json::value const& types_arg = arg(args, "Types"); !types_arg.is_null()) {
        std::set<std::string> types;
        for (json::value const& e : types_arg.get<json::array>())
            types.insert(e.get<json::string>().str());
        Albums chosen(db);
        if (has_arg(args, "ParentId")) {
            albums_cond = a.album_parentid.isNull() && a.album_type.in(types);
            members_cond = member_album.in(dba::subquery(
                dba::select(chosen.albumid), chosen.album_parentid.isNull() && chosen.album_type.in(types)));
        } else {
            albums_cond = a.album_type.in(types);
            members_cond =
                member_album.in(dba::subquery(dba::select(chosen.albumid), chosen.album_type.in(types)));
            flat = true;
        }
        if (types.size() == 1 && !order_given) type_order(*types.begin());
    } else {
        flat = true;
    }

    bool hierarchy = false;
    dba::order_list const order = album_ordering(a, items, flat, hierarchy);
    unsigned const rows =
        dba::query(dba::select(a.albumid, a.album_parentid, a.album_name, a.album_type, a.serial_number),
                   albums_cond, order);

    // Every album at or below a row, and through which child of the row an album below it lies.
    std::set<AlbumId> seen;
    std::map<AlbumId, std::map<AlbumId, AlbumId>> under;
    {
        // The tree cache is let go before the permission lookups, which take it themselves.
        auto cache = a.get_cache();
        for (a.set_row(0); a.current_row() < rows; ++a) {
            AlbumId const r = a.albumid.get();
            seen.insert(r);
            for (AlbumId const& c : Albums::children(*cache, r)) {
                seen.insert(c);
                under[c][r] = c;
                for (AlbumId const& d : Albums::descendants(*cache, c)) {
                    seen.insert(d);
                    under[d][r] = c;
                }
            }
        }
    }

    // The albums with a visible photo of their own that the peer may see.
    dba::sql_boolean const visible_photo = members.present && !members.hidden;
    std::set<AlbumId> const visible =
        seen.empty() ? std::set<AlbumId>()
                     : dba::query_set(member_album, visible_photo && member_album.in(seen) &&
                                                        call.check.album_condition(member_album));
    std::set<AlbumId> included = visible;
    std::map<AlbumId, std::set<AlbumId>> child_sets;
    for (AlbumId const& v : visible) {
        auto it = under.find(v);
        if (it == under.end()) continue;
        for (auto const& [r, c] : it->second) {
            included.insert(r);
            child_sets[r].insert(c);
        }
    }

    std::map<AlbumId, long long> counts;
    if (image_counts) {
        dba::aggregate<long long, dba::aggregate_count> n(members.imageid);
        counts = dba::query_map(member_album, n,
                                visible_photo && members_cond && call.check.album_condition(member_album));
    }

    APPLOG(log_level::debug) << "albums: compiling results";
    // The lists only link the nodes, and go first: they unlink every node before the nodes go.
    std::vector<std::unique_ptr<album_row_type2>> nodes;
    album_row_list output;
    album_row_list sublist;
    std::map<AlbumId, album_row_type2*> row_map;
    std::optional<AlbumId> current_parent;
    // Moves the run of children, in its order, to just after its parent's record.
    auto const splice_run = [&] {
        auto it = row_map.find(*current_parent);
        // A parent inside the run itself is one the run has not placed either.
        if (it != row_map.end() && it->second->in_sublist) it = row_map.end();
        APPLOG_ASSERT(it != row_map.end());
        APPLOG(log_level::trace) << "albums: splice";
        for (album_row_type2& node : sublist)
            node.in_sublist = false;
        output.splice(std::next(output.iterator_to(*it->second)), sublist);
    };
    for (a.set_row(0); a.current_row() < rows; ++a) {
        AlbumId const r = a.albumid.get();
        if (!included.count(r)) continue;
        boost::optional<AlbumId> const parent = column_value(a.album_parentid);
        auto node = std::make_unique<album_row_type2>();
        json::object& o = node->record;
        o[json::string("AlbumId")] = encode_id(r);
        o[json::string("ParentId")] = encode_id(parent);
        o[json::string("Name")] = json::value(column_value(a.album_name));
        o[json::string("Type")] = json::value(column_value(a.album_type));
        boost::optional<unsigned> const sn = column_value(a.serial_number);
        o[json::string("SN")] = sn ? json::value(static_cast<long long>(*sn)) : json::value();
        if (auto it = counts.find(r); it != counts.end())
            o[json::string("ImageCount")] = json::value(it->second);
        else if (image_counts)
            o[json::string("ImageCount")] = json::value(0LL);
        if (auto it = child_sets.find(r); it != child_sets.end())
            o[json::string("ChildCount")] = json::value(static_cast<long long>(it->second.size()));
        else if (album_counts)
            o[json::string("ChildCount")] = json::value(0LL);

        album_row_type2* const placed = node.get();
        nodes.push_back(std::move(node));
        if (!hierarchy) {
            output.push_back(*placed);
            continue;
        }
        if (!parent) {
            output.push_back(*placed);
            row_map[r] = placed;
            continue;
        }
        if (!current_parent || *current_parent != *parent) {
            if (current_parent) splice_run();
            current_parent = *parent;
        }
        placed->in_sublist = true;
        sublist.push_back(*placed);
        row_map[r] = placed;
    }
    if (current_parent) splice_run();

    json::array reply;
    reply.reserve(output.size());
    for (album_row_type2 const& node : output)
        reply.push_back(json::value(node.record));
    APPLOG(log_level::debug) << "albums: done";
    return json::value(std::move(reply));
}

} // namespace Logic
