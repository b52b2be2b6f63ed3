// The search methods of the peer library session: "photos" (a plain list, or grouped by album with the
// albums' names and paths), "faces" and "people". The other engine's transfer builds its copies from
// these records, so their keys are those of the photo and face details of the library tables.

#include "Logic/PeerState.hpp"

#include "PeerStateInternal.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Logic/SearchPhotos.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "stdext/tree_map.hpp"

#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace Logic {

using peer_detail::arg;
using peer_detail::flag_arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImagesWithImages;
using Data::Lib::ExternalPersons;
using Data::Lib::FaceId;
using Data::Lib::FacesImages;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::Persons;

namespace {

// An album of a grouped "photos": type, name, id.
struct album_key {
    std::string type;
    std::string name;
    // The id keeps two albums of the same type and name apart, so that both get an entry of their
    // own in the tree.
    AlbumId id;
};
// Type, then name, both byte by byte, then id.
struct album_key_less {
    bool operator()(album_key const& a, album_key const& b) const {
        // The byte order puts capitals before small letters: "Zoo" sorts before "alps".
        return std::tie(a.type, a.name, a.id) < std::tie(b.type, b.name, b.id);
    }
};
struct album_data {
    json::value parent_id; // null until related to its parent
    // Album names from the topmost ancestor down; filled in the last pass of build_album_tree,
    // once the relations stand.
    json::array path;
    // Photo records gathered during the image scan, to be written out later in tree order.
    json::array photos;
};
using album_tree = stdx::tree_map<album_key, album_data, album_key_less>;

// An integer argument with a default for any other kind; outside 0 to 2 the domain error.
long long detail_argument(json::object const& args, char const* key, long long fallback, char const* error) {
    long long const v = arg(args, key).get_safe<long long>(fallback);
    if (v < 0 || v > 2) throw std::domain_error(error);
    return v;
}

// The photo columns of a detail level.
template <class T> dba::select_set level_columns(T const& t, long long level) {
    // Taking the columns through Images lets the plain image table and the join of albums and
    // images share this list.
    Images const& i = t;
    // The id is selected at every level, since level 0 answers with nothing but ids.
    dba::select_set columns = dba::select(i.imageid);
    // Levels add up: level 0 selects 1 column, level 1 adds 6 more, and level 2 another 5, which
    // makes 12.
    if (level >= 1)
        for (dba::detail::selectable const* c : std::initializer_list<dba::detail::selectable const*>{
                 &i.image_date, &i.image_date_precision, &i.image_date_orig, &i.caption, &i.add_date,
                 &i.serial_number})
            columns.insert(*c);
    if (level >= 2)
        for (dba::detail::selectable const* c : std::initializer_list<dba::detail::selectable const*>{
                 &i.image_width, &i.image_height, &i.manipulations, &i.file_size, &i.file_hash})
            columns.insert(*c);
    return columns;
}

// The albums a query names, each object looked at alone: its "albumid", else its "albumids"; then its
// "branchids", else its "branchid", each branch with every album below it.
std::set<AlbumId> query_albums(dba::db_sqlite const& db, json::array const& query) {
    // A set, so an album named twice, or named and also found below a branch, is listed once.
    std::set<AlbumId> out;
    Albums tree(db);
    auto const add_branch = [&](AlbumId const& id) {
        // The branch's own album goes in first, so it is listed whatever the search below it
        // returns.
        out.insert(id);
        std::set<AlbumId> const below = tree.descendants(id);
        out.insert(below.begin(), below.end());
    };
    for (json::value const& element : query) {
        json::object const& o = element.get<json::object>();
        // A non-null "albumid" shuts out "albumids" even when it is not a valid id; the object
        // then names no single album.
        if (json::value const& v = arg(o, "albumid"); !v.is_null()) {
            if (AlbumId::is_json(v)) out.insert(AlbumId(v));
        } else if (json::value const& list = arg(o, "albumids"); !list.is_null()) {
            for (AlbumId const& id : AlbumId::from_array(list))
                out.insert(id);
        }
        // Tested apart from the album keys, so one object can name both: {"albumid": A,
        // "branchid": B} gives A, B and the albums below B.
        if (json::value const& list = arg(o, "branchids"); !list.is_null()) {
            for (AlbumId const& id : AlbumId::from_array(list))
                add_branch(id);
        } else if (json::value const& v = arg(o, "branchid"); !v.is_null()) {
            if (AlbumId::is_json(v)) add_branch(AlbumId(v));
        }
    }
    return out;
}

// The tree of the listed albums. An album whose parent link would close a cycle is not related further
// and stays a top entry.
void build_album_tree(dba::db_sqlite const& db, std::set<AlbumId> const& listed, album_tree& tree,
                      std::map<AlbumId, album_tree::iterator>& entries) {
    APPLOG(log_level::debug) << "creating album records";
    Albums a(db);
    unsigned const n = dba::query(dba::select(a.albumid, a.album_parentid, a.album_name, a.album_type),
                                  a.albumid.in(listed));
    // Parent links are collected here and related in a second pass, because a child's row may come
    // before the row of its parent.
    std::vector<std::pair<AlbumId, AlbumId>> links;
    for (a.set_row(0); a.current_row() < n; ++a) {
        AlbumId const id = a.albumid.get();
        auto const inserted =
            tree.insert({album_key{a.album_type.get(), a.album_name.get(), id}, album_data{}});
        // Finds a tree entry by album id, which the tree's own order cannot do. The iterators are
        // used by the later passes and by the caller, so they must stay valid while entries are
        // inserted and related.
        entries.emplace(id, inserted.first);
        if (!a.album_parentid.is_null()) links.emplace_back(id, a.album_parentid.get());
    }

    APPLOG(log_level::debug) << "making into hierarchy";
    // Links are applied in row order, so in a ring of albums it is the last link met that is
    // refused.
    for (auto const& [id, parent] : links) {
        auto p = entries.find(parent);
        // The parent exists but was not listed: the album becomes a top entry, and its parent_id
        // stays null.
        if (p == entries.end()) continue;
        auto const child = entries.at(id);
        bool cycle = false;
        // Relating the child closes a ring when the child already stands above its new parent.
        // With A already under B, a link that puts B under A meets B on the way up from A and is
        // refused.
        for (album_tree::ancestor_iterator up(p->second); up != tree.end_ancestors(); ++up)
            if (up->first.id == id) {
                cycle = true;
                break;
            }
        if (cycle) {
            APPLOG(log_level::error) << "photos: album " << id.value() << " is its own ancestor";
            continue;
        }
        child->second.parent_id = PeerState::encode_id(parent);
        tree.relate(child, p->second);
    }

    APPLOG(log_level::debug) << "assigning album path";
    // Paths need the finished hierarchy, so this pass must follow the last relate.
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        std::vector<std::string> names;
        for (album_tree::ancestor_iterator up(it); up != tree.end_ancestors(); ++up)
            names.push_back(up->first.name);
        json::array path;
        // The walk went upwards, so the names are reversed: "Rome", "Trips" becomes ["Trips",
        // "Rome"].
        for (auto n = names.rbegin(); n != names.rend(); ++n)
            path.push_back(json::value(*n));
        it->second.path = std::move(path);
    }
}

} // namespace

