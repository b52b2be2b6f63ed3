// The pictures and files of the peer library session: "getThumbnail" (of a photo, an album or a
// person), "getPhoto" (a rendering or the stored file, streamed) and "getPhotoBlock" (one block of a
// photo's file, which is how another engine copies whole files). Each first checks that the photo is
// visible to the peer; what the peer may not see is answered as what does not exist.

#include "Logic/PeerState.hpp"

#include "PeerStateInternal.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_Persons.hpp"
#include "Logic/PhotoFileType.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/rpc_keys.hpp"
#include "dba/query.hpp"
#include "json/file_puller.hpp"

#include <cstdint>
#include <fstream>
#include <iomanip>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Logic {

using peer_detail::arg;
using peer_detail::flag_arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImagesWithImages;
using Data::Lib::FaceId;
using Data::Lib::FacesImages;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::Persons;

namespace {

// Bytes read from a delivered file per piece of the reply.
constexpr std::uint32_t delivery_block_size = 3072;
// The largest block of "getPhotoBlock".
constexpr std::int64_t max_block_size = 65536;
constexpr long long default_quality = 80;
constexpr char const* cache_control = "max-age=36000, public";
constexpr char const* jpeg_type = "image/jpeg";

[[noreturn]] void not_found(char const* what) {
    throw comm::not_found_error(what);
}

json::object http_object() {
    return json::object(comm::http_ordering());
}

json::value image_reply(stdx::binary const& jpeg) {
    json::object reply = http_object();
    reply[json::string("Cache-Control")] = json::value(cache_control);
    reply[json::string("Content-Type")] = json::value(jpeg_type);
    reply[json::string("Content-Length")] = json::value(static_cast<long long>(jpeg.size()));
    reply[json::string("Content")] = json::value(jpeg);
    return json::value(std::move(reply));
}

stdx::binary photo_thumbnail(dba::db_sqlite const& db, ImageId const& id) {
    json::object options;
    return Data::Lib::ImagesThumbnails::get_thumbnail(db, id, options);
}

} // namespace

json::value PeerState::getThumbnail(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) return peer_detail::empty_array();
    peer_detail::library_call call(info);
    dba::db_sqlite const& db = call.db;
    PeerState::permission_check& check = call.check;

    AlbumsImagesWithImages j(db);
    dba::sql_boolean const visible_member = j.present && !j.hidden && check.album_condition(j.albumid);

    json::value const& hash = arg(args, "FileHash");
    json::value const& item = arg(args, "ItemId");
    json::value const& image = arg(args, "ImageId");
    if (!hash.is_null()) {
        std::string const text = hash.get<json::string>().str();
        std::set<ImageId> const found = dba::query_set(j.imageid, j.file_hash == text && visible_member);
        if (found.empty()) not_found("image not found");
        return image_reply(photo_thumbnail(db, *found.begin()));
    }
    if (ImageId::is_json(item) || !image.is_null()) {
        ImageId const id(item.is_null() ? image : item);
        if (dba::count(dba::select(j.imageid), j.imageid == id && visible_member) == 0)
            not_found("image not found");
        return image_reply(photo_thumbnail(db, id));
    }
    if (AlbumId::is_json(item)) {
        AlbumId const album(item);
        Albums a(db);
        std::set<AlbumId> branch = a.descendants(album);
        branch.insert(album);
        if (dba::query_set(a.albumid, a.albumid.in(branch) && check.album_condition(a.albumid)).empty())
            not_found("album not found");
        if (dba::query(dba::select(a.albumid, a.thumbid), a.albumid == album) == 0 || a.thumbid.is_null())
            not_found("album not found");
        ImageId const thumb = a.thumbid.get();
        if (dba::count(dba::select(j.imageid), j.imageid == thumb && visible_member) == 0)
            not_found("album not found");
        return image_reply(photo_thumbnail(db, thumb));
    }
    if (PersonId::is_json(item)) {
        PersonId const person(item);
        FacesImages f(db);
        Images const& photo = f;
        dba::sql_boolean const visible_face =
            photo.present && !photo.hidden && check.image_condition(f.imageid);
        Persons p(db);
        if (dba::query(dba::select(p.personid, p.thumbid),
                       p.personid == person &&
                           p.personid.in(dba::subquery(dba::select(f.personid),
                                                       f.personid == person && visible_face))) == 0)
            not_found("person not found");
        // The person's picture is cut from a photo: only a face on a photo the peer may see will do, the
        // person's own thumbnail face when it is one, else the first of its visible faces.
        std::set<FaceId> const faces = dba::query_set(f.faceid, f.personid == person && visible_face);
        if (faces.empty()) not_found("person not found");
        FaceId face = *faces.begin();
        if (!p.thumbid.is_null() && faces.count(p.thumbid.get())) face = p.thumbid.get();
        json::object options;
        return image_reply(Data::Lib::ExtractedFaces(db).get_face(face, options));
    }
    throw std::logic_error("invalid item");
}

