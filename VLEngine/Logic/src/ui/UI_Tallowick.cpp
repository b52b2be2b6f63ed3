// The upload service's interface methods, for the local interface: a photo set chosen by query, photos
// and album covers goes up and is then saved or cancelled by its hash.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Images.hpp"
#include "Logic/SearchPhotos.hpp"
#include "Logic/TallowickUploader.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <memory>
#include <set>

namespace Logic {

using arguments::arg;
using Data::Lib::AlbumId;
using Data::Lib::ImageId;

namespace {

std::string tallowick_hash_arg(json::object const& args) {
    json::value const& v = arg(args, "hash");
    return v.is_type<json::string>() ? v.get<json::string>().str() : std::string();
}

} // namespace

json::value UI::tallowickUpload(json::object const& args) {
    std::set<AlbumId> const album_ids = AlbumId::from_array_safe(arg(args, "AlbumIds"));
    std::set<ImageId> const image_ids = ImageId::from_array_safe(arg(args, "ImageIds"));
    std::set<ImageId> selected;
    {
        dba::db_sqlite const db = library_db();
        dba::shared_transaction t(db);
        Data::Lib::Images images(db);
        dba::sql_boolean condition(false);
        std::unique_ptr<SearchPhotos<Data::Lib::Images, Data::Lib::Images>> search;
        if (json::value const& query = arg(args, "Query"); !query.is_null()) {
            search = std::make_unique<SearchPhotos<Data::Lib::Images, Data::Lib::Images>>(
                query.get<json::array>(), images);
            condition = search->condition;
        }
        if (!image_ids.empty()) condition = condition || images.imageid.in(image_ids);
        if (!album_ids.empty()) {
            // An album stands for its cover photo here, not for its contents.
            Data::Lib::Albums albums(db);
            condition =
                condition ||
                images.imageid.in(dba::subquery(dba::select(albums.thumbid),
                                                albums.albumid.in(album_ids) && albums.thumbid.isNotNull()));
        }
        selected = dba::query_set(images.imageid, condition && images.present);
    }
    return TallowickUploader::construct()->upload(
        selected, [](json::object const& status) { comm::state::send_call_status(json::value(status)); });
}

json::value UI::tallowickSave(json::object const& args) {
    TallowickUploader::construct()->commit(tallowick_hash_arg(args));
    return json::value();
}

json::value UI::tallowickCancel(json::object const& args) {
    TallowickUploader::construct()->rollback(tallowick_hash_arg(args));
    return json::value();
}

} // namespace Logic
