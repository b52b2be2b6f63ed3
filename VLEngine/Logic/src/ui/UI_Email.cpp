// Interface methods on e-mail and photo mail: the e-mail settings and photos prepared for e-mail, and the
// photo mail received, its listing and its acceptance into the library.

#include "Logic/UI.hpp"

#include "Args.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_QuiverlyEmails.hpp"
#include "Data/Lib_QuiverlyEmailsFiles.hpp"
#include "Data/Lib_QuiverlyEmailsFilesWithFiles.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/Lib_QuiverlyThumbnails.hpp"
#include "Data/VariablePrecisionDate.hpp"
#include "Logic/Library.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "icache/tiger.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <opencv2/core/types_c.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Logic {

// ---- E-mail settings and photos prepared for e-mail ----

} // namespace Logic

#include "../EmailConfig.hpp"
#include "Args.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "comm/exception.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace Logic {

namespace {

// Guards the hook declared below it. The setter assigns the hook and emailSendPhotos copies it,
// both under this lock, so calls on different threads cannot meet a half-assigned function object.
std::mutex prepared_mail_mutex;
UI::prepared_mail_hook prepared_mail_hook_value;

} // namespace

// Replaces whatever hook was set before. An empty hook is accepted and means no hand-over, because
// emailSendPhotos tests its copy before calling it.
void UI::set_prepared_mail_hook(prepared_mail_hook hook) {
    std::lock_guard<std::mutex> lock(prepared_mail_mutex);
    prepared_mail_hook_value = std::move(hook);
}

json::value UI::emailSetConfig(json::object const& args) {
    email_config::set(args);
    return json::value();
}

json::value UI::emailGetConfig(json::object const&) {
    return json::value(email_config::get());
}

json::value UI::emailGetSent(json::object const&) {
    return json::value(email_config::sent());
}

// Builds one mail object from the recipients, the optional message and the photos as JPEG data, in
// the order of ImageIDs. All photos are loaded before the hook is fetched, so an unknown or
// unreadable photo ends the call without the hook seeing a partly filled mail.
json::value UI::emailSendPhotos(json::object const& args) {
    using arguments::arg;
    dba::db_sqlite const db = library_db();
    json::object mail;
    mail[json::string("Recipients")] = arg(args, "Recipients");
    if (json::value const& message = arg(args, "Message"); !message.is_null())
        mail[json::string("Message")] = message;
    std::vector<Data::Lib::ImageId> ids;
    for (json::value const& id : arg(args, "ImageIDs").get<json::array>())
        ids.emplace_back(id);

    // These limits reach scale_image only when more than one id was given; a single photo is
    // attached at its full size. The ids are kept in a vector, so the same photo named twice
    // counts as two and is scaled.
    json::object several;
    several[json::string("MaxWidth")] = json::value(640LL);
    several[json::string("MaxHeight")] = json::value(640LL);
    json::array attachments;
    for (Data::Lib::ImageId const& id : ids) {
        unsigned long size = 0;
        std::string hash;
        {
            // The shared transaction covers just this lookup. Size and hash are copied out of the
            // row, so decoding and JPEG encoding run after it has ended.
            dba::shared_transaction t(db);
            Data::Lib::Images images(db);
            if (dba::query(dba::select(images.file_size, images.file_hash), images.imageid == id) != 1)
                throw comm::not_found_error("image not found");
            size = images.file_size.get();
            hash = images.file_hash.get();
        }
        // The attachment shows the photo as its file holds it, without the stored edits.
        Image picture = Data::Lib::ImagesFiles(db).load_image(id, size, hash);
        // A load that failed shows itself as an image without pixels. The whole mail is given up
        // then, rather than sent on with one attachment fewer.
        if (!picture.pixels) throw std::runtime_error("image file not available");
        if (ids.size() > 1) scale_image(picture, several);
        attachments.push_back(json::value(picture.SaveJPEGData(90)));
    }
    mail[json::string("Images")] = json::value(std::move(attachments));
    prepared_mail_hook hook;
    {
        // The hook is copied under the lock and called after its release. Calling it with the lock
        // held would deadlock a hook that sets another hook, since std::mutex is not recursive,
        // and would make other callers wait for it.
        std::lock_guard<std::mutex> lock(prepared_mail_mutex);
        hook = prepared_mail_hook_value;
    }
    if (hook) hook(mail);
    // The engine has no mail transport.
    throw std::runtime_error("not implemented");
}

