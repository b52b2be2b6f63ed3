// Interface methods on peers: their shared libraries and the calls forwarded to them, the peer users and
// groups, and photos sent to peers by photo mail.

#include "Logic/UI.hpp"

#include "Args.hpp"
#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/SearchPhotos.hpp"
#include "comm/exception.hpp"
#include "comm/ssl.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/amf3.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Logic {

// ---- Peers' libraries: the list, and calls forwarded to the engine that serves one ----

// ---- Peer users and peer groups ----

// ---- Photos sent to peers by photo mail ----

namespace {

json::string pp_key(char const* k) {
    return json::string(k);
}

std::size_t constexpr pp_block_size = 16384;

json::value pp_nullable_text(dba::column<std::string> const& c) {
    return c.is_null() ? json::value() : json::value(c.get());
}

// The "PushPhotos" statuses of one call; "complete" only grows.
class pp_progress {
  public:
    explicit pp_progress(long long total) {
        status_[pp_key("action")] = json::value("PushPhotos");
        status_[pp_key("total")] = json::value(total);
    }
    void step(char const* text, long long localization) {
        status_[pp_key("step")] = json::value(text);
        status_[pp_key("localizationId")] = json::value(localization);
    }
    void report(long long complete) {
        status_[pp_key("complete")] = json::value(complete);
        last_ = complete;
        comm::state::send_call_status(json::value(status_));
    }
    void advance(long long complete) {
        if (complete > last_) report(complete);
    }

  private:
    json::object status_;
    long long last_ = -1;
};

struct pp_photo {
    Data::Lib::ImageId id;
    unsigned long size = 0;
    std::string hash;
    json::object meta;
};

// A face's position as the receiver reads it: both eyes, else the box, else the tag point.
void pp_face_position(Data::Lib::Faces const& f, json::object& o) {
    auto const pair_real = [](float x, float y) {
        json::array a;
        a.push_back(json::value(static_cast<double>(x)));
        a.push_back(json::value(static_cast<double>(y)));
        return json::value(std::move(a));
    };
    auto const pair_int = [](int x, int y) {
        json::array a;
        a.push_back(json::value(static_cast<long long>(x)));
        a.push_back(json::value(static_cast<long long>(y)));
        return json::value(std::move(a));
    };
    if (!f.left_eye_x.is_null() && !f.left_eye_y.is_null() && !f.right_eye_x.is_null() &&
        !f.right_eye_y.is_null()) {
        o[pp_key("eye_left")] = pair_real(f.left_eye_x.get(), f.left_eye_y.get());
        o[pp_key("eye_right")] = pair_real(f.right_eye_x.get(), f.right_eye_y.get());
    } else if (!f.bbox_x.is_null() && !f.bbox_y.is_null() && !f.bbox_w.is_null() && !f.bbox_h.is_null()) {
        o[pp_key("point")] = pair_int(f.bbox_x.get(), f.bbox_y.get());
        o[pp_key("size")] = pair_int(f.bbox_w.get(), f.bbox_h.get());
        o[pp_key("angle")] =
            json::value(f.bbox_rotate.is_null() ? 0.0 : static_cast<double>(f.bbox_rotate.get()));
    } else if (!f.tag_x.is_null() && !f.tag_y.is_null()) {
        o[pp_key("point")] = pair_int(f.tag_x.get(), f.tag_y.get());
    }
}

} // namespace

