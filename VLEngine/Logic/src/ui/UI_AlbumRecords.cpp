// Album record trees: the reader that snapshots a selection of the open library (one shared
// transaction, one set-based query per table for the photo data, three per album with sub-albums for
// the structure) and the writer that rebuilds a tree below a destination through the album creator,
// matching photos by file hash and, for a move, emptying and deleting the source albums it placed.

#include "Logic/AlbumRecord.hpp"

#include "Args.hpp"

#include "Logic/UI.hpp"
#include "Logic/UI_Albums.hpp"

#include "Data/AlbumsTypes.hpp"
#include "Data/Lib_AlbumCreator.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/make_shared.hpp>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

// ----- nodes ---------------------------------------------------------------------------------------------

album_record::album_record(json::object const& album, children_map const& children, images_map const& images)
    : album(album), children(children), images(images) {}

album_record::~album_record() = default;

UI::lib_album_record::lib_album_record(Data::undo_state::record& record, dba::db_sqlite const& db,
                                       json::object const& album, children_map const& children,
                                       images_map const& images)
    : album_record(album, children, images), record(record), db(db) {}

// The keys are those that read_album_tree gave the children map through AlbumId::to_json, so each
// turns back into an album id here. The ids go out as one set in a single call, recorded in the
// undo record the node was built with.
void UI::lib_album_record::delete_albums(std::set<json::value> const& child_keys) {
    std::set<AlbumId> ids;
    for (json::value const& key : child_keys)
        ids.insert(AlbumId(key));
    Data::Lib::Albums(db).delete_albums(record, ids);
}

void UI::lib_album_record::remove_images(std::set<json::value> const& image_keys) {
    // The node's own album object names the source. The root that read_albums returns is built
    // from an empty object and so has no "AlbumId": for it this returns without touching anything,
    // because photos listed directly were not taken out of a particular album.
    auto const it = album.find(json::string("AlbumId"));
    if (it == album.end() || it->second.is_null()) return;
    AlbumId const source(it->second);
    std::set<ImageId> ids;
    for (json::value const& key : image_keys)
        ids.insert(ImageId(key));
    Data::Lib::AlbumsImages(db).remove_images(record, source, ids);
}

