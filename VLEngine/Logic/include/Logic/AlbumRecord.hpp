#pragma once
// An album record tree: an in-memory snapshot of a selection of one library (albums with all their
// sub-albums, plus loose photos) with what the library knows of each photo, read in one shared
// transaction by Logic::UI::read_albums and written elsewhere by Logic::UI::write_albums. The tree never
// changes once built. Each node can take its own data out of the library it came from (a move empties
// and deletes its source that way); those two operations write, so the caller holds a unique
// transaction on the node's connection while it calls them.
//
//     Data::undo_state::record r(ui.undo_store());         // outlives the tree
//     boost::shared_ptr<Logic::album_record> root = ui.read_albums(r, source);
//     unsigned refused = ui.write_albums(r2, t, destination, root, move_policy);
//
// An album node's `album` is {"AlbumId": the id's tagged integer, "Name": its name}; the root's is
// empty. Children are keyed by the album id's json form, photos by the photo id's json form, both in
// the order of json values. A photo record holds "FileHash", "FileSize", "Width", "Height", "Hidden",
// "Caption", "Manipulations", "ImageDate", "OriginalImageDate" (the stored date texts), "DatePrecision",
// and, when the library has them, "Thumbnail" (JPEG bytes) and "Faces" (each with "Tag", "LeftEye" and
// "RightEye", "Box", "Thumbnail" and "Person" {"FirstName", "LastName", "ExternalIds"} where known).

#include "Data/UndoState.hpp"
#include "Logic/UI.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

#include <map>
#include <set>

namespace Logic {

class album_record {
  public:
    using children_map = std::map<json::value, boost::shared_ptr<album_record>>;
    using images_map = std::map<json::value, json::object>;

    album_record(json::object const& album, children_map const& children, images_map const& images);
    virtual ~album_record();
    album_record(album_record const&) = delete;
    album_record& operator=(album_record const&) = delete;

    // Deletes the child albums of these keys, with everything below them, from the source library.
    virtual void delete_albums(std::set<json::value> const& child_keys) = 0;
    // Takes the photos of these keys out of this node's album in the source library; nothing on a node
    // without an album.
    virtual void remove_images(std::set<json::value> const& image_keys) = 0;

    json::object const album;
    children_map const children;
    images_map const images;
};

// A node read from the open library; its deletions are soft and go into `record` as undo operations.
class UI::lib_album_record : public album_record {
  public:
    lib_album_record(Data::undo_state::record& record, dba::db_sqlite const& db, json::object const& album,
                     children_map const& children, images_map const& images);

    void delete_albums(std::set<json::value> const& child_keys) override;
    void remove_images(std::set<json::value> const& image_keys) override;

    Data::undo_state::record& record;
    dba::db_sqlite const db;
};

} // namespace Logic