// ---- Photo mail received: listing, thumbnails, deletion and acceptance ----

} // namespace Logic

// The face geometry of received meta documents: overloads of OpenCV's own functions of these names
// that read a json array of two numbers.
namespace {

// The returned reference points into v, so v must outlive its use. The second argument names the
// caller in the error text, as in "cvPoint must be array of size 2"; a value that is no array
// already fails in get.
json::array const& qe_pair(json::value const& v, char const* what) {
    json::array const& a = v.get<json::array>();
    if (a.size() != 2) throw std::invalid_argument(std::string(what) + " must be array of size 2");
    return a;
}

// The range is tested on the 64-bit value, before the cast: 2147483647 passes, while 2147483648
// throws instead of turning into another number.
int qe_int(json::value const& v) {
    long long const n = v.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw std::out_of_range("integer out of range of int");
    return static_cast<int>(n);
}

// Takes a number or a text holding one. std::stod reads the leading number of a text, so "12.5"
// gives 12.5, and throws when the text does not begin with a number.
float qe_real(json::value const& v) {
    if (v.is_type<json::string>()) return static_cast<float>(std::stod(v.get<json::string>().str()));
    // Called only for its exception: a value that is neither a real number nor an integer stops
    // here, and an integer goes on to to_real.
    if (!v.is_type<double>() && !v.is_type<long long>()) v.get<double>(); // json::bad_get
    return static_cast<float>(v.to_real());
}

CvPoint2D32f cvPoint2D32f(json::value const& v) {
    json::array const& a = qe_pair(v, "cvPoint2D32f");
    // The two-argument call selects OpenCV's own function, not this one-argument overload, so
    // there is no recursion. The same holds for the two functions below.
    return ::cvPoint2D32f(qe_real(a[0]), qe_real(a[1]));
}

CvPoint cvPoint(json::value const& v) {
    json::array const& a = qe_pair(v, "cvPoint");
    return ::cvPoint(qe_int(a[0]), qe_int(a[1]));
}

CvSize cvSize(json::value const& v) {
    json::array const& a = qe_pair(v, "cvSize");
    return ::cvSize(qe_int(a[0]), qe_int(a[1]));
}

} // namespace