// Answers in one of two shapes. Without album membership one query gives the photos in date order;
// with it, the listed albums are built into a tree first, the membership rows are hung on their
// albums, and the tree is then flattened into one list.
json::value PeerState::photos(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    // A peer without an account gets an empty list, not an error, and its other arguments are not
    // looked at.
    if (info.peer_account.empty()) return peer_detail::empty_array();
    long long const level =
        detail_argument(args, "requestedDetails", 2, "invalid value for requestedDetails");
    // At level 0 the argument is not read at all, so a value out of range raises no error there.
    long long const membership =
        level >= 1 ? detail_argument(args, "albumMembership", 0, "invalid value for albumMembership") : 0;
    json::array const query = arg(args, "Query").get<json::array>();

    APPLOG(log_level::debug) << "photos start";
    // Holds the library connection and the permission check; the two references taken from it
    // below depend on it staying alive to the end of the method.
    peer_detail::library_call call(info);
    if (!call.check.has_permissions()) return peer_detail::empty_array();
    dba::db_sqlite const& db = call.db;
    Data::Lib::AlbumsPermissions& permissions = call.check.album_permissions();

    json::array out;
    if (membership == 0 || level == 0) {
        Images images(db);
        SearchPhotos<Images, Images> search(query, images, permissions, info.peer_account, info.peer_groups);
        unsigned const n = dba::query(level_columns(images, level), search.condition, dba::having_clause(),
                                      images.date_order, dba::limit());
        out.reserve(n);
        // Level 0 gives bare encoded ids, the higher levels one object for each photo.
        for (images.set_row(0); images.current_row() < n; ++images)
            out.push_back(level == 0 ? encode_id(images.imageid.get())
                                     : json::value(images.compute_image_details(false)));
        APPLOG(log_level::debug) << "photos complete";
        return json::value(std::move(out));
    }

    // From here on level and membership are both 1 or 2.
    std::set<AlbumId> const listed = query_albums(db, query);
    album_tree tree;
    std::map<AlbumId, album_tree::iterator> entries;
    // With no album listed the tree stays empty, and the query below is skipped as well, so the
    // answer is an empty list.
    if (!listed.empty()) build_album_tree(db, listed, tree, entries);

    APPLOG(log_level::debug) << "query images";
    AlbumsImagesWithImages j(db);
    SearchPhotos<AlbumsImagesWithImages, AlbumsImagesWithImages> search(query, j, permissions,
                                                                        info.peer_account, info.peer_groups);
    dba::select_set columns = level_columns(j, level);
    // Not one of the photo columns, but the loop needs it to find the album a row belongs to.
    columns.insert(j.albumid);
    // The search picks photos, while a photo can also be in albums that were not asked for; the
    // other two terms keep the rows to listed albums the peer may see. A photo in two such albums
    // has two rows and appears twice.
    unsigned const n = listed.empty() ? 0u
                                      : dba::query(columns,
                                                   search.condition && j.albumid.in(listed) &&
                                                       call.check.album_condition(j.albumid),
                                                   dba::having_clause(), j.order_by_album, dba::limit());
    std::optional<AlbumId> current;
    album_tree::iterator entry = tree.end();
    for (j.set_row(0); j.current_row() < n; ++j) {
        AlbumId const album = j.albumid.get();
        // Rows are ordered by album, so the map is searched when the album changes and not for
        // each photo.
        if (!current || *current != album) {
            current = album;
            auto it = entries.find(album);
            entry = it == entries.end() ? tree.end() : it->second;
        }
        // A membership row of an album that is not listed (a deleted one) has nowhere to go.
        if (entry == tree.end()) continue;
        album_data& data = entry->second;
        json::object record = j.compute_image_details(false);
        record[json::string("AlbumId")] = encode_id(album);
        // Membership 1 puts parent, name and path on the first record of an album, membership 2 on
        // all of them. For an album of three photos that is one full record and two with just the
        // "AlbumId", or three full ones.
        if (data.photos.empty() || membership == 2) {
            record[json::string("AlbumParentId")] = data.parent_id;
            record[json::string("AlbumName")] = json::value(entry->first.name);
            record[json::string("AlbumPath")] = json::value(data.path);
        }
        data.photos.push_back(json::value(std::move(record)));
    }
    // Output follows the tree, not the order of the rows. An album without matching photos leaves
    // no trace, since its details travel on photo records.
    for (auto it = tree.begin(); it != tree.end(); ++it)
        for (json::value const& record : it->second.photos)
            out.push_back(record);
    APPLOG(log_level::debug) << "photos complete";
    return json::value(std::move(out));
}

