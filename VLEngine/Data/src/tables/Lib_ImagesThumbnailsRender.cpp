// Rendering, storing and serving of the photos' thumbnails.

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/TableNames.hpp"
#include "PictureRendering.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace Data::Lib {

namespace {

// Written to the version column of saved rows. read_stored_thumbnail compares only the serial
// number and does not look at this value.
constexpr unsigned thumbnail_version = 2;
constexpr int stored_quality = 85;
constexpr int rescaled_quality = 80;

// The photo's row and its edited picture, as get_thumbnail and rerender_thumbnail render it.
struct rendered_photo {
    unsigned serial_number = 0;
    Image picture;
};

// Reads the serial number and the edits in one query, so the number belongs to the edits that are
// drawn. A photo without a row throws comm::not_found_error and a file that yields no pixels
// throws std::runtime_error, so in neither case is a thumbnail stored.
rendered_photo render_photo(dba::db_sqlite const& db, ImageId id) {
    Images images(db);
    if (dba::query(
            dba::select(images.serial_number, images.file_size, images.file_hash, images.manipulations),
            images.imageid == id) == 0)
        throw comm::not_found_error("image not found");
    // NULL means no edits, so the loader and apply_manipulations both get an empty array.
    json::array const edits = images.manipulations.is_null() ? json::array() : images.manipulations.get();
    rendered_photo r;
    r.serial_number = images.serial_number.get();
    r.picture =
        picture_rendering::load_for_box(db, id, images.file_size.get(), images.file_hash.get(), edits,
                                        picture_rendering::thumbnail_side, picture_rendering::thumbnail_side);
    if (!r.picture.pixels) throw std::runtime_error("image file not available");
    apply_manipulations(r.picture, edits);
    return r;
}

// The stored thumbnail's read, prepared once per SQLite handle and kept with the connection, so that
// it closes with it. A statement serves one reader at a time: idle ones wait here, reset, and a reader
// that finds none for its handle prepares another.
struct stored_thumbnail_reads {
    // Guards idle only; it is held to take or return a statement, not while one runs.
    std::mutex mutex;
    std::vector<sqlite::stmt> idle;
};

// Idle statements kept per connection, for as many readers at once.
constexpr std::size_t kept_stored_reads = 16;

// ?1 is bound once and serves both tables. A row matches only while its serial number equals the
// photo's: with the photo at 8, a thumbnail stored for 7 gives no row and counts as absent.
std::string const& stored_thumbnail_sql() {
    // The photo's key is unique, so its serial number is one value: compared with "=", not "IN", the
    // subquery needs no temporary table.
    static std::string const sql = "SELECT image_thumbnail FROM " + TableNames::ImagesThumbnails +
                                   " WHERE imageid = ?1 AND serial_number = (SELECT serial_number FROM " +
                                   TableNames::Images + " WHERE imageid = ?1);";
    return sql;
}

// Both tables that the SQL reads. The statement is stepped directly on SQLite, so
// read_stored_thumbnail reports them to the transaction itself.
std::set<std::string> const& stored_thumbnail_tables() {
    static std::set<std::string> const tables{TableNames::ImagesThumbnails, TableNames::Images};
    return tables;
}

// What the stored read found.
enum class stored_state { absent, null_value, present };

// bytes is filled only in the present state; for absent and null_value it stays empty.
struct stored_read {
    stored_state state = stored_state::absent;
    stdx::binary bytes;
};

// The photo's stored thumbnail while its serial number is the photo's, inside the caller's transaction:
// absent when it has none or an outdated one.
stored_read read_stored_thumbnail(dba::db_sqlite db, dba::shared_transaction const& t, ImageId id) {
    sqlite::db const& handle = t.read_handle().db;
    boost::shared_ptr<stored_thumbnail_reads> reads;
    {
        auto slot = db.get_data_ptr<boost::shared_ptr<stored_thumbnail_reads>>();
        if (!slot) slot.reset(new boost::shared_ptr<stored_thumbnail_reads>());
        if (!*slot) *slot = boost::make_shared<stored_thumbnail_reads>();
        // This copy keeps the pool of statements alive once the slot is out of scope.
        reads = *slot;
    }
    sqlite::stmt statement;
    {
        std::lock_guard<std::mutex> lock(reads->mutex);
        for (auto it = reads->idle.begin(); it != reads->idle.end(); ++it) {
            // A prepared statement runs only on the SQLite handle it was prepared for, so idle
            // ones of other handles are passed over.
            if (it->db_ptr != handle.ptr) continue;
            statement = std::move(*it);
            reads->idle.erase(it);
            break;
        }
    }
    // Every statement raises the busy flags, prepared anew or taken from the idle ones.
    if (statement.ptr)
        db.set_busy_flags();
    else
        statement = t.read_handle().prepare(stored_thumbnail_sql());
    stored_read r;
    try {
        sqlite::bind_int64(statement, 1, id.value());
        if (sqlite::step(statement)) {
            if (sqlite::column_is_null(statement, 0)) {
                r.state = stored_state::null_value;
            } else {
                r.state = stored_state::present;
                r.bytes = sqlite::column_blob(statement, 0);
            }
        }
    } catch (...) {
        // After a failure the statement is reset but not put back among the idle ones, so no later
        // reader gets it.
        sqlite::reset(statement, true);
        throw;
    }
    // Without the reset SQLite would keep the read open while the statement waits. It comes after
    // column_blob, because the row's data is no longer valid once the statement is reset.
    sqlite::reset(statement, true);
    t.add_queried_tables(stored_thumbnail_tables());
    std::lock_guard<std::mutex> lock(reads->mutex);
    if (reads->idle.size() < kept_stored_reads) reads->idle.push_back(std::move(statement));
    return r;
}

} // namespace