namespace {

// A column's current value as json: null for NULL.
template <class C> json::value record_column(C const& c) {
    // The column converts to an optional of its value type, so NULL arrives as an empty optional
    // and is told apart from a stored zero or empty text.
    boost::optional<typename C::value_type> const& v = c;
    return v ? json::value(*v) : json::value();
}

// A date column's stored text, verbatim; null for NULL.
template <class C> json::value record_date_text(C const& c) {
    return c.is_null() ? json::value() : json::value(json::string(c.value().raw_get()));
}

using image_record_map = std::map<ImageId, json::object>;

// One node and, recursively, its sub-albums. `on_path` holds the albums from the root down to this node:
// a stored parent cycle is not followed round again.
boost::shared_ptr<UI::lib_album_record>
read_album_tree(Data::undo_state::record& r, dba::shared_transaction const& t,
                std::set<AlbumId> const& child_albums, std::set<ImageId> const& node_images,
                image_record_map const& image_records, json::object const& node_object,
                std::set<AlbumId>& on_path) {
    // The caller has already looked up this node's own sub-albums and photos; the queries below
    // fetch the next level for all sub-albums at once. A node with ten sub-albums thus costs three
    // queries, not thirty, and a node with none costs no query.
    dba::db_sqlite const db = t.db();
    album_record::children_map children;
    if (!child_albums.empty()) {
        std::map<AlbumId, std::set<ImageId>> photos_of;
        {
            Data::Lib::AlbumsImages ai(db);
            unsigned const rows =
                dba::query(dba::select(ai.albumid, ai.imageid), ai.albumid.in(child_albums));
            for (ai.set_row(0); ai.current_row() < rows; ++ai)
                photos_of[ai.albumid.get()].insert(ai.imageid.get());
        }
        // These are the grandchildren of the node, grouped by the sub-album they lie in. Each
        // group becomes the child_albums argument of the recursive call; a sub-album without a
        // group gets an empty set, which ends the recursion there.
        std::map<AlbumId, std::set<AlbumId>> children_of;
        {
            Data::Lib::Albums sub(db);
            unsigned const rows =
                dba::query(dba::select(sub.album_parentid, sub.albumid), sub.album_parentid.in(child_albums));
            for (sub.set_row(0); sub.current_row() < rows; ++sub)
                children_of[sub.album_parentid.get()].insert(sub.albumid.get());
        }
        Data::Lib::Albums a(db);
        unsigned const rows = dba::query(dba::select(a.albumid, a.album_name), a.albumid.in(child_albums));
        for (a.set_row(0); a.current_row() < rows; ++a) {
            AlbumId const id = a.albumid.get();
            // Only an album that is its own ancestor is skipped. The id is taken off the path
            // again after its subtree is read, so one album may still appear in two places: with
            // albums 1 and 2 both listed and 2 lying below 1, album 2 is read once under the root
            // and once under 1.
            if (on_path.count(id) != 0) {
                APPLOG(log_level::error)
                    << "album " << id.value() << " lies below itself; its loop is not read again";
                continue;
            }
            json::object o;
            // remove_images reads this entry back to know which album to empty, and the writer
            // appends "Name" to the destination path, so both must be set before the object is
            // handed to the child node.
            o[json::string("AlbumId")] = id.as_integer();
            o[json::string("Name")] = json::value(a.album_name.get());
            // Shared empty sets let the conditional expressions below yield a reference in both
            // cases, so the sets found in the maps are passed on without being copied.
            static std::set<AlbumId> const no_albums;
            static std::set<ImageId> const no_images;
            auto const sub = children_of.find(id);
            auto const photos = photos_of.find(id);
            on_path.insert(id);
            children[AlbumId::to_json(id)] = read_album_tree(
                r, t, sub == children_of.end() ? no_albums : sub->second,
                photos == photos_of.end() ? no_images : photos->second, image_records, o, on_path);
            on_path.erase(id);
        }
    }
    album_record::images_map images;
    // A photo without a record is left out of the node without an error. That is how album photos
    // that have no row in ImagesFiles drop out: read_albums does not load records for them unless
    // they were listed by id.
    for (ImageId const& id : node_images) {
        auto const it = image_records.find(id);
        if (it != image_records.end()) images[ImageId::to_json(id)] = it->second;
    }
    return boost::make_shared<UI::lib_album_record>(r, db, node_object, children, images);
}

} // namespace

// ----- reader --------------------------------------------------------------------------------------------

