// Photo transfers from a peer's library: the start, which copies the records of the chosen photos with
// their people, faces and albums in one unique transaction, and the methods that list and steer the
// transfer rows afterwards. The files themselves are fetched by the transfer engine, which reacts to
// committed changes of "main.transfers".
//
// A peer's replies are outside input: every value is read with its expected json kind, and a file hash
// that could never name a file of ours fails the call before it becomes a row.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/AlbumsTypes.hpp"
#include "Data/IdTypeOps.hpp"
#include "Data/Lib_AlbumCreator.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/Lib_TransfersCurrent.hpp"
#include "Data/Lib_TransfersImages.hpp"
#include "Data/ProgressSteps.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Data/UserViews.hpp"
#include "Logic/RegTime.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <cmath>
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
using Data::Lib::AlbumCreator;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsTypes;
using Data::Lib::ExternalPersons;
using Data::Lib::Faces;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::Persons;
using Data::Lib::TransferId;
using Data::Lib::Transfers;

namespace {

// ----- reading a peer's records ----------------------------------------------------------------------

// The member `key` of a record; an absent key reads as null. The keys of the records are made once: a
// start reads a dozen of them from each of thousands of records.
json::value const& transfer_member(json::object const& o, json::string const& key) {
    static json::value const null_value;
    auto const it = o.find(key);
    return it == o.end() ? null_value : it->second;
}

struct record_keys {
    json::string const ImageId{"ImageId"}, FaceId{"FaceId"}, PersonId{"PersonId"}, FileHash{"FileHash"},
        FileSize{"FileSize"}, Width{"Width"}, Height{"Height"}, RawWidth{"RawWidth"}, RawHeight{"RawHeight"},
        ImageDate{"ImageDate"}, DatePrecision{"DatePrecision"}, OriginalImageDate{"OriginalImageDate"},
        Caption{"Caption"}, Manipulations{"Manipulations"}, SN{"SN"}, AlbumId{"AlbumId"}, AlbumPath{"AlbumPath"},
        FirstName{"FirstName"}, LastName{"LastName"}, ExternalIds{"ExternalIds"}, ImageTag{"ImageTag"},
        ImageLeftEye{"ImageLeftEye"}, ImageRightEye{"ImageRightEye"}, ImageTopLeft{"ImageTopLeft"},
        ImageTopRight{"ImageTopRight"}, ImageBottomLeft{"ImageBottomLeft"}, ImageBottomRight{"ImageBottomRight"},
        Created{"Created"}, TransferId{"TransferId"}, PeerId{"PeerId"}, State{"State"}, Downloaded{"Downloaded"};
};

record_keys const& K() {
    static record_keys const keys;
    return keys;
}

// The longest wait a caller may ask for after each status of a start. The waits hold the library's
// write transaction (and with it every other writer of the library), so they are kept short.
constexpr long long max_start_delay_seconds = 60;

// A file hash as peers name files: the 24-byte Tiger digest in 32 characters of the standard Base64
// alphabet without padding.
bool valid_file_hash(std::string const& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (!ok) return false;
    }
    return true;
}

std::string file_hash_of(json::object const& record) {
    std::string hash = transfer_member(record, K().FileHash).get<json::string>().str();
    if (!valid_file_hash(hash)) throw std::invalid_argument("invalid file hash");
    return hash;
}

// The stored (unedited) size of a peer's photo. A peer's "Width" and "Height" give the size after the
// photo's edits; the image row and the face geometry need the size of the file itself, which the
// peer's full records carry as "RawWidth" and "RawHeight". A record without them keeps "Width" and
// "Height".
struct peer_size {
    json::value width;
    json::value height;
};

peer_size stored_size_of(json::object const& record) {
    json::value const& raw_width = transfer_member(record, K().RawWidth);
    json::value const& raw_height = transfer_member(record, K().RawHeight);
    if (raw_width.is_type<long long>() && raw_height.is_type<long long>()) return {raw_width, raw_height};
    return {transfer_member(record, K().Width), transfer_member(record, K().Height)};
}

json::array edits_of(json::object const& record) {
    json::value const& m = transfer_member(record, K().Manipulations);
    return m.is_null() ? json::array() : m.get<json::array>();
}

// ----- people ----------------------------------------------------------------------------------------

using peer_person_map = std::map<json::value, PersonId>;

std::set<std::string> external_ids_of(json::object const& person) {
    std::set<std::string> ids;
    for (json::value const& id : transfer_member(person, K().ExternalIds).get<json::array>())
        ids.insert(id.get<json::string>().str());
    return ids;
}