unsigned ImagesThumbnails::updateRow(ImageId id) {
    return updateWhere(imageid == id);
}

// Passes this object along, so that a NULL thumbnail is read into its own columns; the overload
// that takes a connection passes none.
stdx::binary ImagesThumbnails::get_thumbnail(ImageId id, json::object const& options) {
    return thumbnail(connection(), id, options, this);
}

stdx::binary ImagesThumbnails::get_thumbnail(dba::db_sqlite const& db, ImageId id,
                                             json::object const& options) {
    return thumbnail(db, id, options, nullptr);
}

// A stored thumbnail is returned as it is or scaled from its JPEG. A missing one is rendered
// during this call, but saving it is left to the event pool, so the caller does not wait for the
// write.
stdx::binary ImagesThumbnails::thumbnail(dba::db_sqlite const& db, ImageId id, json::object const& options,
                                         ImagesThumbnails* table) {
    dba::shared_transaction t(db);
    stdx::binary stored;
    Image picture;
    stored_read const found = read_stored_thumbnail(db, t, id);
    if (found.state == stored_state::present) {
        stored = found.bytes;
    } else {
        // A table object only where the stored read falls short.
        boost::optional<ImagesThumbnails> own;
        if (!table) {
            own.emplace(db);
            table = &*own;
        }
        if (found.state == stored_state::null_value) {
            // The table object's read reports a NULL thumbnail (logged, dba::logic_error).
            Images images(db);
            dba::query(dba::select(table->image_thumbnail),
                       table->imageid == id && table->serial_number.in(dba::subquery(
                                                   dba::select(images.serial_number), images.imageid == id)));
            stored = table->image_thumbnail.get();
        } else {
            rendered_photo r = render_photo(db, id);
            picture = std::move(r.picture);
            picture_rendering::scale_to_box(picture, picture_rendering::thumbnail_side,
                                            picture_rendering::thumbnail_side);
            stored = picture.SaveJPEGData(stored_quality);
            // The serial number travels with the bytes, since the photo can change before the task
            // runs; commit_thumbnail compares it again.
            comm::global_event_pool().pool().post(
                commit_thumbnail{db.state, id, r.serial_number, thumbnail_version, stored});
        }
    }
    if (options.empty()) return stored;
    // A picture rendered just now is still in memory and is scaled directly; a stored one has to
    // be decoded first.
    if (!picture.pixels) picture = Image::LoadJPEGData(stored.data(), stored.size());
    scale_image(picture, options);
    return picture.SaveJPEGData(rescaled_quality);
}

// Scales a copy, so the caller's picture keeps its size. The insert follows only when the update
// changed no row, which avoids a second row for the photo.
void ImagesThumbnails::save_thumbnail(ImageId id, unsigned serial, Image const& picture) {
    Image scaled = picture;
    picture_rendering::scale_to_box(scaled, picture_rendering::thumbnail_side,
                                    picture_rendering::thumbnail_side);
    stdx::binary const jpeg = scaled.SaveJPEGData(stored_quality);
    serial_number.set(serial);
    image_thumbnail.set(jpeg);
    version.set(thumbnail_version);
    if (updateRow(id) != 0) return;
    imageid.set(id);
    serial_number.set(serial);
    image_thumbnail.set(jpeg);
    version.set(thumbnail_version);
    insert();
}

// Renders whether or not a thumbnail is stored and writes it during the call; errors reach the
// caller, unlike those of commit_thumbnail.
void ImagesThumbnails::rerender_thumbnail(ImageId id) {
    rendered_photo r = render_photo(connection(), id);
    save_thumbnail(id, r.serial_number, r.picture);
}

// Runs later on the event pool, where no caller waits for a result, so a std::exception ends as a
// warning in the log. The thumbnail can be rendered again from the photo.
void ImagesThumbnails::commit_thumbnail::operator()() const {
    try {
        // The task does not keep the connection open by itself; once that is gone, lock() gives
        // nothing and the thumbnail is dropped.
        boost::shared_ptr<dba::db_sqlite::connection> const held = db.lock();
        if (!held) {
            APPLOG(applog::log_level::warning) << "ImageThumbnails: not saving image " << id.value();
            return;
        }
        dba::db_sqlite const connection(held);
        // Opened before the serial number is read, so the check and the write share one
        // transaction. A thumbnail rendered for serial 7 is dropped if the photo is at 8 by now or
        // has no row.
        dba::unique_transaction t(connection);
        Images images(connection);
        if (dba::query(dba::select(images.serial_number), images.imageid == id) == 0 ||
            images.serial_number.get() != serial_number) {
            APPLOG(applog::log_level::warning) << "ImageThumbnails: not saving image " << id.value();
            return;
        }
        ImagesThumbnails thumbnails(connection);
        thumbnails.serial_number.set(serial_number);
        thumbnails.version.set(version);
        thumbnails.image_thumbnail.set(jpeg);
        if (thumbnails.updateRow(id) == 0) {
            thumbnails.imageid.set(id);
            thumbnails.serial_number.set(serial_number);
            thumbnails.version.set(version);
            thumbnails.image_thumbnail.set(jpeg);
            if (thumbnails.insertOrIgnore() == 0)
                APPLOG(applog::log_level::warning) << "ImageThumbnails: failed to save image " << id.value();
        }
        t.commit();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "ImageThumbnails: saving image " << id.value() << " failed: " << e.what();
    }
}

} // namespace Data::Lib