// The faces are chosen by "FaceIds", else by "Query", else all that the peer may see; one query
// then serves all three cases.
json::value PeerState::faces(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) return peer_detail::empty_array();
    peer_detail::library_call call(info);
    if (!call.check.has_permissions()) return peer_detail::empty_array();
    dba::db_sqlite const& db = call.db;

    FacesImages f(db);
    Images const& photo = f;
    dba::sql_boolean condition(true);
    // Declared outside the branch that fills it, so the search object is still alive when the
    // query with its condition runs.
    std::optional<SearchPhotos<FacesImages, FacesImages>> search;
    if (json::value const& ids = arg(args, "FaceIds"); !ids.is_null()) {
        std::set<FaceId> const listed = FaceId::from_array(ids);
        // An empty list of ids means no faces, not an unrestricted search.
        if (listed.empty()) return peer_detail::empty_array();
        // Knowing a face's id is not enough: its photo must also be present, not hidden and open
        // to this peer.
        condition =
            f.faceid.in(listed) && photo.present && !photo.hidden && call.check.image_condition(f.imageid);
    } else if (json::value const& query = arg(args, "Query"); !query.is_null()) {
        search.emplace(query.get<json::array>(), f, call.check.album_permissions(), info.peer_account,
                       info.peer_groups);
        condition = search->condition;
    } else {
        condition = photo.present && !photo.hidden && call.check.image_condition(f.imageid);
    }
    // Added after the three cases, so it also drops faces asked for by id when they have no
    // person.
    if (!flag_arg(args, "IncludeUnknown")) condition = condition && f.personid.isNotNull();

    // The order by image keeps the faces of one photo together in the answer.
    unsigned const n = dba::query(f.face_details_columns(3), condition, dba::having_clause(),
                                  dba::order(f.imageid), dba::limit());
    json::array out;
    out.reserve(n);
    for (f.set_row(0); f.current_row() < n; ++f)
        out.push_back(json::value(f.compute_face_details(false)));
    return json::value(std::move(out));
}