// The local person that stands for each wanted peer person: the one local person that shares external
// ids with it, or a new person. Either way the peer person's other external ids join the local one.
peer_person_map map_peer_persons(json::array const& people, std::set<json::value> const& wanted,
                            dba::unique_transaction const& t, Data::undo_state::record& r) {
    dba::db_sqlite const db = t.db();
    std::set<std::string> all_ids;
    for (json::value const& p : people) {
        json::value const& ids = transfer_member(p.get<json::object>(), K().ExternalIds);
        if (!ids.is_type<json::array>()) continue;
        for (json::value const& id : ids.get<json::array>())
            if (id.is_type<json::string>()) all_ids.insert(id.get<json::string>().str());
    }
    std::map<std::string, PersonId> known;
    if (!all_ids.empty()) {
        ExternalPersons e(db);
        known = dba::query_map(e.externalid, e.personid, e.externalid.in(all_ids));
    }

    peer_person_map out;
    // One table object of each kind for every person: each sets every column it writes.
    Persons w(db);
    ExternalPersons external(db);
    for (json::value const& p : people) {
        json::object const& record = p.get<json::object>();
        json::value const& peer_id = transfer_member(record, K().PersonId);
        if (peer_id.is_null() || !wanted.count(peer_id) || out.count(peer_id)) continue;
        std::set<std::string> const ids = external_ids_of(record);
        std::set<PersonId> matches;
        for (std::string const& id : ids)
            if (auto const it = known.find(id); it != known.end()) matches.insert(it->second);
        PersonId person;
        if (matches.size() == 1) {
            person = *matches.begin();
        } else {
            json::value const& first = transfer_member(record, K().FirstName);
            json::value const& last = transfer_member(record, K().LastName);
            if (first.is_null())
                w.first_name.set_null();
            else
                w.first_name.set(first.get<json::string>().str());
            if (last.is_null())
                w.last_name.set_null();
            else
                w.last_name.set(last.get<json::string>().str());
            w.add_local_external_id();
            person = w.personid.get();
            w.record_delete_person(r, person);
        }
        external.insert_ids(r, person, ids);
        out.emplace(peer_id, person);
    }
    return out;
}

// ----- faces -----------------------------------------------------------------------------------------

constexpr double degrees_per_radian = 57.29577951308232;

float read_float(json::value const& v) {
    return static_cast<float>(v.to_real());
}

json::array const& point_of(json::value const& v, char const* what) {
    json::array const& a = v.get<json::array>();
    if (a.size() != 2) applog::assertion_failed(what, __PRETTY_FUNCTION__, __FILE__, __LINE__);
    return a;
}

// The direction of an edge in degrees, in single precision: a vertical edge is exactly 90.
float edge_degrees(float dy, float dx) {
    return static_cast<float>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * degrees_per_radian);
}

float normalized_angle(float degrees) {
    while (degrees < -180) degrees += 360;
    while (degrees > 180) degrees -= 360;
    return degrees;
}

// An angle moved by whole turns to lie within 180 degrees of the reference, so that the four edges of
// a box turned about 180 degrees average to about 180 instead of about 0.
float near_reference(float angle, float reference) {
    while (angle - reference > 180) angle -= 360;
    while (angle - reference < -180) angle += 360;
    return angle;
}