boost::shared_ptr<album_record> UI::read_albums(Data::undo_state::record& r, json::object const& args) {
    dba::db_sqlite const db = library_db();
    // Held until the whole tree is built. The record maps below are filled by separate queries and
    // then joined in memory, which relies on all of them seeing the same state of the library.
    dba::shared_transaction t(db);

    json::value const& image_ids = arg(args, "ImageIds");
    // Kept apart from the growing set of photos below: the listed photos become the root's own
    // images, while the full set only decides which records, faces and thumbnails are loaded.
    std::set<ImageId> const listed_images =
        image_ids.is_type<json::array>() ? ImageId::from_array(image_ids) : std::set<ImageId>();
    std::set<ImageId> photos = listed_images;

    json::value const& album_ids = arg(args, "AlbumIds");
    std::set<AlbumId> listed_albums;
    if (!album_ids.is_null()) {
        listed_albums = AlbumId::from_array(album_ids.get<json::array>());
        // The selection holds the listed albums and everything below them, and serves only to find
        // their photos. The tree itself starts from listed_albums, since adding the descendants
        // there would hang each of them directly under the root as well.
        std::set<AlbumId> selection = listed_albums;
        Data::Lib::Albums a(db);
        for (AlbumId const& id : listed_albums) {
            std::set<AlbumId> const below = a.descendants(id);
            selection.insert(below.begin(), below.end());
        }
        Data::Lib::AlbumsImages ai(db);
        Data::Lib::ImagesFiles files(db);
        // Album photos count only if ImagesFiles has a row for them. Photos listed by id do not go
        // through this check and are added to the set regardless.
        std::set<ImageId> const with_files = dba::query_set(
            ai.imageid, ai.albumid.in(selection) && ai.imageid.in(dba::subquery(dba::select(files.imageid))));
        photos.insert(with_files.begin(), with_files.end());
    }

    Data::Lib::Faces faces_of_photos(db);
    // Both person queries below share this condition, so the names and the external ids cover the
    // same persons: those tagged on a face in one of the photos.
    dba::sql_query const persons_of_photos =
        dba::subquery(dba::select(faces_of_photos.personid), faces_of_photos.imageid.in(photos));

    std::map<PersonId, std::set<std::string>> person_external_map;
    {
        Data::Lib::ExternalPersons e(db);
        unsigned const rows =
            dba::query(dba::select(e.personid, e.externalid), e.personid.in(persons_of_photos));
        for (e.set_row(0); e.current_row() < rows; ++e)
            person_external_map[e.personid.get()].insert(e.externalid.get());
    }

    std::map<PersonId, json::object> person_map;
    {
        Data::Lib::Persons p(db);
        unsigned const rows =
            dba::query(dba::select(p.personid, p.first_name, p.last_name), p.personid.in(persons_of_photos));
        for (p.set_row(0); p.current_row() < rows; ++p) {
            PersonId const id = p.personid.get();
            auto const it = person_external_map.find(id);
            // The record relies on every person having at least one external id; a person who is
            // missing from the map breaks that rule.
            APPLOG_ASSERT(it != person_external_map.end());
            json::object o;
            o[json::string("FirstName")] = record_column(p.first_name);
            o[json::string("LastName")] = record_column(p.last_name);
            json::array externals;
            for (std::string const& e : it->second)
                externals.push_back(json::value(e));
            o[json::string("ExternalIds")] = json::value(std::move(externals));
            person_map[id] = std::move(o);
        }
    }

    std::map<FaceId, stdx::binary> face_pictures;
    {
        Data::Lib::ExtractedFaces x(db);
        Data::Lib::Faces f(db);
        // Fetched in one query for the faces of all photos and keyed by face id, so that the loop
        // over the faces needs only a map lookup. A face without an extracted picture gets no
        // "Thumbnail" entry.
        face_pictures =
            dba::query_map(x.faceid, x.extracted_face,
                           x.faceid.in(dba::subquery(dba::select(f.faceid), f.imageid.in(photos))));
    }

    std::map<ImageId, json::array> faces_by_photo;
    {
        Data::Lib::Faces f(db);
        unsigned const rows = dba::query(dba::select_set(f), f.imageid.in(photos));
        for (f.set_row(0); f.current_row() < rows; ++f) {
            json::object face;
            // Coordinates are written only as complete groups: a tag needs both values, the eyes
            // need all four, and the box needs its position and size. An incomplete group leaves
            // its key out altogether rather than holding nulls.
            if (!f.tag_x.is_null() && !f.tag_y.is_null())
                face[json::string("Tag")] = json::value(json::array{f.tag_x.get(), f.tag_y.get()});
            if (!f.left_eye_x.is_null() && !f.left_eye_y.is_null() && !f.right_eye_x.is_null() &&
                !f.right_eye_y.is_null()) {
                face[json::string("LeftEye")] =
                    json::value(json::array{f.left_eye_x.get(), f.left_eye_y.get()});
                face[json::string("RightEye")] =
                    json::value(json::array{f.right_eye_x.get(), f.right_eye_y.get()});
            }
            // The rotation alone may be NULL and then becomes 0, so a "Box" always has five
            // numbers: x, y, width, height, rotation.
            if (!f.bbox_x.is_null() && !f.bbox_y.is_null() && !f.bbox_w.is_null() && !f.bbox_h.is_null())
                face[json::string("Box")] =
                    json::value(json::array{f.bbox_x.get(), f.bbox_y.get(), f.bbox_w.get(), f.bbox_h.get(),
                                            static_cast<double>(f.bbox_rotate.get_value_or(0.0F))});
            if (auto const it = face_pictures.find(f.faceid.get()); it != face_pictures.end())
                face[json::string("Thumbnail")] = json::value(it->second);
            if (!f.personid.is_null()) {
                auto const it = person_map.find(f.personid.get());
                // The persons were selected through the faces of the same photos in the same
                // transaction, so each person id met here must already be in the map.
                APPLOG_ASSERT(it != person_map.end());
                face[json::string("Person")] = json::value(it->second);
            }
            faces_by_photo[f.imageid.get()].push_back(json::value(std::move(face)));
        }
    }

    std::map<ImageId, stdx::binary> thumbnails;
    {
        Data::Lib::ImagesThumbnails th(db);
        thumbnails = dba::query_map(th.imageid, th.image_thumbnail, th.imageid.in(photos));
    }

    image_record_map image_records;
    {
        Data::Lib::Images i(db);
        unsigned const rows = dba::query(dba::select_set(i), i.imageid.in(photos));
        // By now the faces and thumbnails are grouped by photo id, so each record is finished in a
        // single pass. Nullable columns are written as null, whereas "Thumbnail" and "Faces" are
        // left out when there are none.
        for (i.set_row(0); i.current_row() < rows; ++i) {
            ImageId const id = i.imageid.get();
            json::object o;
            o[json::string("FileHash")] = json::value(i.file_hash.get());
            // The size keeps its full width: files of 4 GiB and more are not cut.
            o[json::string("FileSize")] = record_column(i.file_size);
            o[json::string("Width")] = record_column(i.image_width);
            o[json::string("Height")] = record_column(i.image_height);
            o[json::string("Hidden")] = record_column(i.hidden);
            o[json::string("Caption")] = record_column(i.caption);
            o[json::string("Manipulations")] = record_column(i.manipulations);
            o[json::string("ImageDate")] = record_date_text(i.image_date);
            o[json::string("OriginalImageDate")] = record_date_text(i.image_date_orig);
            o[json::string("DatePrecision")] = record_column(i.image_date_precision);
            if (auto const it = thumbnails.find(id); it != thumbnails.end())
                o[json::string("Thumbnail")] = json::value(it->second);
            // The array is moved out of the map, not copied; the entry is not read again
            // afterwards.
            if (auto it = faces_by_photo.find(id); it != faces_by_photo.end())
                o[json::string("Faces")] = json::value(std::move(it->second));
            image_records[id] = std::move(o);
        }
    }

    // The root is a nameless node with an empty album object: the listed albums are its children
    // and the listed photos its images. It is not put on the path, since it stands for no stored
    // album.
    std::set<AlbumId> on_path;
    return read_album_tree(r, t, listed_albums, listed_images, image_records, json::object(), on_path);
}

