/*
 * Keeps the rows that place photos in albums and makes each change to them undoable. A writer
 * stores a JSON argument together with a static function that reverses the change: delete_images
 * for additions, insert_images for removals, update_order for new positions. The old rows are read
 * before they are changed, because the reverse is built from them. Hooks on insert and delete hand
 * the affected albums to Albums for a refresh.
 */
#include "Data/Lib_AlbumsImages.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/TableNames.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"

#include <map>
#include <vector>

namespace Data::Lib {

namespace {

json::value position_json(dba::column<long long> const& c) {
    return c.is_null() ? json::value() : json::value(c.get());
}

} // namespace

AlbumsImages::AlbumsImages(dba::db_sqlite const& db) : dba::table(TableNames::AlbumsImages, db) {}

// insertPostHook reads the album id from this object, so an insert that leaves it unset is
// reported here first.
void AlbumsImages::insertPreHook(insert_args const&) const {
    if (!albumid.value().is_set())
        applog::assertion_failed("is_set(*AlbumId)", __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

void AlbumsImages::insertPostHook(insert_args const&) const {
    // While collected_albums_ is set, an insert only notes its album there and schedules no
    // refresh of its own.
    if (collected_albums_) {
        collected_albums_->insert(albumid.get());
        return;
    }
    Albums(connection()).schedule_refresh(albumid.get(), false);
}

// Runs before the delete because afterwards no row is left to tell which albums matched the
// condition.
void AlbumsImages::deletePreHook(dba::sql_boolean const& condition) {
    // Read through this object's query base without loading rows.
    std::set<AlbumId> const albums = dba::query_set(albumid, condition);
    if (!albums.empty()) Albums(connection()).schedule_refresh(albums, false);
}

// Inserts by selecting from the images table, so an id without a row there adds nothing. The
// reverse leaves out photos that were in the album before: with images {1, 2, 3} and 2 already
// present it holds [album, [1, 3]], and undoing keeps 2 in place.
void AlbumsImages::add_images(undo_state::record& r, AlbumId const& album, std::set<ImageId> const& images) {
    if (images.empty()) return;
    AlbumsImages q(connection());
    std::set<ImageId> const already = dba::query_set(q.imageid, q.albumid == album && q.imageid.in(images));
    Images photos(connection());
    AlbumsImages w(connection());
    w.albumid.set(album);
    w.imageid.value().set_expression(photos.imageid);
    if (w.insertWhere(photos.imageid.in(images)) == 0) return;
    json::array added;
    for (ImageId const& id : images)
        if (!already.count(id)) added.push_back(id.as_integer());
    r.record_op(connection(), json::value(json::array{json::value(album.as_integer()), json::value(added)}),
                &AlbumsImages::delete_images);
}

namespace {

// Deletes the given photos from one album, or all its rows when images is null. The reverse keeps
// the positions: album 7 with photo 3 at 512 and photo 4 unplaced gives [7, [[3, 512], [4,
// null]]].
void remove_where(dba::db_sqlite const& db, undo_state::record& r, AlbumId const& album,
                  std::set<ImageId> const* images) {
    AlbumsImages q(db);
    dba::sql_boolean condition = q.albumid == album;
    if (images) condition = condition && q.imageid.in(*images);
    unsigned const rows = dba::query(dba::select(q.imageid, q.image_position), condition);
    if (rows == 0) return;
    json::array removed;
    for (q.set_row(0); q.current_row() < rows; ++q)
        removed.push_back(
            json::array{json::value(q.imageid.get().as_integer()), position_json(q.image_position)});
    r.record_op(db, json::value(json::array{json::value(album.as_integer()), json::value(removed)}),
                &AlbumsImages::insert_images);
    AlbumsImages w(db);
    dba::sql_boolean del = w.albumid == album;
    if (images) del = del && w.imageid.in(*images);
    w.deleteWhere(del);
}

} // namespace

void AlbumsImages::remove_images(undo_state::record& r, AlbumId const& album,
                                 std::set<ImageId> const& images) {
    // An empty set removes nothing; only the null pointer passed by remove_all_images clears a
    // whole album.
    if (images.empty()) return;
    remove_where(connection(), r, album, &images);
}

void AlbumsImages::remove_all_images(undo_state::record& r, AlbumId const& album) {
    remove_where(connection(), r, album, nullptr);
}

namespace {

// Removes the photos from the albums of the type (but `except`), recording one reverse per album. The
// rows are read by photo: with conditions on the photos and on the albums of the type together, the
// planner tries every album of the type with every photo. Each album's rows then go by their keys.
void remove_from_type(dba::db_sqlite const& db, undo_state::record& r, std::string const& album_type,
                      std::set<ImageId> const& images, std::optional<AlbumId> const& except) {
    if (images.empty()) return;
    Albums albums(db);
    std::set<AlbumId> const of_type = dba::query_set(albums.albumid, albums.album_type == album_type);
    AlbumsImages q(db);
    unsigned const rows = dba::query(dba::select(q.albumid, q.imageid, q.image_position), q.imageid.in(images));
    std::map<AlbumId, json::array> by_album;
    std::map<AlbumId, std::set<ImageId>> removed_photos;
    for (q.set_row(0); q.current_row() < rows; ++q) {
        if (q.albumid.is_null()) continue;
        AlbumId const album = q.albumid.get();
        // The album type is tested here in memory. Rows of `except` are neither recorded nor
        // deleted, so they keep their positions.
        if (!of_type.count(album) || (except && album == *except)) continue;
        by_album[album].push_back(
            json::array{json::value(q.imageid.get().as_integer()), position_json(q.image_position)});
        removed_photos[album].insert(q.imageid.get());
    }
    if (by_album.empty()) return;
    for (auto const& [album, removed] : by_album)
        r.record_op(db, json::value(json::array{json::value(album.as_integer()), json::value(removed)}),
                    &AlbumsImages::insert_images);
    for (auto const& [album, photos] : removed_photos) {
        AlbumsImages w(db);
        w.deleteWhere(w.albumid == album && w.imageid.in(photos));
    }
}

} // namespace

void AlbumsImages::remove_images_from_type(undo_state::record& r, std::string const& album_type,
                                           std::set<ImageId> const& images) {
    remove_from_type(connection(), r, album_type, images, std::nullopt);
}

void AlbumsImages::move_images_in_type(undo_state::record& r, AlbumId const& album,
                                       std::string const& album_type, std::set<ImageId> const& images) {
    // The target album is excluded from the removal so that photos already in it keep their row
    // and position; add_images then brings in the others.
    remove_from_type(connection(), r, album_type, images, album);
    add_images(r, album, images);
}

// Photos held by both albums just lose their source row: with source {1, 2, 3} and destination
// {3}, moved is {1, 2}, and the reverse for the destination deletes only those two. Positions are
// not carried over; they survive only in the reverse that remove_all_images records.
void AlbumsImages::moveImages(undo_state::record& r, AlbumId const& destination, AlbumId const& source) {
    AlbumsImages q(connection());
    AlbumsImages in_destination(connection());
    // Has to run before the insert, after which each source photo would also be found in the
    // destination.
    std::set<ImageId> const moved =
        dba::query_set(q.imageid, q.albumid == source &&
                                      !q.imageid.in(dba::subquery(dba::select(in_destination.imageid),
                                                                  in_destination.albumid == destination)));
    if (!moved.empty()) {
        AlbumsImages from(connection());
        AlbumsImages w(connection());
        w.albumid.set(destination);
        w.imageid.value().set_expression(from.imageid);
        // This selects all source rows, also photos the destination already holds, so the
        // assertion requires that those are not counted as inserted. The source rows may be
        // removed only after this.
        unsigned const n = w.insertWhere(from.albumid == source);
        APPLOG_ASSERT(n == moved.size());
    }
    remove_all_images(r, source);
    if (!moved.empty())
        r.record_op(connection(),
                    json::value(json::array{json::value(destination.as_integer()),
                                            json::value(as_integer_array(moved.begin(), moved.end()))}),
                    &AlbumsImages::delete_images);
}

// Reverse of the removals. Expects [album, [[photo, position or null], ...]]; a row that exists
// again by then is left as it is.
void AlbumsImages::insert_images(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    AlbumId const album(arr[0]);
    for (json::value const& element : arr[1].get<json::array>()) {
        json::array const& row = element.get<json::array>();
        auto const* it = &row;
        APPLOG_ASSERT(it->size() == 2);
        AlbumsImages w(db);
        w.albumid.set(album);
        w.imageid.set(ImageId(row[0]));
        if (row[1].is_type<long long>())
            w.image_position.set(row[1].get<long long>());
        else
            w.image_position.set(boost::optional<long long>());
        w.insertOrIgnore();
    }
}

void AlbumsImages::delete_images(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 2);
    AlbumsImages w(db);
    w.deleteWhere(w.albumid == AlbumId(arr[0]) && w.imageid.in(ImageId::from_array(arr[1])));
}

// Reverse of reorderImages. Expects the album id followed by one [photo, old position or null]
// pair per rewritten row, hence the loop from 1. A photo no longer in the album causes a warning
// and the remaining pairs are still applied.
void AlbumsImages::update_order(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(!arr.empty());
    AlbumId const album(arr[0]);
    for (std::size_t i = 1; i < arr.size(); ++i) {
        json::array const& pair = arr[i].get<json::array>();
        auto const* it = &pair;
        APPLOG_ASSERT(it->size() == 2);
        ImageId const image(pair[0]);
        AlbumsImages w(db);
        if (pair[1].is_null())
            w.image_position.set(boost::optional<long long>());
        else
            w.image_position.set(pair[1].get<long long>());
        if (w.updateWhere(w.albumid == album && w.imageid == image) != 1)
            APPLOG(applog::log_level::warning)
                << "AlbumsImages record (" << album.value() << "," << image.value() << ") not found";
    }
}

// Both bases have a column member called imageid; this one settles the name on the images table's
// column.
AlbumsImagesWithImagesBase::AlbumsImagesWithImagesBase(dba::db_sqlite const& db)
    : Images(db), dba::inner_join<AlbumsImages>(db), imageid(Images::imageid) {
    AlbumsImages::ON(Images::imageid == AlbumsImages::imageid);
}

// SQLite ranks null below every number, so with descending positions the placed photos come first
// and the unplaced ones follow by date. reorderImages depends on that order.
AlbumsImagesWithImages::AlbumsImagesWithImages(dba::db_sqlite const& db)
    : AlbumsImagesWithImagesBase(db), order_in_album{dba::order_element(image_position, dba::order_desc),
                                                     image_date, image_date_precision, image_date_orig},
      order_by_album{albumid, dba::order_element(image_position, dba::order_desc), image_date,
                     image_date_precision, image_date_orig} {}

namespace {

// An empty Position is a null in the table; an empty NewPosition means that none was assigned and
// the row keeps what it has.
struct image_order_record {
    ImageId Id;
    std::optional<long long> Position;
    std::optional<long long> NewPosition;
};

// Distance between newly numbered neighbours, which lets later moves fit photos in between without
// rewriting other rows.
constexpr long long step = 256;

} // namespace

// Places the photos directly in front of before_id, or behind all others when it is empty. The
// album is read in display order and split into rows before the target, moved rows and rows after
// it; moved photos keep their relative order. Positions must fall strictly from front to back.
void AlbumsImages::reorderImages(undo_state::record& r, AlbumId const& album,
                                 std::optional<ImageId> const& before_id, std::set<ImageId> const& images) {
    AlbumsImagesWithImages v(connection());
    unsigned const n =
        dba::query(dba::select(v.imageid, v.image_position), v.albumid == album, v.order_in_album);
    std::vector<image_order_record> before, moved, after;
    bool null_found = false;
    bool before_met = false;
    for (v.set_row(0); v.current_row() < n; ++v) {
        image_order_record rec{v.imageid.get(), std::nullopt, std::nullopt};
        if (!v.image_position.is_null()) {
            APPLOG_ASSERT(!null_found);
            rec.Position = v.image_position.get();
        } else {
            null_found = true;
        }
        if (images.count(rec.Id))
            moved.push_back(rec);
        else if (before_met || (before_id && rec.Id == *before_id)) {
            before_met = true;
            after.push_back(rec);
        } else
            before.push_back(rec);
    }
    // Also reached when before_id is itself one of the moved photos, since the loop tests for
    // those first.
    if (before_id && !before_met) throw comm::not_found_error("image not found (BeforeId)");
    if (moved.empty()) return;

    // Start value for an album without positions, which spreads the numbers around zero: moving
    // one of four photos to the end starts at 512 and assigns 256, 0, -256 and -512.
    long long p = 128 * static_cast<long long>(n);
    for (auto it = before.begin(); it != before.end(); ++it) {
        // A position an undo put back may equal or exceed its predecessor's: such a row is renumbered.
        if (it->Position && (it == before.begin() || p > *it->Position))
            p = *it->Position;
        else
            p -= step;
        it->NewPosition = p;
    }
    long long const k = static_cast<long long>(moved.size());
    if (!after.empty() && after.front().Position) {
        long long const q = *after.front().Position;
        if (before.empty()) {
            // In front of everything: with q 100 and two photos p starts at 868, giving 612 and
            // 356, both above q.
            p = q + step * (k + 1);
            for (auto& m : moved)
                m.NewPosition = p -= step;
        } else {
            long long const h = *before.back().NewPosition;
            // k distinct integers fit strictly between h and q only if the gap exceeds k. With h
            // 1000, q 400 and two photos the results are 800 and 600; with h 10 and q 7 they are 9
            // and 8.
            if (h - q > k) {
                long long i = 1;
                for (auto& m : moved)
                    m.NewPosition = h + (i++ * (q - h)) / (k + 1);
            } else {
                // Too little room: p still equals h, so the moved rows and then the placed rows
                // behind them are renumbered downwards. With h 10, q 9 and one photo, that photo
                // gets -246 and the row from q gets -502.
                for (auto& m : moved)
                    m.NewPosition = p -= step;
                for (auto& a : after) {
                    if (!a.Position) break;
                    a.NewPosition = p -= step;
                }
            }
        }
    } else {
        for (auto& m : moved)
            m.NewPosition = p -= step;
    }

    std::vector<image_order_record> order;
    order.insert(order.end(), before.begin(), before.end());
    order.insert(order.end(), moved.begin(), moved.end());
    order.insert(order.end(), after.begin(), after.end());
    APPLOG_ASSERT(order.front().NewPosition);
    long long prev = *order.front().NewPosition + 1;
    json::array undo{json::value(album.as_integer())};
    for (auto it = order.begin(); it != order.end(); ++it) {
        // The first row without a new position starts the untouched tail; it must be unplaced or
        // still lie below the last assigned value.
        if (!it->NewPosition) {
            APPLOG_ASSERT(!it->Position || *it->Position < prev);
            break;
        }
        APPLOG_ASSERT(it->NewPosition < prev);
        prev = *it->NewPosition;
        // A row whose position stays the same is neither written nor put into the reverse.
        if (it->NewPosition == it->Position) continue;
        AlbumsImages w(connection());
        w.image_position.set(*it->NewPosition);
        if (w.updateWhere(w.albumid == album && w.imageid == it->Id) > 0)
            undo.push_back(json::array{json::value(it->Id.as_integer()),
                                       it->Position ? json::value(*it->Position) : json::value()});
    }
    r.record_op(connection(), json::value(undo), &AlbumsImages::update_order);
}

} // namespace Data::Lib