// Face rows for the faces of a photo that received a new image record, their positions brought from
// the photo as the peer shows it to the unedited file.
// `f` is the call's one face table object: no column of it is set between two faces.
void store_peer_faces(Faces& f, ImageId const& image, CvSize size, json::array const& edits,
                      std::map<json::value, json::object> const& faces, peer_person_map const& persons) {
    for (auto const& [face_id, record] : faces) {
        (void)face_id;
        std::optional<PersonId> person;
        if (json::value const& p = transfer_member(record, K().PersonId); !p.is_null())
            if (auto const it = persons.find(p); it != persons.end()) person = it->second;
        json::value const& left = transfer_member(record, K().ImageLeftEye);
        json::value const& right = transfer_member(record, K().ImageRightEye);
        bool const both_eyes = !left.is_null() && !right.is_null();
        if (!person && !both_eyes) continue;
        if (person) f.personid.set(*person);
        f.imageid.set(image);

        if (json::value const& tag = transfer_member(record, K().ImageTag); !tag.is_null()) {
            json::array const& a = point_of(tag, "tag_arr.size() == 2");
            CvPoint const p = point_to_original(
                cvPoint(static_cast<int>(a[0].get<long long>()), static_cast<int>(a[1].get<long long>())), size,
                edits);
            f.tag_x.set(p.x);
            f.tag_y.set(p.y);
        }

        if (both_eyes) {
            json::array const& l = point_of(left, "left_arr.size() == 2");
            json::array const& rt = point_of(right, "right_arr.size() == 2");
            CvPoint2D32f const le = point2d_to_original(cvPoint2D32f(read_float(l[0]), read_float(l[1])),
                                                               size, edits);
            CvPoint2D32f const re = point2d_to_original(
                cvPoint2D32f(read_float(rt[0]), read_float(rt[1])), size, edits);
            f.left_eye_x.set(le.x);
            f.left_eye_y.set(le.y);
            f.right_eye_x.set(re.x);
            f.right_eye_y.set(re.y);
        } else {
            json::value const& bl_v = transfer_member(record, K().ImageBottomLeft);
            json::value const& br_v = transfer_member(record, K().ImageBottomRight);
            json::value const& tl_v = transfer_member(record, K().ImageTopLeft);
            json::value const& tr_v = transfer_member(record, K().ImageTopRight);
            if (!bl_v.is_null() && !br_v.is_null() && !tl_v.is_null() && !tr_v.is_null()) {
                json::array const& bl = point_of(bl_v, "bl.size() == 2");
                json::array const& br = point_of(br_v, "br.size() == 2");
                json::array const& tl = point_of(tl_v, "tl.size() == 2");
                json::array const& tr = point_of(tr_v, "tr.size() == 2");
                CvPoint2D32f const TL = cvPoint2D32f(read_float(tl[0]), read_float(tl[1]));
                CvPoint2D32f const TR = cvPoint2D32f(read_float(tr[0]), read_float(tr[1]));
                CvPoint2D32f const BL = cvPoint2D32f(read_float(bl[0]), read_float(bl[1]));
                CvPoint2D32f const BR = cvPoint2D32f(read_float(br[0]), read_float(br[1]));

                double const cy = (((static_cast<double>(TL.y) + TR.y) + BL.y) + BR.y) * 0.25;
                double const cx = (((static_cast<double>(TL.x) + TR.x) + BL.x) + BR.x) * 0.25;
                CvPoint2D32f const centre = point2d_to_original(
                    cvPoint2D32f(static_cast<float>(cx), static_cast<float>(cy)), size, edits);
                f.bbox_x.set(static_cast<int>(std::nearbyint(centre.x)));
                f.bbox_y.set(static_cast<int>(std::nearbyint(centre.y)));

                float const Tx = TR.x - TL.x, Ty = TR.y - TL.y;
                float const Bx = BR.x - BL.x, By = BR.y - BL.y;
                float const Lx = BL.x - TL.x, Ly = BL.y - TL.y;
                float const Rx = BR.x - TR.x, Ry = BR.y - TR.y;
                float const top = std::sqrt(Tx * Tx + Ty * Ty), bottom = std::sqrt(Bx * Bx + By * By);
                float const left_edge = std::sqrt(Lx * Lx + Ly * Ly), right_edge = std::sqrt(Rx * Rx + Ry * Ry);
                f.bbox_w.set(static_cast<int>((top + bottom) * 0.5f));
                f.bbox_h.set(static_cast<int>((left_edge + right_edge) * 0.5f));

                float const aT = normalized_angle(edge_degrees(Ty, Tx));
                float const aB = normalized_angle(edge_degrees(By, Bx));
                float const aL = normalized_angle(edge_degrees(Ly, Lx) - 90.0f);
                float const aR = normalized_angle(edge_degrees(Ry, Rx) - 90.0f);
                APPLOG(log_level::info) << aT << " " << aB << " " << aL << " " << aR;
                float const mean =
                    (aT + near_reference(aB, aT) + near_reference(aL, aT) + near_reference(aR, aT)) * 0.25f;
                f.bbox_rotate.set(mean - total_rotation(size, edits));
            }
        }
        f.insert(&f.faceid);
    }
}

// ----- transfer rows ---------------------------------------------------------------------------------

// One insert of the rows of a group of photos, each selected from "main.images".
void insert_transfer_rows(dba::db_sqlite const& db, TransferId const& transfer,
                          boost::optional<std::string> const& account, std::optional<AlbumId> const& album,
                          std::set<ImageId> const& images, Transfers::transfer_state state) {
    if (images.empty()) return;
    Images from(db);
    Transfers w(db);
    w.transferid.set(transfer);
    if (album)
        w.transfer_albumid.set(*album);
    else
        w.transfer_albumid.set_null();
    w.transfer_imageid.value().set_expression(from.imageid);
    if (account)
        w.transfer_peerid.set(*account);
    else
        w.transfer_peerid.set_null();
    w.transfer_state_.set(state);
    unsigned const inserted = w.insertWhere(from.imageid.in(images));
    if (inserted != images.size()) APPLOG_ASSERT(!"insert failure");
}