namespace Logic {

namespace {

using arguments::arg;

json::string qe_key(char const* k) {
    return json::string(k);
}

// A missing member yields a reference to one shared null value, so callers cannot tell it from a
// member stored as null. A reference to a found member is valid only as long as the object it came
// from.
json::value const& qe_member(json::object const& o, char const* name) {
    static json::value const null_value;
    auto it = o.find(json::string(name));
    return it == o.end() ? null_value : it->second;
}

// The meta document's fields read leniently: a missing field or one of another kind is its default.
std::string qe_text(json::object const& o, char const* name) {
    return qe_member(o, name).get_safe<json::string>(json::string()).str();
}

// Tests only the shape, so that qe_insert_face can pick a form of face geometry without an
// exception. The elements are not looked at: a pair of objects passes here and throws later, when
// its numbers are read.
bool qe_is_pair(json::object const& o, char const* name) {
    json::value const& v = qe_member(o, name);
    return v.is_type<json::array>() && v.get<json::array>().size() == 2;
}

// A stored copy read whole in 4096-byte pieces; empty when it cannot be opened or read.
std::string qe_read(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        APPLOG(applog::log_level::warning) << "file '" << path.string() << "' does not exist";
        return {};
    }
    std::string data;
    char buffer[4096];
    while (in.good()) {
        in.read(buffer, sizeof buffer);
        // The last read is usually short and sets the stream's end and fail bits, yet its bytes
        // count. A file of 5000 bytes arrives as 4096 and then 904, so the length must come from
        // gcount and not from the buffer size.
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() marks a real read error here; fail() is also set by the normal end of the file.
    // What was read so far is dropped, so a caller does not get a partial file.
    if (in.bad()) {
        APPLOG(applog::log_level::warning) << "error reading file '" << path.string() << "'";
        return {};
    }
    return data;
}

// The digest as base64 text, the form in which quiverlyAcceptFiles compares it with the stored
// file hash. The length handed to tiger_update is 32 bits wide, so the data goes in pieces of at
// most 1 GiB: 2.5 GiB takes three calls.
std::string qe_tiger(std::string const& data) {
    tiger_ctx ctx;
    tiger_init(ctx);
    std::size_t constexpr piece = std::size_t(1) << 30;
    for (std::size_t at = 0; at < data.size(); at += piece)
        tiger_update(ctx, data.data() + at, static_cast<std::uint32_t>(std::min(piece, data.size() - at)));
    return tiger_base64(tiger_final(ctx));
}

// Compares whole components, so /lib2 does not count as inside /lib, as a plain text prefix would.
// The root itself counts as inside. Links and dots are not resolved here, which is why the caller
// passes canonical paths.
bool qe_inside(std::filesystem::path const& path, std::filesystem::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Anything at the path, a link (dangling or not) included.
bool qe_taken(std::filesystem::path const& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is seen as well. When the status
    // cannot be read for a reason other than absence, the type is not not_found, and the name
    // counts as taken.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The folders of the destination, one component at a time from the library root: an existing folder is
// used, a missing one created, and a name taken by something else gives way to the name followed by 0,
// 1, .... Every folder used lies inside the library once links are followed; the whole walk is checked
// before the first folder is made, so a refused destination creates nothing.
struct qe_destination {
    std::filesystem::path folder;   // absolute
    std::filesystem::path relative; // to the library root
};

qe_destination qe_make_destination(std::filesystem::path const& root, std::filesystem::path const& wanted) {
    namespace fs = std::filesystem;
    // Canonical form is needed because the folders checked against it are made canonical too; a
    // root reached through a link would otherwise match none of them. It throws when the root does
    // not exist.
    fs::path const real_root = fs::canonical(root);
    auto const refuse = [] { throw comm::malformed_call("destination folder outside the library"); };
    std::vector<std::pair<std::string, bool>> plan; // component, to be created
    fs::path current = root;
    // Turns true at the first missing component. Nothing can exist below a folder still to be
    // made, so later components are planned as given, without a look at the disk.
    bool creating = false;
    for (auto const& part : wanted) {
        std::string name = part.string();
        // A path ending in a separator has an empty last component, which names no folder.
        if (name.empty()) continue;
        if (!creating) {
            std::error_code ec;
            for (int n = 0;; ++n) {
                // With a plain file called Trip in the way, the names tried are Trip, Trip0, Trip1
                // and so on, until one is free or is a folder.
                std::string const candidate = n == 0 ? name : name + std::to_string(n - 1);
                fs::path const at = current / candidate;
                if (!qe_taken(at)) {
                    name = candidate;
                    creating = true;
                    break;
                }
                // is_directory follows links, so a link to a folder is a possible match and must
                // pass the check on its real location. A file or a dangling link falls through to
                // the next number.
                if (fs::is_directory(at, ec)) {
                    if (!qe_inside(fs::canonical(at), real_root)) refuse();
                    name = candidate;
                    break;
                }
            }
        }
        plan.emplace_back(name, creating);
        current /= name;
    }
    // The plan is replayed to build both forms of the path side by side. An empty wanted path
    // leaves the plan empty, so the folder is the root and the relative path is empty.
    qe_destination d{root, {}};
    for (auto const& [name, create] : plan) {
        d.folder /= name;
        d.relative /= name;
        if (create) fs::create_directory(d.folder);
    }
    return d;
}

// One face of a received photo: its person, found by the sender's external ids or made from its name.
Data::Lib::PersonId qe_face_person(dba::db_sqlite const& db, json::object const& face,
                                   std::map<std::set<std::string>, Data::Lib::PersonId>& known) {
    // The whole set of ids is the key of the cache, so faces with equal ids in one photo share a
    // person whatever the order of their ids, and the person is not made twice.
    std::set<std::string> ids;
    for (auto const& id : qe_member(face, "ids").get_safe<json::array>(json::array()))
        ids.insert(id.get<json::string>().str());
    if (auto it = known.find(ids); it != known.end()) return it->second;
    Data::Lib::ExternalPersons ext(db);
    // The query gives distinct persons, not links: three ids that all belong to one person give a
    // set of size 1, and that person is taken.
    std::set<Data::Lib::PersonId> const matched = dba::query_set(ext.personid, ext.externalid.in(ids));
    Data::Lib::PersonId person;
    if (matched.size() == 1) {
        person = *matched.begin();
    } else {
        json::array const name = qe_member(face, "name").get_safe<json::array>(json::array());
        auto const part = [&](std::size_t i) {
            std::string t =
                i < name.size() ? name[i].get_safe<json::string>(json::string()).str() : std::string();
            boost::algorithm::trim(t);
            return t;
        };
        Data::Lib::Persons p(db);
        std::string const first = part(0), last = part(1);
        if (!first.empty()) p.first_name.set(first);
        if (!last.empty()) p.last_name.set(last);
        // A person without any name after trimming still gets something to show. The test is on
        // both parts, so a first name alone is left as it is.
        if (first.empty() && last.empty()) p.last_name.set("Unknown");
        // Nothing has set the person's id before this call, and it is read right after it, so the
        // two lines must stay in this order.
        p.add_local_external_id();
        person = p.personid.get();
        // The sender's ids are linked only if none of them was known. When they point to two or
        // more persons, the face gets a person of its own and the existing links stay untouched.
        if (matched.empty())
            for (auto const& id : ids) {
                Data::Lib::ExternalPersons link(db);
                link.externalid.set(id);
                link.personid.set(person);
                link.insert();
            }
    }
    known[ids] = person;
    return person;
}

// Stores the most exact geometry the face offers: both eyes, else a box from point and size, else
// a single tagged point. A face with none of these is still inserted, linking the person to the
// photo without a position.
void qe_insert_face(dba::db_sqlite const& db, Data::Lib::ImageId const& image,
                    Data::Lib::PersonId const& person, json::object const& face) {
    Data::Lib::Faces f(db);
    f.imageid.set(image);
    f.personid.set(person);
    if (qe_is_pair(face, "eye_left") && qe_is_pair(face, "eye_right")) {
        CvPoint2D32f const l = cvPoint2D32f(qe_member(face, "eye_left"));
        CvPoint2D32f const r = cvPoint2D32f(qe_member(face, "eye_right"));
        f.left_eye_x.set(l.x);
        f.left_eye_y.set(l.y);
        f.right_eye_x.set(r.x);
        f.right_eye_y.set(r.y);
    } else if (qe_is_pair(face, "point") && qe_is_pair(face, "size")) {
        CvPoint const p = cvPoint(qe_member(face, "point"));
        CvSize const s = cvSize(qe_member(face, "size"));
        f.bbox_x.set(p.x);
        f.bbox_y.set(p.y);
        f.bbox_w.set(s.width);
        f.bbox_h.set(s.height);
        json::value const& angle = qe_member(face, "angle");
        // A missing angle means an upright box. An angle that is present but not readable as a
        // number throws.
        f.bbox_rotate.set(angle.is_null() ? 0.0f : qe_real(angle));
    } else if (qe_is_pair(face, "point")) {
        CvPoint const p = cvPoint(qe_member(face, "point"));
        f.tag_x.set(p.x);
        f.tag_y.set(p.y);
    }
    f.insert(&f.faceid);
}

// The image record of an accepted file, with the sender's date, caption, edits and faces.
void qe_prepare_record(dba::upgrade_transaction const& upgrade, dba::db_sqlite const& db,
                       std::filesystem::path const& source, std::string const& hash,
                       json::object const& meta) {
    // The commit is the last step, so the record, its date, caption and edits, and its faces are
    // committed together. An exception from one malformed face leaves the function before the
    // commit.
    dba::unique_transaction w(upgrade);
    std::string const date = qe_text(meta, "date");
    long long const precision = qe_member(meta, "date_precision").get_safe<long long>(0);
    std::string const caption = qe_text(meta, "caption");
    json::array const edits = qe_member(meta, "manipulations").get_safe<json::array>(json::array());
    json::array const faces = qe_member(meta, "faces").get_safe<json::array>(json::array());
    Data::Lib::ImageId const id = Logic::Library::createImageRecord(w, source, hash);
    Data::Lib::Images im(db);
    bool changed = false;
    // The date counts only with a precision of at least 1. A missing precision reads as 0, so a
    // date sent without one is ignored.
    if (!date.empty() && precision >= 1) {
        Data::Lib::Images now(db);
        dba::query(dba::select(now.image_date), now.imageid == id);
        // Keeps the date the new record holds at this point as the original one. It has to be read
        // before updateRow below replaces it with the sender's.
        im.image_date_orig.set(now.image_date.get());
        // Precisions above 6 are lowered to 6, so a received 9 is read as 6. With the test above,
        // from_string gets values from 1 to 6.
        Data::variable_precision_date const d =
            Data::variable_precision_date::from_string(date, std::min<long long>(precision, 6));
        im.image_date.set(d.time);
        im.image_date_precision.set(d.precision);
        changed = true;
    }
    if (!caption.empty()) {
        im.caption.set(caption);
        changed = true;
    }
    if (!edits.empty()) {
        im.manipulations.set(edits);
        changed = true;
    }
    if (changed) im.updateRow(id);
    if (!faces.empty()) {
        // The cache lives for one photo. For the next photo persons are found again through their
        // external ids.
        std::map<std::set<std::string>, Data::Lib::PersonId> known;
        for (auto const& v : faces) {
            json::object const& face = v.get<json::object>();
            qe_insert_face(db, id, qe_face_person(db, face, known), face);
        }
        // A fresh object carries only the flag into this second update, which is made just for
        // photos that came with faces.
        Data::Lib::Images done(db);
        done.processed.set(Data::Lib::Images::processed_flag(1));
        done.updateRow(id);
    }
    w.commit();
}

// Commits a change of state on its own, in a write transaction built on the caller's upgrade
// transaction, so each file of the accept loop is settled separately.
void qe_set_state(dba::upgrade_transaction const& upgrade, dba::db_sqlite const& db, std::string const& hash,
                  Data::Lib::QuiverlyFiles::state_enum state) {
    dba::unique_transaction w(upgrade);
    Data::Lib::QuiverlyFiles f(db);
    f.file_state.set(state);
    f.updateWhere(f.file_hash == hash);
    w.commit();
}

} // namespace

// Lists the mails with their files in two passes: the first groups file entries by mail, the
// second walks the mails and attaches them. One shared transaction spans both, so they see the
// same state of the library.
json::value UI::quiverlyEmails(json::object const&) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Data::Lib::Images im(db);
    Data::Lib::QuiverlyFiles qf(db);
    std::set<std::string> const in_library =
        dba::query_set(im.file_hash, im.present && im.file_hash.in(dba::subquery(dba::select(qf.file_hash))));
    std::map<Data::Lib::EmailId, json::array> files_of;
    {
        Data::Lib::QuiverlyEmailsFilesWithFiles j(db);
        for (dba::query(dba::select_set(j)); j.current_row() < j.rows(); ++j) {
            std::string const hash = j.Data::Lib::QuiverlyFiles::file_hash.get();
            Data::Lib::EmailId const email = j.emailid.get();
            // The sender's metadata is the base of the entry. FileId and State are written over it
            // afterwards, so members of those names in received data cannot replace the library's
            // own values.
            json::object entry = j.file_metadata.is_null() ? json::object() : j.file_metadata.get();
            json::array id;
            // The pair of hash and mail id is what quiverlyAcceptFiles expects back in FileIds;
            // quiverlyGetThumbnail reads only its first element.
            id.push_back(json::value(hash));
            id.push_back(Data::Lib::EmailId::to_json(email));
            entry[qe_key("FileId")] = json::value(std::move(id));
            long long state = static_cast<long long>(j.file_state.get());
            // A file whose photo is already present in the library is reported as 0, though its
            // stored row keeps has_thumbnail. Other states are passed on unchanged.
            if (state == Data::Lib::QuiverlyFiles::has_thumbnail && in_library.count(hash)) state = 0;
            entry[qe_key("State")] = json::value(state);
            files_of[email].push_back(json::value(std::move(entry)));
        }
    }
    json::array out;
    Data::Lib::QuiverlyEmails e(db);
    for (dba::query(dba::select_set(e)); e.current_row() < e.rows(); ++e) {
        Data::Lib::EmailId const email = e.emailid.get();
        json::object m;
        m[qe_key("EmailId")] = Data::Lib::EmailId::to_json(email);
        m[qe_key("Header")] = json::value(e.header.get());
        auto it = files_of.find(email);
        if (it != files_of.end()) {
            m[qe_key("Files")] = json::value(it->second);
        } else {
            // A mail without file rows still lists one entry, so Files is never empty. Its FileId
            // is the mail's id alone, not a pair, as there is no hash to name.
            json::object placeholder;
            placeholder[qe_key("FileId")] = Data::Lib::EmailId::to_json(email);
            placeholder[qe_key("State")] = json::value(2LL);
            placeholder[qe_key("name")] = json::value("N/A");
            placeholder[qe_key("size")] = json::value(0LL);
            json::array files;
            files.push_back(json::value(std::move(placeholder)));
            m[qe_key("Files")] = json::value(std::move(files));
        }
        out.push_back(json::value(std::move(m)));
    }
    return json::value(std::move(out));
}

json::value UI::quiverlyGetThumbnail(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Data::Lib::QuiverlyThumbnails th(db);
    json::array const& id = arg(args, "FileId").get<json::array>();
    if (id.empty()) throw comm::not_found_error("file not found");
    std::string const hash = id[0].get<json::string>().str();
    if (dba::query(dba::select_set(th), th.file_hash == hash) == 0)
        throw comm::not_found_error("file not found");
    stdx::binary const jpeg = th.file_thumbnail.get();
    json::object reply;
    // The reply carries HTTP header names beside the image data. 36000 seconds let a client keep
    // the thumbnail for ten hours.
    reply[qe_key("Cache-Control")] = json::value("max-age=36000, public");
    reply[qe_key("Content-Type")] = json::value("image/jpeg");
    reply[qe_key("Content-Length")] = json::value(static_cast<long long>(jpeg.size()));
    reply[qe_key("Content")] = json::value(jpeg);
    return json::value(std::move(reply));
}

json::value UI::quiverlyDeleteEmails(json::object const& args) {
    std::set<Data::Lib::EmailId> const emails = Data::Lib::EmailId::from_array(arg(args, "EmailIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    // delete_emails gets this record to fill, and it is turned into the reply only after the
    // commit, so the caller receives an undo record only for a deletion that took place.
    Data::undo_state::record r(undo_store());
    Data::Lib::QuiverlyEmails(db).delete_emails(r, emails);
    t.commit();
    return r.to_json();
}

// Works in a fixed order: arguments, destination, candidates, then one file at a time. Bad
// arguments and a refused destination stop the call before a folder is made; a missing, altered or
// unwritable file does not keep the others from being accepted.
json::value UI::quiverlyAcceptFiles(json::object const& args) {
    namespace fs = std::filesystem;
    boost::optional<Data::Lib::AlbumId> const album = Data::Lib::AlbumId::optional(arg(args, "AlbumId"));
    std::map<std::string, Data::Lib::EmailId> chosen;
    for (auto const& v : arg(args, "FileIds").get<json::array>()) {
        json::array const& pair = v.get<json::array>();
        if (pair.size() < 2) throw comm::not_found_error("file not found");
        // try_emplace keeps the first mail named for a hash. With the same file chosen from mails
        // 1 and 2, the metadata of mail 1 is used and the file is copied once.
        chosen.try_emplace(pair[0].get<json::string>().str(), Data::Lib::EmailId(pair[1]));
    }
    json::value const& destination_arg = arg(args, "DestinationFolder");
    std::optional<std::string> destination_text;
    if (!destination_arg.is_null()) destination_text = destination_arg.get<json::string>().str();

    dba::db_sqlite const db = library_db();
    dba::upgrade_transaction t(db);

    fs::path destination;
    if (destination_text) destination = fs::path(*destination_text);
    if (album) {
        Data::Lib::Albums a(db);
        if (dba::query(dba::select_set(a), a.albumid == *album) != 1)
            throw comm::not_found_error("album not found");
        // A destination given in the call wins over the album; the album's name serves as folder
        // only when none was given.
        if (!destination_text) {
            std::string name = a.album_name.get();
            // Separators and other characters file systems refuse become underscores, so an album
            // called "A/B: x" gives the single folder "A_B_ x" and not a folder inside another.
            for (char& c : name)
                if (std::string_view("\\/:<>\"|?*").find(c) != std::string_view::npos) c = '_';
            destination = fs::path(name);
        }
    }
    // Joining an absolute path to the root would discard the root, so it is refused first. The
    // loop below then rejects dot components, which also catches an album named "..".
    if (destination.has_root_path()) throw comm::malformed_call("destination folder outside the library");
    for (auto const& part : destination)
        if (part == "." || part == "..") throw comm::malformed_call("destination folder outside the library");

    fs::path root = Logic::Library::currentLibraryPath();
    if (root.empty()) root = Data::LibDB::folder_of(db);
    qe_destination const target_folder = qe_make_destination(root, destination);
    fs::path const source_folder = root / Identity::library_data_folder / "quiverly";

    std::set<std::string> keys;
    for (auto const& [hash, email] : chosen)
        keys.insert(hash);
    // The hashes are collected before the loop, because the loop changes file_state, one of the
    // columns this query filters on. Chosen files in another state, or already present as photos,
    // are passed over silently.
    std::vector<std::string> candidates;
    {
        Data::Lib::QuiverlyFiles qf(db);
        Data::Lib::Images present(db);
        for (dba::query(dba::select_set(qf),
                        qf.file_hash.in(keys) && qf.file_state == Data::Lib::QuiverlyFiles::has_thumbnail &&
                            qf.file_hash.notIn(dba::subquery(dba::select(present.file_hash),
                                                             present.present && present.file_hash.in(keys))));
             qf.current_row() < qf.rows(); ++qf)
            candidates.push_back(qf.file_hash.get());
    }

    std::optional<std::string> first_failure;
    for (std::string const& hash : candidates) {
        std::string const name = Data::Lib::QuiverlyFiles::file_name(hash);
        fs::path const source = source_folder / name;
        std::string const data = qe_read(source);
        // Empty stands for unreadable and for a file of zero length alike. The new state keeps the
        // file out of the candidates of later calls.
        if (data.empty()) {
            APPLOG(applog::log_level::warning) << "quiverly: file " << name << " not found";
            qe_set_state(t, db, hash, Data::Lib::QuiverlyFiles::file_missing);
            continue;
        }
        // The hash is taken from the bytes in memory, and the same bytes are written to the target
        // below, so what was checked is what gets stored.
        std::string const actual = qe_tiger(data);
        if (actual != hash) {
            Data::Lib::QuiverlyFiles qf(db);
            dba::query(dba::select(qf.file_size), qf.file_hash == hash);
            APPLOG(applog::log_level::warning)
                << "quiverly: file " << name << " corrupted\n\thash " << actual << " expected " << hash
                << "\n\tsize " << data.size() << " expected " << qf.file_size.get();
            qe_set_state(t, db, hash, Data::Lib::QuiverlyFiles::content_changed);
            continue;
        }
        Data::Lib::Images im(db);
        // Counts records with this hash whether present or not, while the candidate query excluded
        // only present ones. A photo known but absent keeps its record, and the sender's metadata
        // is not applied over it.
        if (dba::count(dba::select(im.imageid), im.file_hash == hash) == 0) {
            Data::Lib::QuiverlyEmailsFiles email_files(db);
            unsigned const found =
                dba::query(dba::select_set(email_files),
                           email_files.emailid == chosen.at(hash) && email_files.file_hash == hash);
            // The mail id comes from the caller, so the pair may name a mail that does not hold
            // this file. The lookup by hash cannot fail, since the candidates were selected from
            // the keys of chosen.
            if (!(found > 0))
                applog::assertion_failed("email_files.numRows() > 0", __PRETTY_FUNCTION__, __FILE__,
                                         __LINE__);
            json::object const meta =
                email_files.file_metadata.is_null() ? json::object() : email_files.file_metadata.get();
            if (!meta.empty()) qe_prepare_record(t, db, source, hash, meta);
        }
        // Existing files are not overwritten: after name.jpg come name0.jpg, name1.jpg and so on.
        std::string target_name = name + ".jpg";
        for (int n = 0; qe_taken(target_folder.folder / target_name); ++n)
            target_name = name + std::to_string(n) + ".jpg";
        fs::path const target = target_folder.folder / target_name;
        // The album is given the path relative to the library root, and only once the free name is
        // settled, as both must speak of the same file.
        if (album) Logic::Library::putImageInAlbum(target_folder.relative / target_name, *album);
        bool written = false;
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
            // Buffered bytes may fail only when they reach the disk, so the stream is flushed
            // before its state is read. The block then closes it, and the size is compared on the
            // finished file.
            out.flush();
            written = static_cast<bool>(out);
        }
        if (written) written = fs::file_size(target) == data.size();
        if (!written) {
            APPLOG(applog::log_level::warning) << "quiverly: error while writing to: " << target.string();
            // A truncated copy would be taken in as a photo of its own.
            std::error_code ec;
            fs::remove(target, ec);
            if (!first_failure) first_failure = target.string();
        }
    }
    // Thrown after the loop, so one failed write does not cost the remaining files. Only the first
    // failed target is named; the others are in the log.
    if (first_failure) throw std::runtime_error("error while writing to: " + *first_failure);
    return json::value();
}

} // namespace Logic