// ----- writer --------------------------------------------------------------------------------------------

class UI::write_albums_internal {
  public:
    // A "MaxDepth" of zero or below, or none, is no limit; a positive one keeps its whole 64-bit value.
    write_albums_internal(Data::undo_state::record& record, dba::unique_transaction& transaction,
                          Data::Lib::AlbumCreator& creator, boost::optional<long long> const& max_depth,
                          Data::Lib::move_policy moves)
        : record(record), transaction(transaction), creator(creator), moves(moves) {
        // The check for a positive value must come before the cast, as a negative number would
        // turn into a huge unsigned limit.
        if (max_depth && *max_depth > 0) this->max_depth = static_cast<unsigned long long>(*max_depth);
    }

    // Plans the node's photos and its subtree into the creator and, for a move, takes what was placed
    // out of the source; true when the node may be deleted from the source.
    bool add_images_to_albums(boost::shared_ptr<album_record> const& node,
                              std::vector<std::string> const& path);
    // The destination's copy of a photo it lacks; photos never travel between libraries here.
    ImageId import_image(json::object const& image);

    Data::undo_state::record& record;
    dba::unique_transaction& transaction;
    Data::Lib::AlbumCreator& creator;
    boost::optional<unsigned long long> max_depth;
    Data::Lib::move_policy moves;
    // Maps a photo's key in the source tree to its id in the destination library. It lasts for the
    // whole walk, so a photo that lies in several albums is looked up by hash only at the first of
    // them.
    std::map<json::value, ImageId> resolved_images;
    // Summed node by node, so a photo refused in two albums counts twice.
    unsigned images_not_copied = 0;
    // What a move under policy 1 leaves in its source album although the creator refuses none of it, since
    // taking it out of the source would drop it from every album: the photos that the creator leaves where
    // they are (for a type whose photos lie in one album only: those already in the destination's branch,
    // or without a destination in any album of the type) when only albums of the moved selection hold them
    // there, and, without a destination album, the photos of the empty path, which no album receives.
    std::set<ImageId> left_in_place;
    // Set by write_albums after construction and needed before the walk starts, because it decides
    // whether photos with an empty path may leave their source.
    bool has_destination = false;
};