json::value UI::vellersPushPhotos(json::object const& args) {
    using arguments::arg;
    json::value const& subject_arg = arg(args, "Subject");
    std::string const subject = subject_arg.get_safe<json::string>(json::string()).str();
    std::set<Data::User::PeerId> const peer_ids = Data::User::PeerId::from_array(arg(args, "PeerIds"));
    std::set<Data::Lib::AlbumId> const album_ids = Data::Lib::AlbumId::from_array_safe(arg(args, "AlbumIds"));
    std::set<Data::Lib::ImageId> const image_ids = Data::Lib::ImageId::from_array_safe(arg(args, "ImageIds"));
    json::value const& query = arg(args, "Query");

    std::string from_email, from_account;
    std::map<std::string, std::string> recipients; // account hash -> link id
    stdx::binary meta_key;
    {
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        Data::User::Config config(*udb);
        json::value const email = config.getValue(Data::User::ConfigKeys::reg_user_email, json::value());
        json::value const account =
            config.getValue(Data::User::ConfigKeys::reg_user_account_id, json::value());
        from_email = email.get_safe<json::string>(json::string()).str();
        from_account = account.get_safe<json::string>(json::string()).str();
        if (from_email.empty()) throw std::runtime_error("from email address unknown");
        if (from_account.empty()) throw std::runtime_error("from account unknown");
        Data::User::Peers p(*udb);
        for (dba::query(dba::select(p.account_id, p.link_id),
                        p.peerid.in(peer_ids) && p.peer_state_ == Data::User::Peers::active);
             p.current_row() < p.rows(); ++p) {
            if (p.account_id.is_null() || p.link_id.is_null()) continue;
            recipients[p.hashAccountId()] = p.link_id.get();
        }
        if (recipients.size() < peer_ids.size()) throw comm::not_found_error("peer not found");
        if (recipients.empty()) return json::value();
        meta_key = comm::ssl::random_bytes(16);
    }

    std::vector<pp_photo> photos;
    unsigned long long total_bytes = 0;
    {
        dba::db_sqlite const db = library_db();
        dba::shared_transaction t(db);
        Data::Lib::Albums covers(db);
        std::set<Data::Lib::ImageId> cover_ids;
        if (!album_ids.empty())
            for (auto const& id : dba::query_set(covers.thumbid, covers.albumid.in(album_ids)))
                cover_ids.insert(id);

        Data::Lib::Images im(db);
        Data::Lib::Faces fa(db);
        dba::sql_boolean photo_side(false);
        dba::sql_boolean face_side(false);
        std::optional<SearchPhotos<Data::Lib::Images, Data::Lib::Images>> photo_search;
        std::optional<SearchPhotos<Data::Lib::Faces, Data::Lib::Faces>> face_search;
        if (!query.is_null()) {
            photo_search.emplace(query.get<json::array>(), im);
            face_search.emplace(query.get<json::array>(), fa);
            photo_side = photo_side || photo_search->condition;
            face_side = face_side || face_search->condition;
        }
        if (!image_ids.empty()) {
            photo_side = photo_side || im.imageid.in(image_ids);
            face_side = face_side || fa.imageid.in(image_ids);
        }
        if (!cover_ids.empty()) {
            photo_side = photo_side || im.imageid.in(cover_ids);
            face_side = face_side || fa.imageid.in(cover_ids);
        }

        // The people of the selected faces, as the receiver reads them.
        std::map<Data::Lib::PersonId, json::object> people;
        {
            std::set<Data::Lib::PersonId> const persons =
                dba::query_set(fa.personid, face_side && fa.personid.isNotNull());
            Data::Lib::Persons pe(db);
            for (dba::query(dba::select_set(pe), pe.personid.in(persons)); pe.current_row() < pe.rows();
                 ++pe) {
                json::object entry;
                json::array name;
                name.push_back(pp_nullable_text(pe.first_name));
                name.push_back(pp_nullable_text(pe.last_name));
                entry[pp_key("name")] = json::value(std::move(name));
                people[pe.personid.get()] = std::move(entry);
            }
            Data::Lib::ExternalPersons ex(db);
            for (dba::query(dba::select_set(ex), ex.personid.in(persons), dba::order(ex.externalid));
                 ex.current_row() < ex.rows(); ++ex) {
                json::object& entry = people[ex.personid.get()];
                json::value& ids = entry[pp_key("ids")];
                if (!ids.is_type<json::array>()) ids = json::value(json::array());
                json::array list = ids.get<json::array>();
                list.push_back(json::value(ex.externalid.get()));
                ids = json::value(std::move(list));
            }
        }
        std::map<Data::Lib::ImageId, json::array> faces_of;
        for (dba::query(dba::select_set(fa), face_side && fa.personid.isNotNull());
             fa.current_row() < fa.rows(); ++fa) {
            json::object face = people[fa.personid.get()];
            pp_face_position(fa, face);
            faces_of[fa.imageid.get()].push_back(json::value(std::move(face)));
        }

        for (dba::query(dba::select_set(im), photo_side && im.present); im.current_row() < im.rows(); ++im) {
            pp_photo p;
            p.id = im.imageid.get();
            p.size = im.file_size.get();
            p.hash = im.file_hash.get();
            json::object& m = p.meta;
            m[pp_key("hash")] = json::value(p.hash);
            m[pp_key("size")] = json::value(static_cast<long long>(p.size));
            m[pp_key("date")] =
                json::value(boost::posix_time::to_iso_string(im.image_date.get()).substr(0, 15));
            m[pp_key("date_precision")] = json::value(static_cast<long long>(im.image_date_precision.get()));
            m[pp_key("caption")] = im.caption.is_null() ? json::value() : json::value(im.caption.get());
            if (!im.manipulations.is_null()) m[pp_key("manipulations")] = json::value(im.manipulations.get());
            auto const faces = faces_of.find(p.id);
            if (faces != faces_of.end()) m[pp_key("faces")] = json::value(faces->second);
            total_bytes += p.size;
            photos.push_back(std::move(p));
        }
        if (photos.empty()) throw comm::not_found_error("images not found");
    }

    long long const blocks = static_cast<long long>((total_bytes + pp_block_size - 1) / pp_block_size);
    long long const total = blocks + static_cast<long long>(recipients.size()) + 1;
    pp_progress progress(total);
    progress.step("connecting to server", 120);
    progress.report(0);
    PeerMonitor::peer_link const service = PeerMonitor::get_peer_link(Identity::photo_mail_engine_id, true);
    if (!service) throw comm::connection_failure("failed to connect to server");
    progress.step("sending photos", 121);
    progress.report(1);

    long long done = 0;
    // With nothing to count (photos of zero bytes) there is no photo progress to report.
    auto const photo_progress = [&] {
        if (total_bytes == 0) return;
        progress.advance((done - 1) * blocks / static_cast<long long>(total_bytes) + 1);
    };
    json::array entries;
    for (auto const& photo : photos) {
        json::object encrypted;
        {
            dba::db_sqlite const db = library_db();
            dba::shared_transaction t(db);
            Data::Lib::Images row(db);
            dba::query(dba::select_set(row), row.imageid == photo.id);
            if (row.rows() == 0) throw std::runtime_error("image file not available");
            encrypted = row.encrypt_image_whole();
        }
        stdx::binary const cipher = encrypted[pp_key("ciphertext")].get<json::binary>();
        json::object send;
        send[pp_key("hash")] = encrypted[pp_key("cipherhash")];
        send[pp_key("size")] = json::value(static_cast<long long>(cipher.size()));
        json::value const handle = service.call_sync("fileSend", send);

        stdx::binary const amf = json::encode_amf3(json::value(photo.meta));
        json::object entry;
        entry[pp_key("hash")] = encrypted[pp_key("cipherhash")];
        entry[pp_key("size")] = json::value(static_cast<long long>(cipher.size()));
        entry[pp_key("meta")] = json::value(comm::ssl::encrypt_fragment(amf.data(), amf.size(), meta_key));
        entries.push_back(json::value(std::move(entry)));

        if (handle.is_null()) {
            done += static_cast<long long>(photo.size);
            photo_progress();
            continue;
        }
        done -= static_cast<long long>(cipher.size()) - static_cast<long long>(photo.size);
        for (std::size_t offset = 0; offset < cipher.size(); offset += pp_block_size) {
            std::size_t const n = std::min(pp_block_size, cipher.size() - offset);
            json::object block;
            block[pp_key("handle")] = handle;
            block[pp_key("data")] = json::value(stdx::binary(cipher, offset, n));
            block[pp_key("final")] = json::value(offset + pp_block_size >= cipher.size());
            service.call_sync("fileSendBlock", block);
            done += static_cast<long long>(n);
            photo_progress();
        }
    }

    json::object message;
    message[pp_key("from")] = json::value(from_email);
    message[pp_key("from_account")] = json::value(from_account);
    message[pp_key("subject")] = json::value(subject);
    message[pp_key("files")] = json::value(std::move(entries));
    progress.step("sending message", 122);
    long long i = 0;
    for (auto const& [hash, link] : recipients) {
        progress.report(blocks + 1 + i++);
        stdx::binary const link_key = comm::ssl::md5_to_bin(link);
        message[pp_key("meta_link")] =
            json::value(comm::ssl::encrypt_fragment(meta_key.data(), meta_key.size(), link_key));
        json::array to;
        to.push_back(json::value(hash));
        message[pp_key("to")] = json::value(std::move(to));
        service.call_sync("emailSend", message);
    }
    progress.step("complete", 123);
    progress.report(total);
    return json::value();
}

} // namespace Logic