// The statuses of a start: one object, updated before each report so that later ones keep the keys
// set earlier, each report followed by the caller's wait.
class start_status {
  public:
    explicit start_status(long long delay_seconds) : delay_(delay_seconds) {
        status_[json::string("action")] = json::value(json::string("TransferStart"));
        status_[json::string("total")] = json::value(4LL);
    }
    void report(long long complete, ProgressSteps::step_type const& step, long long localization) {
        status_[json::string("complete")] = json::value(complete);
        status_[json::string("step")] = json::value(step);
        status_[json::string("localizationId")] = json::value(localization);
        comm::state::send_call_status(json::value(status_));
        // An interruption point: "bgEnd" of a background start ends it here, and the open transaction
        // rolls back.
        if (delay_ > 0) boost::this_thread::sleep(boost::posix_time::seconds(delay_));
    }
    void set(char const* key, json::value v) { status_[json::string(key)] = std::move(v); }

  private:
    long long const delay_;
    json::object status_;
};

std::set<json::value> transfer_id_set(json::object const& args, char const* key) {
    std::set<json::value> out;
    json::value const& v = arg(args, key);
    if (v.is_null()) return out;
    for (json::value const& id : v.get<json::array>())
        out.insert(id);
    return out;
}

json::array as_array(std::set<json::value> const& s) {
    return json::array(s.begin(), s.end());
}

json::object query_of(char const* condition, std::set<json::value> const& ids) {
    json::object c;
    c[json::string(condition)] = json::value(as_array(ids));
    json::object q;
    q[json::string("Query")] = json::value(json::array{json::value(std::move(c))});
    return q;
}

json::value call_of(char const* method, json::object args) {
    json::object call;
    call[json::string("method")] = json::value(json::string(method));
    call[json::string("args")] = json::value(std::move(args));
    return json::value(std::move(call));
}

std::string path_text(std::vector<std::string> const& path) {
    std::string out;
    for (std::string const& name : path) {
        if (!out.empty()) out += "/";
        out += name;
    }
    return out;
}

struct local_image {
    ImageId id;
    bool present = false;
    long long width = 0;
    long long height = 0;
    long long file_size = 0;
};

struct peer_album {
    std::set<json::value> images;
    std::vector<std::string> path;
};

} // namespace

// ----- "transferStart" -------------------------------------------------------------------------------