// Persons are reached through their faces: someone is listed when at least one of their faces is
// on a photo the peer may see. Names, external ids and counts come from separate queries that are
// joined here by person id.
json::value PeerState::people(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) return peer_detail::empty_array();
    peer_detail::library_call call(info);
    dba::db_sqlite const& db = call.db;

    FacesImages f(db);
    Images const& photo = f;
    Persons p(db);
    ExternalPersons e(db);
    dba::sql_boolean face_condition = f.personid.isNotNull();
    // Replaces the test for a non-null person, which the list implies: in SQL a null is not a
    // match for IN.
    if (json::value const& ids = arg(args, "PersonIds"); !ids.is_null())
        face_condition = f.personid.in(PersonId::from_array(ids));
    face_condition =
        face_condition && photo.present && !photo.hidden && call.check.image_condition(f.imageid);
    // Used for the persons and for their external ids alike, so both queries speak of the same
    // people.
    dba::sql_query const qualifying = dba::subquery(dba::select(f.personid), face_condition);

    // Not limited to a range: 0 gives bare ids, 2 and above add the photo counts, and any other
    // number acts like 1.
    long long const level = arg(args, "requestedDetails").get_safe<long long>(1);
    dba::order_list order;
    if (json::value const& o = arg(args, "Order"); o.is_type<json::array>()) {
        for (json::value const& element : o.get<json::array>()) {
            std::string const text = element.get<json::string>().str();
            // A leading minus asks for descending order: "-lastname" becomes the key "lastname",
            // descending. Earlier elements weigh more, and an unknown key is logged and skipped
            // while the others still count.
            bool const descending = !text.empty() && text.front() == '-';
            std::string const key = descending ? text.substr(1) : text;
            if (key == "firstname")
                order +=
                    dba::order_element(p.first_name, descending ? dba::order_nocase_desc : dba::order_nocase);
            else if (key == "lastname")
                order +=
                    dba::order_element(p.last_name, descending ? dba::order_nocase_desc : dba::order_nocase);
            else
                APPLOG(log_level::warning) << "people: invalid ordering '" << text << "'";
        }
    }

    json::array out;
    if (level == 0) {
        unsigned const n = dba::query(dba::select(p.personid), p.personid.in(qualifying), order);
        out.reserve(n);
        for (p.set_row(0); p.current_row() < n; ++p)
            out.push_back(encode_id(p.personid.get()));
        return json::value(std::move(out));
    }

    // Collected for all persons in one query, and looked up by person when the records are built.
    std::map<PersonId, json::array> externals;
    {
        unsigned const n = dba::query(dba::select(e.externalid, e.personid), e.personid.in(qualifying),
                                      dba::order(e.personid, e.externalid));
        for (e.set_row(0); e.current_row() < n; ++e)
            externals[e.personid.get()].push_back(json::value(e.externalid.get()));
    }
    std::map<PersonId, long long> counts;
    if (level >= 2) {
        // Counts photos, not faces: three faces of a person on two photos give 2.
        dba::aggregate<long long, dba::aggregate_count_distinct> n(f.imageid);
        // Uses the same condition as the list, so photos hidden from the peer are not counted.
        counts = dba::query_map(f.personid, n, face_condition);
    }

    unsigned const n = dba::query(dba::select(p.personid, p.first_name, p.last_name, p.serial_number),
                                  p.personid.in(qualifying), order);
    out.reserve(n);
    for (p.set_row(0); p.current_row() < n; ++p) {
        PersonId const id = p.personid.get();
        json::object o;
        o[json::string("PersonId")] = encode_id(id);
        // A missing name is sent as null, which the receiver can tell from an empty text.
        o[json::string("FirstName")] =
            p.first_name.is_null() ? json::value() : json::value(p.first_name.get());
        o[json::string("LastName")] = p.last_name.is_null() ? json::value() : json::value(p.last_name.get());
        o[json::string("SN")] = p.serial_number.is_null()
                                    ? json::value()
                                    : json::value(static_cast<long long>(p.serial_number.get()));
        auto ext = externals.find(id);
        // A person without external ids gets an empty array, so the key is present on every
        // record.
        o[json::string("ExternalIds")] = json::value(ext == externals.end() ? json::array() : ext->second);
        if (level >= 2) {
            auto c = counts.find(id);
            o[json::string("ImageCount")] = json::value(c == counts.end() ? 0LL : c->second);
        }
        out.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(out));
}

} // namespace Logic
