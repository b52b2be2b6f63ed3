// New image records: measuring a photo, reading its Exif date and orientation, writing its rows and
// filing it into albums.

#include <algorithm>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/filesystem/operations.hpp>

#include <exiv2/exiv2.hpp>
#include <opencv2/core/types_c.h>

#include "Data/AlbumsTypes.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsImagesWithAlbums.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "LibraryDetail.hpp"
#include "LibraryInternal.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "cvext/Image.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {

namespace bfs = boost::filesystem;
using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::AlbumsTypes;
using Data::Lib::ImageId;
using Data::Lib::Images;
using library_internal::quoted;

// Exif keys of a photo's date, the most specific first.
char const* const date_keys[] = {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized",
                                 "Exif.Image.DateTime"};
// Exif dates longer than this are cut before parsing.
constexpr std::size_t max_date_text = 255;

// Builds the edit list stored with a photo: 90 gives [{"rotate":90}].
json::array rotation_edit(unsigned degrees) {
    json::object edit;
    edit["rotate"] = json::value(static_cast<long long>(degrees));
    json::array edits;
    edits.push_back(json::value(edit));
    return edits;
}

// Whether a photo may join a second album of the type.
bool allows_second_album(std::string const& type) {
    // A type missing from the table is treated as allowing one album.
    auto const it = AlbumsTypes::find(type);
    return it != AlbumsTypes::end() && it->multi_membership;
}

} // namespace

// Reads the size from the JPEG header first and decodes the whole picture when that fails.
// Failures are logged and end in nullopt, which add_image takes as a reason to record nothing.
std::optional<CvSize> Library::detail::image_dimensions(bfs::path const& rel_path) {
    bfs::path const f = bfs::path(base_path.string()) / rel_path;
    try {
        // The inner try is for the fast way's own error and leads to the slow way; the outer one
        // catches other exceptions, such as those of the file system, and goes straight to the
        // failure return.
        try {
            return Image::SizeJPEG(f);
        } catch (cvException const& e) {
            APPLOG(log_level::warning) << prefix() << "failed to get jpeg dimensions the fast way for "
                                       << quoted(rel_path) << " (" << e.what() << ")";
            try {
                Image const loaded = Image::Load(f);
                // A load that returns without pixels falls through to the failure return below.
                if (loaded.pixels) return cvSize(loaded.pixels->width, loaded.pixels->height);
            } catch (cvException const& e2) {
                APPLOG(log_level::warning) << prefix() << "failed to open/read image " << quoted(rel_path)
                                           << " (" << e2.what() << ")";
            }
        }
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << prefix() << "exception: " << e.what();
    }
    APPLOG(log_level::warning) << prefix() << "failed to load image " << quoted(rel_path);
    return std::nullopt;
}

// Works like image_dimensions, but uses the path as given, without the library folder in front,
// and throws when the picture cannot be loaded. create_image_record has no result for a photo of
// unknown size, so the exception passes through it.
CvSize Library::detail::file_dimensions(bfs::path const& path) {
    try {
        return Image::SizeJPEG(path);
    } catch (cvException const& e) {
        APPLOG(log_level::warning) << "failed to get dimensions the fast way: " << quoted(path) << " ("
                                   << e.what() << ")";
    }
    Image const loaded = Image::Load(path);
    if (!loaded.pixels) throw std::runtime_error("failed to load image");
    return cvSize(loaded.pixels->width, loaded.pixels->height);
}

// Collects the date and rotation a photo's metadata offers. Both are optional: missing metadata or
// a failed read leaves them unset, and the callers then fall back to the file's time and store no
// rotation.
Library::detail::exif_data_struct Library::detail::read_exif_dates(bfs::path const& path) {
    exif_data_struct out;
    try {
        // Through the image's metadata read, which holds the XMP toolkit's lock that other threads'
        // reads and writes of metadata hold.
        Image metadata;
        metadata.read_metadata(path.string());
        Exiv2::ExifData const& exif = metadata.exif_data;
        if (exif.empty()) return out;
        for (char const* key : date_keys) {
            auto const it = exif.findKey(Exiv2::ExifKey(key));
            // The first key present wins, even if its text does not parse. A parse failure throws
            // to the handler below, which ends the read, so later keys and the orientation are not
            // looked at.
            if (it == exif.end()) continue;
            std::string text = it->toString().substr(0, max_date_text);
            // Exif writes "2021:05:03 10:20:30", whose date part the Boost parser does not accept.
            // Replacing each colon gives "2021-05-03 10-20-30", which it does.
            std::replace(text.begin(), text.end(), ':', '-');
            // Date and time separated by one space; time fields by '-', ':', ',' or '.'.
            out.date = boost::posix_time::time_from_string(text);
            break;
        }
        auto const orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end()) {
            // The rotation is the clockwise turn that sets the picture upright. Orientation 1
            // needs none, and the mirrored ones (2, 4, 5 and 7) are left without a rotation.
            switch (orientation->toLong(0)) {
            case 6:
                out.rotation = 90;
                break;
            case 8:
                out.rotation = 270;
                break;
            case 3:
                out.rotation = 180;
                break;
            default:
                break;
            }
        }
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "exception while processing exif data (" << e.what() << ") in "
                                   << quoted(path);
    }
    return out;
}