json::value UI::transferStart(json::object const& args) {
    // Arguments first, so that a bad value fails before the first status.
    long long const conflicts = arg(args, "ConflictPolicy").get_safe<long long>(0);
    long long delay = 0;
    if (json::value const& d = arg(args, "delay"); !d.is_null()) {
        delay = d.get<long long>();
        if (delay < 0) delay = 0;
        if (delay > max_start_delay_seconds) throw std::invalid_argument("invalid delay");
    }
    std::set<json::value> const image_ids = transfer_id_set(args, "PeerImageIds");
    std::set<json::value> const album_ids = transfer_id_set(args, "PeerAlbumIds");
    std::set<json::value> const branch_ids = transfer_id_set(args, "PeerBranchIds");

    json::value const& library_id = arg(args, "LibraryId");
    json::array const& library = library_id.get<json::array>();
    if (library.size() != 2) throw std::invalid_argument("invalid library id");
    std::string const engine = library[0].get<json::string>().str();
    boost::optional<std::string> account;
    {
        auto const user = Data::UserDB::get();
        dba::db_sqlite const udb(*user);
        Data::User::PeersLibrariesWithPeers v(udb);
        unsigned const rows =
            dba::query(dba::select(v.account_id),
                       v.lib_handle == library[1] && v.Data::User::PeersLibrariesWithPeerId::engineid == engine);
        if (rows == 0) throw comm::handle_error("library not found");
        v.set_row(0);
        if (!v.account_id.is_null()) account = v.account_id.get();
    }

    start_status status(delay);
    status.report(0, ProgressSteps::FetchingPhotos, 130);

    bool const albums_wanted =
        !arg(args, "Name").is_null() || !arg(args, "ParentId").is_null() || !arg(args, "Type").is_null();
    json::array queries;
    auto const add_queries = [&](char const* condition, std::set<json::value> const& ids, bool membership) {
        if (ids.empty()) return;
        json::object q = query_of(condition, ids);
        if (membership) q[json::string("albumMembership")] = json::value(albums_wanted ? 1LL : 0LL);
        queries.push_back(call_of("photos", q));
        q[json::string("IncludeUnknown")] = json::value(true);
        queries.push_back(call_of("faces", std::move(q)));
    };
    add_queries("imageids", image_ids, false);
    add_queries("albumids", album_ids, true);
    add_queries("branchids", branch_ids, true);
    json::object multi;
    multi[json::string("LibraryId")] = library_id;
    multi[json::string("queries")] = json::value(std::move(queries));
    json::array const results = peer_call("multiQuery", multi).get<json::array>();
    if (results.empty()) return json::value();
    if (results.size() & 1)
        applog::assertion_failed("(photos_array.size()&1) == 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    json::array photos, face_records;
    for (std::size_t i = 0; i < results.size(); ++i) {
        json::array const& part = results[i].get<json::array>();
        json::array& to = (i & 1) ? face_records : photos;
        to.insert(to.end(), part.begin(), part.end());
    }

    status.report(1, ProgressSteps::FetchingPeople, 131);

    std::map<json::value, std::map<json::value, json::object>> face_index;
    std::set<json::value> wanted_persons;
    for (json::value const& f : face_records) {
        json::object const& record = f.get<json::object>();
        json::value const& image = transfer_member(record, K().ImageId);
        json::value const& face = transfer_member(record, K().FaceId);
        if (image.is_null() || face.is_null()) continue;
        face_index[image][face] = record;
        if (json::value const& p = transfer_member(record, K().PersonId); !p.is_null()) wanted_persons.insert(p);
    }
    json::object people_args;
    people_args[json::string("LibraryId")] = library_id;
    people_args[json::string("PersonIds")] = json::value(as_array(wanted_persons));
    json::array const people = peer_call("people", people_args).get<json::array>();

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::undo_state::record r(undo_store());
    TransferId const transfer = Transfers(db).next_transfer_id();
    json::object reply;
    reply[json::string("TransferId")] = TransferId::to_json(transfer);
    status.set("TransferId", TransferId::to_json(transfer));
    status.report(2, ProgressSteps::CreatingRecords, 132);
    APPLOG(log_level::info) << "transferStart: TransferId " << transfer.value();

    // The target album: one that "newAlbum" makes or finds, or "ParentId" itself.
    std::optional<AlbumId> target;
    if (!arg(args, "Name").is_null()) {
        json::value const made = newAlbum(args);
        bool created = false;
        if (made.is_type<json::object>()) {
            json::object const& o = made.get<json::object>();
            target = AlbumId(transfer_member(o, K().AlbumId));
            created = transfer_member(o, K().Created).get_safe<bool>(false);
        } else {
            target = AlbumId(made);
            created = true;
        }
        if (created) Albums(db).record_delete_row(r, *target);
    } else if (auto const parent = AlbumId::optional(arg(args, "ParentId"))) {
        target = *parent;
    }

    AlbumsTypes::const_iterator type = AlbumsTypes::end();
    if (target) {
        Albums a(db);
        if (dba::query(dba::select(a.album_type), a.albumid == *target) != 1)
            throw comm::not_found_error("album not found");
        a.set_row(0);
        type = AlbumsTypes::find(a.album_type.get());
        if (type == AlbumsTypes::end()) {
            APPLOG(log_level::error) << "library db corruption (invalid album type)";
            throw std::runtime_error("album has invalid type");
        }
    } else if (json::value const& name = arg(args, "Type"); !name.is_null()) {
        type = AlbumsTypes::find(name.get<json::string>().str());
        if (type == AlbumsTypes::end()) throw comm::not_found_error("type not found");
    }

    // The photos the library holds already, by file hash.
    std::map<std::string, local_image> local;
    {
        std::set<std::string> hashes;
        for (json::value const& p : photos)
            hashes.insert(file_hash_of(p.get<json::object>()));
        if (!hashes.empty()) {
            Images q(db);
            unsigned const rows = dba::query(dba::select(q.imageid, q.present, q.image_width, q.image_height,
                                                         q.file_size, q.file_hash),
                                             q.file_hash.in(hashes));
            for (q.set_row(0); q.current_row() < rows; ++q)
                local[q.file_hash.get()] = {q.imageid.get(), q.present.get(), q.image_width.get(),
                                            q.image_height.get(), static_cast<long long>(q.file_size.get())};
        }
    }

    std::set<json::value> to_fetch;
    for (json::value const& p : photos) {
        json::object const& record = p.get<json::object>();
        if (!local.count(file_hash_of(record))) to_fetch.insert(transfer_member(record, K().ImageId));
    }
    APPLOG(log_level::info) << "transferStart: " << to_fetch.size() << " images to transfer";
    std::set<json::value> persons_to_create;
    for (json::value const& image : to_fetch) {
        auto const it = face_index.find(image);
        if (it == face_index.end()) continue;
        for (auto const& [face, record] : it->second) {
            (void)face;
            if (json::value const& p = transfer_member(record, K().PersonId); !p.is_null()) persons_to_create.insert(p);
        }
    }
    APPLOG(log_level::info) << "transferStart: " << persons_to_create.size() << " person records to create";
    peer_person_map const persons = map_peer_persons(people, persons_to_create, t, r);

    boost::posix_time::ptime const start_time = boost::posix_time::microsec_clock::universal_time();
    APPLOG(log_level::info) << "transferStart: creating image records";
    std::map<json::value, ImageId> image_map;
    std::set<ImageId> present;
    std::map<json::value, peer_album> album_map;
    static std::map<json::value, json::object> const no_faces;
    // One table object for every new image and one for every face; the persons given faces have their
    // groups queued once, after the last face, instead of one query per face.
    Images w(db);
    Faces faces_table(db);
    std::set<PersonId> persons_given_faces;
    faces_table.collect_persons_for_groups(&persons_given_faces);
    struct stop_collecting {
        Faces& f;
        ~stop_collecting() { f.collect_persons_for_groups(nullptr); }
    } const stop{faces_table};
    for (json::value const& p : photos) {
        json::object const& record = p.get<json::object>();
        json::value const& peer_image = transfer_member(record, K().ImageId);
        if (json::value const& album = transfer_member(record, K().AlbumId); !album.is_null()) {
            peer_album& entry = album_map[album];
            entry.images.insert(peer_image);
            if (json::value const& path = transfer_member(record, K().AlbumPath); !path.is_null()) {
                entry.path.clear();
                for (json::value const& name : path.get<json::array>())
                    entry.path.push_back(name.get<json::string>().str());
            }
        }
        if (image_map.count(peer_image)) continue;

        std::string const hash = file_hash_of(record);
        peer_size const size = stored_size_of(record);
        json::value const& file_size = transfer_member(record, K().FileSize);
        if (auto const it = local.find(hash); it != local.end()) {
            local_image const& l = it->second;
            if (json::value(l.file_size) != file_size || json::value(l.width) != size.width ||
                json::value(l.height) != size.height) {
                APPLOG(log_level::error) << "transferStart: image metadata mismatch: " << hash << "\n\tremove: "
                                         << size.width << "x" << size.height << " " << file_size
                                         << "\n\tlocal: " << l.width << "x" << l.height << " " << l.file_size;
                throw std::runtime_error("image from peer does not match local record");
            }
            image_map.emplace(peer_image, l.id);
            if (l.present) present.insert(l.id);
            continue;
        }

        auto const faces = face_index.find(peer_image);
        json::array const edits = edits_of(record);
        w.file_size.set(static_cast<unsigned long>(file_size.get<long long>()));
        w.file_hash.set(hash);
        w.image_width.set(static_cast<int>(size.width.get<long long>()));
        w.image_height.set(static_cast<int>(size.height.get<long long>()));
        w.image_date.set(get_ptime(transfer_member(record, K().ImageDate)));
        w.image_date_precision.set(static_cast<unsigned>(transfer_member(record, K().DatePrecision).get<long long>()));
        if (auto const orig = get_optional_ptime(transfer_member(record, K().OriginalImageDate)))
            w.image_date_orig.set(*orig);
        else
            w.image_date_orig.set_null();
        if (json::value const& caption = transfer_member(record, K().Caption); !caption.is_null())
            w.caption.set(caption.get<json::string>().str());
        if (!transfer_member(record, K().Manipulations).is_null()) w.manipulations.set(edits);
        w.serial_number.set(static_cast<unsigned>(transfer_member(record, K().SN).get<long long>()));
        w.add_date.set(start_time);
        if (faces != face_index.end() && !faces->second.empty()) w.processed.set(Images::pending);
        w.insert(&w.imageid);
        ImageId const id = w.imageid.get();
        image_map.emplace(peer_image, id);
        store_peer_faces(faces_table, id,
                         cvSize(static_cast<int>(size.width.get<long long>()),
                                static_cast<int>(size.height.get<long long>())),
                         edits, faces == face_index.end() ? no_faces : faces->second, persons);
    }

    faces_table.collect_persons_for_groups(nullptr);
    if (!persons_given_faces.empty()) Data::Lib::Groups(db).schedule_groups_of_persons(persons_given_faces);

    if (!present.empty()) {
        Images u(db);
        u.add_date.set(start_time);
        u.updateWhere(u.imageid.in(present));
    }

    if (type != AlbumsTypes::end()) {
        APPLOG(log_level::info) << "transferStart: create and populate albums";
        AlbumCreator creator(t, *type, target);
        unsigned long long not_copied = 0;
        APPLOG(log_level::debug) << "album_image_map: " << album_map.size();
        for (auto const& [album, entry] : album_map) {
            (void)album;
            std::set<ImageId> images;
            for (json::value const& peer_image : entry.images)
                images.insert(image_map.at(peer_image));
            APPLOG(log_level::debug) << "transferStart: add_images(" << images.size() << ","
                                     << path_text(entry.path) << ")";
            not_copied += creator.add_images(images, entry.path).size();
        }
        if (!image_ids.empty()) {
            std::set<ImageId> images;
            for (json::value const& peer_image : image_ids)
                if (auto const it = image_map.find(peer_image); it != image_map.end()) images.insert(it->second);
            APPLOG(log_level::debug) << "transferStart: add_images(" << images.size() << ")";
            not_copied += creator.add_images(images, {}).size();
        }
        reply[json::string("ImagesNotCopied")] = json::value(static_cast<long long>(not_copied));
        creator.create_albums(r, static_cast<int>(conflicts));

        APPLOG(log_level::info) << "transferStart: create transfer records";
        std::multimap<ImageId, std::optional<AlbumId>> placed;
        creator.image_albums(placed);
        std::map<std::optional<AlbumId>, std::pair<std::set<ImageId>, std::set<ImageId>>> groups;
        for (auto const& [image, album] : placed) {
            auto& group = groups[album];
            (present.count(image) ? group.first : group.second).insert(image);
        }
        for (auto const& [album, group] : groups)
            insert_transfer_rows(db, transfer, account, album, group.first, Transfers::done);
        for (auto const& [album, group] : groups)
            insert_transfer_rows(db, transfer, account, album, group.second, Transfers::waiting);
    } else {
        APPLOG(log_level::info) << "transferStart: create transfer records";
        std::set<ImageId> here, missing;
        for (auto const& [peer_image, id] : image_map) {
            (void)peer_image;
            (present.count(id) ? here : missing).insert(id);
        }
        insert_transfer_rows(db, transfer, account, std::nullopt, here, Transfers::done);
        insert_transfer_rows(db, transfer, account, std::nullopt, missing, Transfers::waiting);
    }

    Transfers(db).record_delete(r, transfer);
    status.report(3, ProgressSteps::Commit, 133);
    t.commit();
    status.report(4, ProgressSteps::TransferComplete, 134);
    reply[json::string("undo")] = r.to_json();
    return json::value(std::move(reply));
}

// ----- the transfer list ----------------------------------------------------------------------------

namespace {

// The rows of "main.transfers" that one record id selects: [transfer], [transfer, album or null],
// [transfer, album or null, image].
dba::sql_boolean record_selection(Transfers const& tr, json::value const& record_id) {
    json::array const& values = record_id.get<json::array>();
    if (values.empty() || values.size() > 3) throw std::invalid_argument("invalid RecordId");
    dba::sql_boolean selection = tr.transferid == TransferId(values[0]);
    if (values.size() >= 2)
        selection = selection && (values[1].is_null() ? tr.transfer_albumid.isNull()
                                                      : tr.transfer_albumid == AlbumId(values[1]));
    if (values.size() == 3) selection = selection && tr.transfer_imageid == ImageId(values[2]);
    return selection;
}

json::value const& entry_key(json::object const& o, char const* key) {
    return arg(o, key);
}

// The order of "transferAll": by "PeerId", "TransferId", "AlbumId", "ImageId", a missing key as null.
struct transfer_object_compare {
    bool operator()(json::value const& a, json::value const& b) const {
        json::object const& x = a.get<json::object>();
        json::object const& y = b.get<json::object>();
        for (char const* key : {"PeerId", "TransferId", "AlbumId", "ImageId"}) {
            json::value const& u = entry_key(x, key);
            json::value const& v = entry_key(y, key);
            if (u < v) return true;
            if (v < u) return false;
        }
        return false;
    }
};

} // namespace

json::value UI::transferGet(json::object const&) {
    ActiveQuery::hint_max_delay(1);
    auto const user = Data::UserDB::get();
    dba::db_sqlite const udb(*user);
    dba::shared_transaction ut(udb);
    Data::User::Peers peers(udb);
    std::map<std::string, Data::User::PeerId> const peer_of = dba::query_map(peers.account_id, peers.peerid);

    dba::db_sqlite const db = library_db();
    dba::shared_transaction lt(db);
    Data::Lib::TransfersCurrent current(db);
    std::map<ImageId, unsigned long> const progress = dba::query_map(current.imageid, current.transfer_bytes);

    Data::Lib::TransfersImages ti(db);
    unsigned const rows = dba::query(dba::select(ti.transferid, ti.transfer_albumid, ti.transfer_imageid,
                                                 ti.transfer_peerid, ti.transfer_state_, ti.file_size,
                                                 ti.serial_number),
                                     ti.transfer_peerid.isNotNull(),
                                     dba::order_list{ti.transferid, ti.transfer_albumid, ti.transfer_imageid});
    // The json forms that many rows share are made once: a peer's id, the current transfer's id.
    std::map<std::string, json::value> peer_json;
    for (auto const& [account, peer] : peer_of)
        peer_json.emplace(account, Data::User::PeerId::to_json(peer));
    std::optional<TransferId> last_transfer;
    json::value transfer_json;
    record_keys const& k = K();
    json::array reply;
    reply.reserve(rows);
    // Each row's object is made with room for its members, which go in in key order: each one is then
    // appended, and the object is one allocation.
    json::key_ordering const order;
    // Rows come by transfer, whose rows mostly share one account: its lookup is kept.
    std::optional<std::string> last_account;
    json::value const* peer_value = nullptr;
    for (ti.set_row(0); ti.current_row() < rows; ++ti) {
        std::string const& account = ti.transfer_peerid.get();
        if (!last_account || *last_account != account) {
            auto const peer = peer_json.find(account);
            peer_value = peer == peer_json.end() ? nullptr : &peer->second;
            last_account = account;
        }
        if (!peer_value) continue;
        TransferId const transfer = ti.transferid.get();
        if (!last_transfer || *last_transfer != transfer) {
            last_transfer = transfer;
            transfer_json = TransferId::to_json(transfer);
        }
        ImageId const image = ti.transfer_imageid.get();
        long long const state = static_cast<long long>(ti.transfer_state_.get());
        std::optional<long long> downloaded;
        if (state == Transfers::waiting || state == Transfers::held_1) {
            if (auto const it = progress.find(image); it != progress.end())
                downloaded = static_cast<long long>(it->second);
        }
        json::object o = json::object::with_capacity(order, downloaded ? 8 : 7);
        o.emplace(k.AlbumId, ti.transfer_albumid.is_null() ? json::value() : encode_id(ti.transfer_albumid.get()));
        if (downloaded) o.emplace(k.Downloaded, json::value(*downloaded));
        o.emplace(k.FileSize,
                  ti.file_size.is_null() ? json::value() : json::value(static_cast<long long>(ti.file_size.get())));
        o.emplace(k.ImageId, encode_id(image));
        o.emplace(k.PeerId, *peer_value);
        o.emplace(k.SN, ti.serial_number.is_null() ? json::value()
                                                    : json::value(static_cast<long long>(ti.serial_number.get())));
        o.emplace(k.State, json::value(state));
        o.emplace(k.TransferId, transfer_json);
        reply.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(reply));
}

json::value UI::transferAll(json::object const& args) {
    json::object filter;
    filter[json::string("method")] = json::value(json::string("transfer.start"));
    json::value const calls = background.bgGet(filter);
    json::value const entries = transferGet(args);

    std::set<TransferId> covered;
    std::set<json::value, transfer_object_compare> result;
    for (json::value const& c : calls.get<json::array>()) {
        json::object const& call = c.get<json::object>();
        json::value const& data = entry_key(call, "data");
        json::value t;
        if (data.is_type<json::object>()) t = entry_key(data.get<json::object>(), "TransferId");
        if (!t.is_null()) covered.insert(TransferId(t));
        json::value const& extra = entry_key(call, "extra");
        json::object e = extra.is_type<json::object>() ? extra.get<json::object>() : json::object();
        e[json::string("CallId")] = entry_key(call, "id");
        e[json::string("TransferId")] = t;
        result.insert(json::value(std::move(e)));
    }
    for (json::value const& entry : entries.get<json::array>()) {
        TransferId const t(entry_key(entry.get<json::object>(), "TransferId"));
        if (!covered.count(t)) result.insert(entry);
    }
    return json::value(json::array(result.begin(), result.end()));
}

json::value UI::transferChangeState(json::object const& args) {
    json::array const& records = arg(args, "RecordIds").get<json::array>();
    long long const state = arg(args, "State").get<long long>();
    if (state < Transfers::waiting || state > Transfers::held_2) throw std::invalid_argument("invalid state argument");
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Transfers tr(db);
    for (json::value const& record : records) {
        dba::sql_boolean const selection = record_selection(tr, record);
        tr.transfer_state_.set(static_cast<Transfers::transfer_state>(state));
        tr.updateWhere(selection && tr.transfer_state_ < Transfers::done);
    }
    t.commit();
    return json::value();
}

json::value UI::transferRemove(json::object const& args) {
    json::array const& records = arg(args, "RecordIds").get<json::array>();
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Transfers tr(db);
    for (json::value const& record : records)
        tr.deleteWhere(record_selection(tr, record));
    t.commit();
    return json::value();
}

} // namespace Logic
