// The picture of one photo for an interface: "getPhoto" streams a rendering (or the original file) from
// disk, "getPhotoThumbnail" answers with a small JPEG in one piece. Both choose the photo by image id, as
// an album's (or group's) thumbnail photo, or as the representative photo of a query, and answer with
// members named like the headers of an HTTP reply, so the HTTP server can pass them on as they are.
// Neither writes to the library; each holds one shared transaction while it chooses and reads.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Logic/Library.hpp"
#include "Logic/PhotoFileType.hpp"
#include "Logic/SearchPhotos.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/file_puller.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

namespace {

using Data::Lib::AlbumId;
using Data::Lib::GroupId;
using Data::Lib::ImageId;
using Data::Lib::Images;

// Bytes read from a delivered file per piece of the reply.
constexpr std::uint32_t delivery_block_size = 3072;
// A requested box at or below this side is a small preview: it does not move the photo up the
// face-detection queue.
constexpr long long detection_priority_side = 400;
// The mobile client gets lighter renderings unless it asks for a quality itself.
constexpr long long mobile_client_quality = 80;
constexpr std::string_view mobile_client_id = "pocketlume user agent";

constexpr char const* cache_control = "max-age=36000, public";
constexpr char const* jpeg_type = "image/jpeg";

[[noreturn]] void image_not_found() {
    throw comm::not_found_error("image not found");
}

// The representative photo of a query among the present photos: in date order, the first visible photo
// on the walk from the middle row outwards (m, m+1, m-1, ...); the middle one when all are hidden.
ImageId representative_photo(dba::db_sqlite const& db, json::value const& query) {
    Images images(db);
    SearchPhotos<Images, Images> search(query.get<json::array>(), images);
    unsigned const n =
        dba::query(dba::select(images.imageid, images.hidden), search.condition && images.present,
                   dba::having_clause(), images.date_order, dba::limit());
    if (n == 0) image_not_found();
    unsigned const m = (n - 1) / 2;
    for (unsigned i = 0; i < n; ++i) {
        unsigned const row = i % 2 == 1 ? m + (i + 1) / 2 : m - i / 2;
        APPLOG(applog::log_level::trace) << "query: " << i << " " << row << " " << m << " " << n;
        images.set_row(row);
        if (!images.hidden.value().get_if_null(false)) return images.imageid.get();
    }
    images.set_row(m);
    return images.imageid.get();
}

// True unless the key holds an integer at or below the preview side; a value that is neither null nor
// an integer fails with the json type error.
bool above_preview_side(json::object const& args, char const* key) {
    json::value const v = arg(args, key);
    return v.is_null() || v.get<long long>() > detection_priority_side;
}

} // namespace

json::value_puller UI::getPhoto(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    Images images(db);
    dba::select_set const row = dba::select_set(static_cast<dba::detail::base const&>(images));
    unsigned found = 0;
    if (has_arg(args, "ImageId")) {
        ImageId const id(arg(args, "ImageId"));
        found = dba::query(row, images.imageid == id && images.present);
    } else if (has_arg(args, "AlbumId")) {
        AlbumId const album(arg(args, "AlbumId"));
        Data::Lib::Albums albums(db);
        found = dba::query(row, images.present && images.imageid.in(dba::subquery(dba::select(albums.thumbid),
                                                                                  albums.albumid == album)));
    } else if (has_arg(args, "Query")) {
        ImageId const id = representative_photo(db, arg(args, "Query"));
        found = dba::query(row, images.imageid == id);
    } else {
        throw std::invalid_argument("must specify ImageId, AlbumId or Query");
    }
    if (found != 1) image_not_found();
    ImageId const id = images.imageid.get();

    if (images.processed.get() == Images::unprocessed && above_preview_side(args, "MaxWidth") &&
        above_preview_side(args, "MaxHeight")) {
        APPLOG(applog::log_level::info)
            << "getPhoto: increasing face detection priority for image " << id.value();
        Library::processImageNow(id);
    }

    json::object request = args;
    if (!arg(args, "JPEGQuality").is_type<long long>() && remoteIdString() == mobile_client_id) {
        APPLOG(applog::log_level::info) << "getPhoto: lowering jpeg quality for pocketlume";
        request[json::string("JPEGQuality")] = json::value(mobile_client_quality);
    }

    std::filesystem::path path;
    std::string type = jpeg_type;
    if (arg(args, "NoProcess").get_safe<bool>(false)) {
        path = images.get_file_path().string();
        // The original goes out untouched, so its type is its own.
        if (!path.empty()) type = type_by_signature(path);
    } else {
        APPLOG(applog::log_level::debug) << "getPhoto() processing image";
        path = images.processImage(request).string();
    }
    APPLOG(applog::log_level::debug) << "getPhoto() reading " << std::quoted(path.native(), '"', '&');
    json::binary_puller content = json::pull_file(path, delivery_block_size);
    long long const length = static_cast<long long>(content.final_size().value_or(0));

    json::object_puller reply;
    reply.push_back(json::string("Cache-Control"), json::value_puller(cache_control));
    reply.push_back(json::string("Content-Type"), json::value_puller(json::string(type)));
    reply.push_back(json::string("Content-Length"), json::value_puller(length));
    reply.push_back(json::string("Content"), json::value_puller(content));
    reply.push_back(boost::none);
    return json::value_puller(reply);
}

json::value UI::getPhotoThumbnail(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    ImageId id;
    if (has_arg(args, "ImageId")) {
        id = ImageId(arg(args, "ImageId"));
    } else if (has_arg(args, "AlbumId")) {
        AlbumId const album(arg(args, "AlbumId"));
        Data::Lib::Albums albums(db);
        if (dba::query(dba::select(albums.thumbid), albums.albumid == album) == 0) image_not_found();
        id = albums.thumbid.get();
    } else if (has_arg(args, "GroupId")) {
        GroupId const group(arg(args, "GroupId"));
        Data::Lib::Groups groups(db);
        if (dba::query(dba::select(groups.thumbid), groups.groupid == group) == 0) image_not_found();
        id = groups.thumbid.get();
    } else if (has_arg(args, "Query")) {
        id = representative_photo(db, arg(args, "Query"));
    } else {
        throw std::invalid_argument("must specify ImageId, AlbumId or Query");
    }

    json::object size;
    for (char const* key : {"Width", "Height", "MaxWidth", "MaxHeight"})
        if (!arg(args, key).is_null()) size = args;
    stdx::binary const jpeg = Data::Lib::ImagesThumbnails::get_thumbnail(db, id, size);

    json::object reply;
    reply[json::string("Cache-Control")] = json::value(cache_control);
    reply[json::string("Content-Type")] = json::value(jpeg_type);
    reply[json::string("Content-Length")] = json::value(static_cast<long long>(jpeg.size()));
    reply[json::string("Content")] = json::value(jpeg);
    return json::value(std::move(reply));
}

} // namespace Logic