json::value_puller PeerState::getPhoto(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) {
        json::array const none;
        return json::value_puller(none, none.begin(), none.end());
    }
    std::string path;
    std::string type = jpeg_type;
    {
        peer_detail::library_call call(info);
        dba::db_sqlite const& db = call.db;
        ImageId const id(arg(args, "ImageId"));
        Images images(db);
        unsigned const found = dba::query(dba::select_set(static_cast<dba::detail::base const&>(images)),
                                          images.imageid == id && images.present && !images.hidden &&
                                              call.check.named_image_condition(images.imageid));
        if (found != 1) not_found("image not found");

        if (flag_arg(args, "NoProcess")) {
            path = images.get_file_path().string();
            // The original goes out untouched, so its type is its own.
            if (!path.empty()) type = type_by_signature(path);
        } else {
            APPLOG(log_level::debug) << "getPhoto() processing image";
            json::object request = args;
            if (!arg(args, "JPEGQuality").is_type<long long>())
                request[json::string("JPEGQuality")] = json::value(default_quality);
            // The exported metadata names every album that holds the photo, shared with this peer or not.
            if (request.erase(json::string("EmbedMetadata")))
                APPLOG(log_level::debug) << "getPhoto: metadata is not embedded for a peer";
            path = images.processImage(request).string();
        }
    }
    // The file is read as the reply goes out, after the transaction has ended.
    APPLOG(log_level::debug) << "getPhoto() reading " << std::quoted(path, '"', '&');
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

json::value PeerState::getPhotoBlock(json::object const& args) {
    peer_info const info = read_peer_info(m_peer);
    if (info.peer_account.empty()) return peer_detail::empty_array();
    std::string const hash = arg(args, "FileHash").get<json::string>().str();
    std::int64_t const offset = arg(args, "Offset").get<long long>();
    std::int64_t size = arg(args, "Size").get<long long>();
    if (offset < 0 || size <= 0) throw std::logic_error("invalid offset or size");
    if (size > max_block_size) size = max_block_size;

    std::string path;
    {
        peer_detail::library_call call(info);
        Images images(call.db);
        unsigned const found = dba::query(dba::select(images.imageid, images.file_size, images.file_hash),
                                          images.file_hash == hash && images.present && !images.hidden &&
                                              call.check.named_image_condition(images.imageid));
        if (found != 1) not_found("image not found");
        path = images.get_file_path().string();
    }
    std::ifstream in;
    if (!path.empty()) in.open(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("file not found");
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (in) in.read(bytes.data(), static_cast<std::streamsize>(size));
    std::streamsize const n = in.gcount();
    if (n == 0 && !in.eof() && in.fail()) {
        // A seek beyond the end fails without reaching the end: that is an empty block, not an error.
        in.clear();
        in.seekg(0, std::ios::end);
        std::streamoff const end = in.tellg();
        if (!in || end < 0 || static_cast<std::int64_t>(end) > offset)
            throw std::runtime_error("error reading file");
    }
    return json::value(stdx::binary(bytes.data(), static_cast<std::size_t>(n)));
}

} // namespace Logic