ImageId UI::write_albums_internal::import_image(json::object const&) {
    throw std::runtime_error("not implemented");
}

// Works from the top down for photos and from the bottom up for deletion: a node's photos are
// planned and taken out of the source first, then its children are visited, and the node deletes
// those children that reported true. Its own album is left to its parent, which learns from the
// result whether it may go.
bool UI::write_albums_internal::add_images_to_albums(boost::shared_ptr<album_record> const& node,
                                                     std::vector<std::string> const& path) {
    APPLOG(log_level::debug) << "Start UI::write_albums_internal::add_images_to_albums()";

    // Four views of the node's photos are built together: the destination ids for the creator, the
    // source keys for remove_images, the way back from id to key, and the photos still to be
    // matched by hash. Photos resolved at an earlier node skip the last one.
    std::set<ImageId> ids;
    std::map<ImageId, json::value> key_of;
    std::set<json::value> keys;
    std::map<std::string, std::pair<json::value, json::object const*>> image_hash_map;
    for (auto const& [key, image] : node->images) {
        if (auto const it = resolved_images.find(key); it != resolved_images.end()) {
            ids.insert(it->second);
            keys.insert(key);
            key_of[it->second] = key;
            continue;
        }
        std::string const hash = arg(image, "FileHash").get<json::string>().str();
        APPLOG_ASSERT(!hash.empty());
        image_hash_map[hash] = {key, &image};
    }
    if (!image_hash_map.empty()) {
        std::set<std::string> hashes;
        for (auto const& entry : image_hash_map)
            hashes.insert(entry.first);
        Data::Lib::Images i(transaction.db());
        unsigned const rows = dba::query(dba::select(i.imageid, i.file_hash), i.file_hash.in(hashes));
        // Each match is erased from the map at once, so the loop relies on a hash belonging to one
        // photo of the library: a second row with the same hash would no longer find its entry.
        // What remains after the loop has no match.
        for (i.set_row(0); i.current_row() < rows; ++i) {
            auto const it = image_hash_map.find(i.file_hash.get());
            APPLOG_ASSERT(it != image_hash_map.end());
            ImageId const id = i.imageid.get();
            resolved_images[it->second.first] = id;
            ids.insert(id);
            keys.insert(it->second.first);
            key_of[id] = it->second.first;
            image_hash_map.erase(it);
        }
    }
    for (auto const& entry : image_hash_map)
        import_image(*entry.second.second);

    // A copy starts from false and stays there, so no child is ever marked deletable and
    // delete_albums is not called. A move starts from true and turns false as soon as something
    // has to stay behind.
    bool result = moves != Data::Lib::move_policy::copy;

    std::vector<std::string> node_path = path;
    std::string const name = arg(node->album, "Name").get_safe<json::string>(json::string()).str();
    if (!name.empty()) node_path.push_back(name);
    // Albums below the limit are folded into their ancestor at the limit. With a limit of 2, album
    // C under A/B gives A/B/C, cut to A/B; its child D is handed the cut path, gives A/B/D and is
    // cut to A/B too, so the photos of C and D are planned under B's path.
    if (max_depth && *max_depth < node_path.size()) node_path.resize(static_cast<std::size_t>(*max_depth));

    std::set<ImageId> const refused = creator.add_images(ids, node_path);
    images_not_copied += static_cast<unsigned>(refused.size());

    if (moves != Data::Lib::move_policy::copy) {
        // Only this policy holds photos back. For ids 1, 2 and 3 with 2 refused, the keys of 1 and
        // 3 are removed from the source, 2 stays, and the result turns false so that its album
        // survives. Under any other move policy every matched photo is taken out, refused ones
        // included.
        if (moves == Data::Lib::move_policy::move_placed) {
            std::set<ImageId> kept = refused;
            for (ImageId const& id : ids)
                if (left_in_place.count(id) != 0 || (node_path.empty() && !has_destination)) kept.insert(id);
            for (ImageId const& id : kept)
                if (auto const it = key_of.find(id); it != key_of.end()) keys.erase(it->second);
            if (!kept.empty()) result = false;
        }
        node->remove_images(keys);
    }

    // A child is deletable only if nothing was kept back in it or anywhere below it. If A holds B
    // and C and a photo stays in C, B is deleted, while C and A both remain. Since the recursion
    // returns first, deeper albums are deleted before the ones that hold them.
    std::set<json::value> deletable;
    for (auto const& [key, child] : node->children) {
        if (add_images_to_albums(child, node_path))
            deletable.insert(key);
        else
            result = false;
    }
    if (!deletable.empty()) node->delete_albums(deletable);

    APPLOG(log_level::debug) << "End UI::write_albums_internal::add_images_to_albums()";
    return result;
}