// Records a new photo with its file row, albums and place in the detection queue, all in the
// caller's transaction. `old_image` names the photo this one descends from, or is null; a
// descendant takes over the old photo's hidden flag, caption, corrected date and albums.
void Library::detail::add_image(dba::unique_transaction const& t, bfs::path const& rel_path,
                                boost::posix_time::ptime const& file_date, std::string const& hash,
                                std::uint64_t size, ImageId const& old_image) {
    if (rel_path.has_root_path())
        applog::assertion_failed("!rel_path.has_root_path()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    std::optional<CvSize> const dims = image_dimensions(rel_path);
    // The size is read before the first write, so an unreadable picture leaves no rows behind.
    if (!dims) return;
    APPLOG(log_level::debug) << prefix() << quoted(rel_path) << " is " << dims->width << "x" << dims->height;
    boost::posix_time::ptime const now = library_internal::now();
    dba::db_sqlite const d = t.db();

    Images image(d);
    bool date_set = false;
    if (!old_image.is_null()) {
        Images old(d);
        // An old photo that has no row any more is ignored here, and the new one then starts
        // without a parent.
        if (old.queryRow(old_image) == 1) {
            image.parentid.set(old_image);
            image.hidden.set(old.hidden.get());
            if (!old.caption.is_null()) image.caption.set(old.caption.get());
            // The old date is taken over only if the old row also holds an original date.
            // Otherwise the new file's own Exif date or file time decides below.
            if (!old.image_date_orig.is_null()) {
                image.image_date.set(old.image_date.get());
                image.image_date_precision.set(old.image_date_precision.get());
                image.image_date_orig.set(old.image_date_orig.get());
                date_set = true;
            }
        }
    }
    image.file_hash.set(hash);
    image.file_size.set(static_cast<unsigned long>(size));
    image.image_width.set(dims->width);
    image.image_height.set(dims->height);
    image.add_date.set(now);
    image.present.set(true);
    // Called after the old caption is copied and before the insert, so that what it sets on the
    // row is stored with it.
    take_pending_caption(image, rel_path);
    exif_data_struct const exif = read_exif_dates(bfs::path(base_path.string()) / rel_path);
    // The precision tells the two sources apart: 6 goes with an Exif date and 0 with a date that
    // is merely the file's time.
    if (!date_set) {
        if (exif.date) {
            image.image_date.set(*exif.date);
            image.image_date_precision.set(6u);
        } else {
            image.image_date.set(file_date);
            image.image_date_precision.set(0u);
        }
    }
    if (exif.rotation) image.manipulations.set(rotation_edit(*exif.rotation));
    // The insert fills in `imageid`, which the file row, the album rows and the detection queue
    // need.
    image.insert(&image.imageid);
    ImageId const id = image.imageid.get();

    Data::Lib::ImagesFiles file(d);
    file.imageid.set(id);
    file.file_path.set(rel_path);
    file.file_date.set(file_date);
    file.insert();

    // The row is read back so that mark_faces_dirty gets the stored record and not the partly
    // filled one used for the insert.
    Images check(d);
    if (check.queryRow(id) != 1)
        applog::assertion_failed("!\"database failure\"", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    mark_faces_dirty(t, check);
    // A pending album, set through put_image_in_album, is looked up for photos without a
    // predecessor; the others inherit their albums.
    if (old_image.is_null())
        add_image_to_album(t, rel_path, id);
    else
        copy_album_memberships(t, old_image, id);
    queue_for_detection(t, id);
}

// Files the photo in the album that was waiting for its path, if there is one. The request is used
// up as soon as it is found, even when the album's type then refuses the photo.
void Library::detail::add_image_to_album(dba::unique_transaction const& t, bfs::path const& rel_path,
                                         ImageId const& image) {
    if (rel_path.has_root_path())
        applog::assertion_failed("!rel_path.has_root_path()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    AlbumId album;
    {
        boostx::mutex<detail>::scoped_lock lock(pending_mutex);
        auto const it = pending_albums.find(rel_path);
        if (it == pending_albums.end()) return;
        album = it->second;
        pending_albums.erase(it);
    }
    dba::db_sqlite const d = t.db();
    Data::Lib::Albums albums(d);
    std::set<std::string> const types = dba::query_set(albums.album_type, albums.albumid == album);
    // An album id has one type, so the set holds at most one entry. If the album has no row the
    // set is empty and the membership test is skipped.
    if (!types.empty()) {
        Data::Lib::AlbumsImagesWithAlbums memberships(d);
        std::set<std::string> const held = dba::query_set(
            memberships.album_type, memberships.imageid == image && memberships.album_type == *types.begin());
        // A photo may be in one album of a type, unless the type allows several. A photo already
        // in such an album stays there and the new request is dropped.
        if (!held.empty() && !allows_second_album(*held.begin())) {
            APPLOG(log_level::info) << prefix() << "photo " << image.value() << " not added to album "
                                    << album.value() << " (already present in " << *held.begin() << ")";
            return;
        }
    }
    Data::Lib::AlbumsImages row(d);
    row.albumid.set(album);
    row.imageid.set(image);
    if (row.insertOrIgnore() == 0) APPLOG(log_level::info) << prefix() << "photo already in album";
}

// Puts the new photo in the albums of the old one, under the same limit on album types as
// add_image_to_album. The old photo keeps its own memberships.
void Library::detail::copy_album_memberships(dba::unique_transaction const& t, ImageId const& old_image,
                                             ImageId const& new_image) {
    dba::db_sqlite const d = t.db();
    Data::Lib::AlbumsImagesWithAlbums held(d);
    // Taken once, before the loop, so it holds the types the new photo had beforehand; albums
    // added by the loop do not block one another.
    std::set<std::string> const types = dba::query_set(held.album_type, held.imageid == new_image);
    Data::Lib::AlbumsImagesWithAlbums rows(d);
    unsigned const n = dba::query(dba::select(rows.albumid, rows.album_type), rows.imageid == old_image);
    for (rows.set_row(0); rows.current_row() < n; ++rows) {
        AlbumId const album = rows.albumid.get();
        std::string const type = rows.album_type.get();
        if (types.count(type) != 0 && !allows_second_album(type)) {
            APPLOG(log_level::info) << prefix() << "photo " << new_image.value() << " not added to album "
                                    << album.value() << " (already present in " << type << ")";
            continue;
        }
        Data::Lib::AlbumsImages row(d);
        row.albumid.set(album);
        row.imageid.set(new_image);
        if (row.insertOrIgnore() == 0) APPLOG(log_level::warning) << prefix() << "photo already in album";
    }
}

// Makes a record for a photo without giving it a file row, so `present` starts as false. The path
// is opened as given and is not joined to the library folder. Errors in reading the file's size or
// dimensions reach the caller, and the insert comes last, so they leave no row.
ImageId Library::detail::create_image_record(dba::unique_transaction const& t, bfs::path const& path,
                                             std::string const& hash) {
    dba::db_sqlite const d = t.db();
    Images image(d);
    image.file_hash.set(hash);
    // Full width: a photo of 4 GiB or more keeps its true size.
    image.file_size.set(static_cast<unsigned long>(bfs::file_size(path)));
    image.add_date.set(library_internal::now());
    image.present.set(false);
    CvSize const dims = file_dimensions(path);
    image.image_width.set(dims.width);
    image.image_height.set(dims.height);
    exif_data_struct const exif = read_exif_dates(path);
    if (exif.date) {
        image.image_date.set(*exif.date);
        image.image_date_precision.set(6u);
    } else {
        // The file's modification time stands in when there is no Exif date, marked by precision 0
        // as in add_image.
        image.image_date.set(boost::posix_time::from_time_t(bfs::last_write_time(path)));
        image.image_date_precision.set(0u);
    }
    if (exif.rotation) image.manipulations.set(rotation_edit(*exif.rotation));
    image.insert(&image.imageid);
    return image.imageid.get();
}

} // namespace Logic
