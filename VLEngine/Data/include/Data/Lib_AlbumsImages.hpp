#pragma once
// "main.album_images": the photos of each album with their place in the album's order. Every insert and
// delete schedules the albums concerned, with their ancestors, for the refresh of their dates and
// thumbnail before commit; position updates schedule nothing.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class AlbumsImages : public dba::table {
  public:
    explicit AlbumsImages(dba::db_sqlite const& db);

    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    // Higher positions come first; NULL while the photo has no place yet.
    dba::column<long long> image_position{this, "image_position"};

    std::vector<column_base*> primaryKey() override { return {&albumid, &imageid}; }
    // An insert must name its album (assertion "is_set(*AlbumId)" before any SQL runs).
    void insertPreHook(insert_args const& args) const override;
    void insertPostHook(insert_args const& args) const override;
    void deletePreHook(dba::sql_boolean const& condition) override;
    // While a set is given, this object's inserts add their album to it instead of scheduling it: the
    // caller schedules the set once (Albums::schedule_refresh), which queues the same albums.
    void collect_albums_for_refresh(std::set<AlbumId>* albums) { collected_albums_ = albums; }

    // Edits; each records its reverse into the caller's record and writes nothing when nothing changes.
    // Adds the existing photos that the album lacks, without a position.
    void add_images(undo_state::record& r, AlbumId const& album, std::set<ImageId> const& images);
    void remove_images(undo_state::record& r, AlbumId const& album, std::set<ImageId> const& images);
    void remove_all_images(undo_state::record& r, AlbumId const& album);
    // Removes the photos from every album of the type; one reverse per album that lost rows.
    void remove_images_from_type(undo_state::record& r, std::string const& album_type,
                                 std::set<ImageId> const& images);
    // Removes the photos from every other album of the type, then adds them to the album.
    void move_images_in_type(undo_state::record& r, AlbumId const& album, std::string const& album_type,
                             std::set<ImageId> const& images);
    // Every photo of the source goes to the destination (not twice); the source ends up empty.
    void moveImages(undo_state::record& r, AlbumId const& destination, AlbumId const& source);
    // Places the photos of the set, in their album order, just before `before_id` (at the end without
    // one) and records the old positions of every row it writes. comm::not_found_error "image not
    // found (BeforeId)" when `before_id` is not among the photos that stay. Positions that an undo left
    // equal or out of order are renumbered 256 apart instead of refused.
    void reorderImages(undo_state::record& r, AlbumId const& album, std::optional<ImageId> const& before_id,
                       std::set<ImageId> const& images);

    // Undo operations. [album, [[image, position or null], ...]]: rows that exist stay as they are.
    static void insert_images(dba::db_sqlite const& db, json::value const& argument);
    // [album, [image, ...]].
    static void delete_images(dba::db_sqlite const& db, json::value const& argument);
    // [album, [image, position or null], ...]; a missing row is logged and skipped.
    static void update_order(dba::db_sqlite const& db, json::value const& argument);

  private:
    std::set<AlbumId>* collected_albums_ = nullptr;
};

// The photos with their album rows; `order_in_album` is the album order (highest position first, unplaced
// photos last by date), `order_by_album` the same album by album.
class AlbumsImagesWithImagesBase : public Images, public dba::inner_join<AlbumsImages> {
  public:
    explicit AlbumsImagesWithImagesBase(dba::db_sqlite const& db);
    dba::column<ImageId, dba::not_null | dba::const_column>& imageid;
};

class AlbumsImagesWithImages : public AlbumsImagesWithImagesBase {
  public:
    explicit AlbumsImagesWithImages(dba::db_sqlite const& db);
    dba::order_list const order_in_album;
    dba::order_list const order_by_album;
};

} // namespace Data::Lib