unsigned UI::write_albums(Data::undo_state::record& r, dba::unique_transaction& t,
                          json::object const& destination, boost::shared_ptr<album_record> const& root,
                          int move_policy) {
    // A missing value, one of another type, or one that is zero or below leaves this empty, which
    // means no depth limit.
    boost::optional<long long> max_depth;
    if (json::value const& v = arg(destination, "MaxDepth"); v.is_type<long long>() && v.get<long long>() > 0)
        max_depth = v.get<long long>();
    Data::Lib::conflict_policy const conflicts =
        Data::Lib::parse_conflict_policy(arg(destination, "ConflictPolicy"), Data::Lib::policy_range::exact);
    Data::Lib::move_policy const moves = Data::Lib::move_policy_from(move_policy);

    dba::db_sqlite const db = t.db();
    album_destination const place = find_album_destination(db, r, destination);
    // The type of the destination that was found takes precedence; the argument is consulted only
    // when the destination gives none.
    std::string const type = place.type ? *place.type : album_type_argument(destination, "type not found");

    Data::Lib::AlbumCreator creator(t, *Data::Lib::AlbumsTypes::find(type),
                                    place.album ? std::optional<AlbumId>(*place.album) : std::nullopt);
    write_albums_internal writer(r, t, creator, max_depth, moves);
    writer.has_destination = static_cast<bool>(place.album);
    // With multi_membership, or under another policy, left_in_place stays empty and the walk holds
    // back only refused photos and, without a destination album, those with an empty path. The set
    // must be computed before the walk, which removes photos from the very albums queried here.
    if (moves == Data::Lib::move_policy::move_placed &&
        !Data::Lib::AlbumsTypes::find(type)->multi_membership) {
        Data::Lib::AlbumsImages ai(db);
        Data::Lib::Albums a(db);
        std::set<AlbumId> moved;
        // An explicit stack collects the ids of all albums in the tree. Only child keys are read,
        // so the root, which has no key, adds no id. The raw pointers stay valid because root owns
        // the nodes throughout.
        std::vector<album_record const*> pending{root.get()};
        while (!pending.empty()) {
            album_record const* node = pending.back();
            pending.pop_back();
            for (auto const& [key, child] : node->children) {
                moved.insert(AlbumId(key));
                pending.push_back(child.get());
            }
        }
        // The starting value is only a placeholder; both branches below replace it. With a
        // destination album the condition covers that album and its descendants, otherwise every
        // album of the type.
        dba::sql_boolean held_there(false);
        if (place.album) {
            std::set<AlbumId> branch = a.descendants(*place.album);
            branch.insert(*place.album);
            held_there = ai.albumid.in(branch);
        } else {
            held_there = ai.albumid.in(dba::subquery(dba::select(a.albumid), a.album_type == type));
        }
        std::set<ImageId> held_by_others;
        unsigned const rows = dba::query(dba::select(ai.albumid, ai.imageid), held_there);
        // A photo can land in both sets, and the loop after this one then drops it from
        // left_in_place. If photo 5 lies in moved album 10 and in album 20 outside the selection,
        // it may leave 10, as 20 still holds it; photo 6, held by 10 alone, must stay.
        for (ai.set_row(0); ai.current_row() < rows; ++ai)
            (moved.count(ai.albumid.get()) ? writer.left_in_place : held_by_others).insert(ai.imageid.get());
        for (ImageId const& id : held_by_others)
            writer.left_in_place.erase(id);
    }
    // The path starts empty and the nameless root adds nothing to it, so the listed albums form
    // the first level. The root's result is ignored, since there is no album of its own to delete.
    writer.add_images_to_albums(root, std::vector<std::string>());
    // Comes after the walk, because the creator must first have been given the photos and paths of
    // every node.
    creator.create_albums(r, conflicts);
    return writer.images_not_copied;
}

} // namespace Logic
