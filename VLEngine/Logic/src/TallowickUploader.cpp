/*
 * Sends sets of library photos to an upload service over a peer connection and can follow a set
 * with an e-mail invite. An operation takes the object's lock and busy mark, opens a connection
 * and resets the members that describe the current set. The set is then announced, the service
 * answers with a hash, and the photos follow one at a time, each reply being checked before the
 * position moves on. That hash ties the later packets and replies to the set. Process-wide maps
 * remember finished sets, so that the same photos need not be sent again.
 */
#include "Logic/TallowickUploader.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerMonitor.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"

#include <boost/algorithm/string/trim.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace Logic {

using applog::log_level;
using Data::Lib::ImageId;

namespace {

std::mutex uploader_factory_mutex;
TallowickUploader::factory uploader_factory;

std::mutex connection_source_mutex;
TallowickUploader::connection_source connection_source_value;

// The process-wide maps, each access under `maps_mutex` alone.
std::mutex maps_mutex;
// The key is the exact set of ids, so {1, 2} and {1, 2, 3} are separate uploads. Plain uploads and
// invites have a map each because they are announced with different is_secure values, and a set
// sent one way is not reused for the other.
std::map<std::set<ImageId>, std::string> uploaded_sets;
std::map<std::set<ImageId>, std::string> invited_sets;
// Calls of send_invite() per e-mail address, successful ones included. The count lasts as long as
// the process.
std::map<std::string, int> invite_attempts;

// Returns a copy of the hash, so the caller can use it after the lock is released.
std::optional<std::string> upload_find_set(std::map<std::set<ImageId>, std::string> const& sets,
                                           std::set<ImageId> const& images) {
    std::lock_guard<std::mutex> lock(maps_mutex);
    auto const it = sets.find(images);
    if (it == sets.end()) return std::nullopt;
    return it->second;
}

void upload_store_set(std::map<std::set<ImageId>, std::string>& sets, std::set<ImageId> const& images,
                      std::string const& hash) {
    std::lock_guard<std::mutex> lock(maps_mutex);
    sets[images] = hash;
}

// A value that is not an object, an absent key and a stored JSON null all give null, so callers
// need a single test.
json::value upload_member(json::value const& v, char const* key) {
    if (!v.is_type<json::object>()) return json::value();
    json::object const& o = v.get<json::object>();
    auto const it = o.find(json::string(key));
    return it == o.end() ? json::value() : it->second;
}

std::string upload_text(json::value const& v) {
    return v.is_type<json::string>() ? v.get<json::string>().str() : std::string();
}

// The reply checks' first two steps: every required field there, and "success" the boolean true.
void upload_check_reply(json::value const& reply, std::initializer_list<char const*> required) {
    bool complete = !reply.is_null();
    for (char const* key : required)
        complete = complete && !upload_member(reply, key).is_null();
    // The field check runs before "success" is looked at: a reply with "success" false but without
    // a required hash is thrown as connection_failure, not as the service error below.
    if (!complete) {
        APPLOG(log_level::warning) << "tallowick: Problem with json communication";
        throw comm::connection_failure("tallowick: Problem with json communication");
    }
    if (!upload_member(reply, "success").get_safe<bool>(false)) {
        APPLOG(log_level::warning) << "tallowick error: (type: "
                                   << json::encode_json(upload_member(reply, "type")).str() << ") "
                                   << json::encode_json(upload_member(reply, "error_msg")).str();
        throw comm::runtime_error("tallowick error");
    }
}

// A setting that is absent or not a string gives an empty string, not null, so the packet field is
// text in either case.
json::value upload_config_text(Data::User::Config& config, std::string const& key) {
    std::string value = upload_text(config.getValue(key, json::value()));
    boost::algorithm::trim(value);
    return json::value(value);
}

stdx::binary upload_read_file(boost::filesystem::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) throw std::runtime_error("file not found");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return stdx::binary(bytes.data(), bytes.size());
}

// Lets only arrays through; anything else becomes null, so the receiver finds either a point or
// nothing.
json::value upload_point(json::value const& v) {
    return v.is_type<json::array>() ? v : json::value();
}

// The face's tag point, else the midpoint of the box's top edge; null when neither can be had.
json::value upload_tag_point(json::object const& details) {
    // A tag point that is present wins as it stands; the corners are consulted only without one.
    json::value const tag = upload_member(json::value(details), "ImageTag");
    if (!tag.is_null()) return tag;
    json::value const left = upload_member(json::value(details), "ImageTopLeft");
    json::value const right = upload_member(json::value(details), "ImageTopRight");
    if (!left.is_type<json::array>() || !right.is_type<json::array>()) return json::value();
    json::array const& l = left.get<json::array>();
    json::array const& r = right.get<json::array>();
    if (l.size() < 2 || r.size() < 2) return json::value();
    // For corners [100, 40] and [201, 50] the sums are 301 and 90, which gives [150, 45]; integer
    // division drops the half.
    auto const half = [](json::value const& a, json::value const& b) {
        auto const sum = static_cast<std::int32_t>(a.get<long long>() + b.get<long long>());
        return json::value(static_cast<long long>(sum / 2));
    };
    return json::value(json::array{half(l[0], r[0]), half(l[1], r[1])});
}

} // namespace

// The frame of every public operation: the object's mutex for the whole operation, and the busy mark,
// cleared whichever way the work ends.
class TallowickUploader::frame {
  public:
    // Other threads wait at the mutex. The mutex is recursive, so a status callback that calls
    // back into the same object gets through it and is stopped by the busy mark instead. When this
    // constructor throws, the destructor does not run, and the mark of the outer operation stays
    // set.
    explicit frame(TallowickUploader& u) : uploader(u), lock(u.m_mutex) {
        if (uploader.m_active) {
            APPLOG(log_level::info) << "tallowick: Already active";
            throw comm::runtime_error("tallowick: Already active");
        }
        uploader.m_active = true;
    }
    // The body runs before the members are destroyed, so the mark is cleared while the mutex is
    // still held.
    ~frame() { uploader.m_active = false; }
    frame(frame const&) = delete;
    frame& operator=(frame const&) = delete;

  private:
    TallowickUploader& uploader;
    std::unique_lock<std::recursive_mutex> lock;
};

// Starting at the end means there is no next photo. This needs m_images to be declared before
// m_current, since members are initialised in declaration order.
TallowickUploader::TallowickUploader() : m_current(m_images.end()) {
    APPLOG(log_level::debug) << "TallowickUploader constructed";
}

TallowickUploader::~TallowickUploader() {
    APPLOG(log_level::debug) << "TallowickUploader destructed";
}

// Deleting from a nested type works even where the destructor is not public, which a plain
// shared_ptr could not do.
void TallowickUploader::deleter::operator()(TallowickUploader* p) const {
    delete p;
}

boost::shared_ptr<TallowickUploader> TallowickUploader::construct() {
    factory f;
    {
        std::lock_guard<std::mutex> lock(uploader_factory_mutex);
        f = uploader_factory;
    }
    // Called on a copy after the lock is released, so a factory may itself call set_factory()
    // without deadlock.
    if (f) return f();
    return boost::shared_ptr<TallowickUploader>(new TallowickUploader, deleter());
}

// An empty factory brings back the default construction.
void TallowickUploader::set_factory(factory f) {
    std::lock_guard<std::mutex> lock(uploader_factory_mutex);
    uploader_factory = std::move(f);
}

json::value TallowickUploader::face_tag_point(json::object const& details) {
    return upload_tag_point(details);
}

void TallowickUploader::set_connection_source(connection_source source) {
    std::lock_guard<std::mutex> lock(connection_source_mutex);
    connection_source_value = std::move(source);
}

TallowickUploader::service_call TallowickUploader::open_connection() const {
    connection_source source;
    {
        std::lock_guard<std::mutex> lock(connection_source_mutex);
        source = connection_source_value;
    }
    service_call call;
    // A set source replaces the peer lookup completely: if it returns an empty call, the peer link
    // is not tried and the method throws.
    if (source)
        call = source(Identity::upload_service_engine_id);
    else if (PeerMonitor::peer_link link =
                 PeerMonitor::get_peer_link(Identity::upload_service_engine_id, true))
        call = link.call_sync;
    if (!call) {
        APPLOG(log_level::info) << "tallowick: Cannot establish connection at this time";
        throw comm::connection_failure("tallowick: Cannot establish connection at this time");
    }
    return call;
}

// ----- packets and reply checks ---------------------------------------------------------------------------

json::object TallowickUploader::createSetInfoPacket(bool is_secure) const {
    // One read transaction covers both settings, so they belong to the same state of the database.
    auto const udb = Data::UserDB::get();
    dba::shared_transaction t(*udb);
    Data::User::Config config(*udb);
    json::object packet;
    packet[json::string("is_secure")] = json::value(is_secure);
    packet[json::string("eid")] = upload_config_text(config, Data::User::ConfigKeys::reg_user_account_id);
    packet[json::string("uname")] = upload_config_text(config, Data::User::ConfigKeys::remote_display_name);
    APPLOG(log_level::info) << "tallowick: Successfully created set info packet";
    return packet;
}

// Builds the packet for the photo at m_current, or returns null once the set is used up, which
// ends the loop in uploadPhotos(). It does not move the position; checkPhotoReply() does that
// after the service has accepted the photo.
json::value TallowickUploader::createNextPhotoPacket() const {
    if (m_current == m_images.end()) return json::value();
    ImageId const id = *m_current;
    dba::db_sqlite const db = *Data::LibDB::current();
    dba::shared_transaction t(db);

    json::object packet;
    packet[json::string("hash")] = json::value(m_set_hash);
    packet[json::string("ext")] = json::value("jpg");
    {
        Data::Lib::Images images(db);
        // The photo must still be present: one that has lost its file since the set was chosen
        // ends the whole upload with not_found_error.
        if (dba::query(dba::select_set(static_cast<dba::detail::base const&>(images)),
                       images.imageid == id && images.present) != 1)
            throw comm::not_found_error("Image not found");
        // Limits for the picture sent as "content". The "width" and "height" fields below are not
        // taken from this reduced picture.
        json::object request;
        request[json::string("MaxWidth")] = json::value(640LL);
        request[json::string("MaxHeight")] = json::value(480LL);
        packet[json::string("content")] = json::value(upload_read_file(images.processImage(request)));
    }
    packet[json::string("thumbnail")] =
        json::value(Data::Lib::ImagesThumbnails::get_thumbnail(db, id, json::object()));

    Data::Lib::Images row(db);
    if (dba::query(dba::select(row.caption, row.image_width, row.image_height, row.manipulations),
                   row.imageid == id) != 1) {
        APPLOG(log_level::warning) << "tallowick error: ImageId " << id.value() << " not found";
        throw comm::not_found_error("Image not found");
    }
    auto const& caption = static_cast<boost::optional<std::string> const&>(row.caption);
    packet[json::string("caption")] = caption ? json::value(*caption) : json::value();
    auto const& width = static_cast<boost::optional<int> const&>(row.image_width);
    auto const& height = static_cast<boost::optional<int> const&>(row.image_height);
    auto const& edits = static_cast<boost::optional<json::array> const&>(row.manipulations);
    // Edits can change the dimensions, so the reported size is computed from the stored one and
    // the edit list. Without edits a 4000 by 3000 photo reports just that, although its content is
    // far smaller. If edits or either dimension are null, the stored values go out as they are,
    // each null on its own.
    if (edits && width && height) {
        CvSize const size = processed_size(cvSize(*width, *height), *edits);
        packet[json::string("width")] = json::value(static_cast<long long>(size.width));
        packet[json::string("height")] = json::value(static_cast<long long>(size.height));
    } else {
        packet[json::string("width")] = width ? json::value(static_cast<long long>(*width)) : json::value();
        packet[json::string("height")] =
            height ? json::value(static_cast<long long>(*height)) : json::value();
    }

    Data::Lib::Albums albums(db);
    Data::Lib::AlbumsImages members(db);
    unsigned const album_rows =
        dba::query(dba::select(albums.album_name),
                   albums.albumid.in(dba::subquery(dba::select(members.albumid), members.imageid == id)));
    std::string album_text;
    // Joins the names as "Trip, Family". Albums without a name are skipped, and the separator is
    // added only once there is text before it. A photo in no album gives an empty string, not
    // null.
    for (albums.set_row(0); albums.current_row() < album_rows; ++albums) {
        if (albums.album_name.is_null()) continue;
        if (!album_text.empty()) album_text += ", ";
        album_text += albums.album_name.get();
    }
    packet[json::string("album")] = json::value(album_text);

    Data::Lib::FacesImages faces(db);
    json::array tags;
    unsigned const face_rows = dba::query(faces.face_details_columns(1), faces.imageid == id);
    // One tag for each face row, including faces without a person, whose "name" stays null.
    for (faces.set_row(0); faces.current_row() < face_rows; ++faces) {
        json::object const details = faces.compute_face_details(false);
        json::object tag;
        for (char const* corner : {"ImageTopLeft", "ImageTopRight", "ImageBottomLeft", "ImageBottomRight"})
            tag[json::string(corner)] = upload_point(upload_member(json::value(details), corner));
        tag[json::string("ImageTag")] = face_tag_point(details);
        json::value name;
        if (!faces.personid.is_null()) {
            Data::Lib::PersonId const person = faces.personid.get();
            Data::Lib::Persons persons(db);
            // A person id without its row fails the whole packet, whereas a person whose first
            // name is null only leaves the tag unnamed.
            if (dba::query(dba::select(persons.first_name), persons.personid == person) != 1) {
                APPLOG(log_level::warning) << "tallowick error: PersonId " << person.value() << " not found";
                throw comm::not_found_error("Person not found");
            }
            if (!persons.first_name.is_null()) name = json::value(persons.first_name.get());
        }
        tag[json::string("name")] = name;
        tags.push_back(json::value(std::move(tag)));
    }
    packet[json::string("tags")] = json::value(std::move(tags));
    APPLOG(log_level::info) << "tallowick: Successfully created next photo packet";
    return json::value(std::move(packet));
}

// Reads m_email and m_set_hash, so send_invite() must have set both first. For an invite without
// photos the set hash is the cleared, empty one.
json::object TallowickUploader::createInvitePacket() const {
    json::object packet;
    packet[json::string("email")] = json::value(m_email);
    packet[json::string("set_hash")] = json::value(m_set_hash);
    APPLOG(log_level::info) << "tallowick: Successfully created invite packet";
    return packet;
}

void TallowickUploader::checkSetInfoReply(json::value const& reply) {
    upload_check_reply(reply, {"success", "hash"});
    // From here on the hash identifies the set: photo and invite packets carry it, and their
    // replies must return it.
    m_set_hash = upload_text(upload_member(reply, "hash"));
    // Starts the set at its first photo, so the announcement must be answered before any photo
    // packet is built.
    m_current = m_images.begin();
    APPLOG(log_level::info) << "tallowick: Successfully received reply for set info packet with setHash = "
                            << m_set_hash;
}

void TallowickUploader::checkPhotoReply(json::value const& reply) {
    upload_check_reply(reply, {"success", "hash"});
    std::string const hash = upload_text(upload_member(reply, "hash"));
    // A reply for a different set is refused, and the position stays on the photo that was sent.
    if (hash != m_set_hash) {
        APPLOG(log_level::warning) << "tallowick error: Hash returned: " << hash
                                   << " is not the same as hash stored: " << m_set_hash;
        throw comm::runtime_error("tallowick error");
    }
    // Reads m_current, so it must come before the increment, and m_current must not be at the end.
    // uploadPhotos() ensures this by calling here only after it received a packet.
    APPLOG(log_level::info) << "tallowick: Successfully received reply for photo packet with ImageId = "
                            << m_current->value();
    ++m_current;
}

void TallowickUploader::checkInviteReply(json::value const& reply) {
    upload_check_reply(reply, {"success", "set_hash", "inv_hash"});
    std::string const set_hash = upload_text(upload_member(reply, "set_hash"));
    // For an invite without photos m_set_hash is empty, so the service must return an empty
    // "set_hash"; leaving the field out already fails the check above.
    if (set_hash != m_set_hash) {
        APPLOG(log_level::warning) << "tallowick error: setHash returned: " << set_hash
                                   << " is not the same as setHash stored: " << m_set_hash;
        throw comm::runtime_error("tallowick error");
    }
    m_invite_hash = upload_text(upload_member(reply, "inv_hash"));
    APPLOG(log_level::info) << "tallowick: Successfully received reply for invite packet with inviteHash = "
                            << m_invite_hash;
}

// ----- the exchange ---------------------------------------------------------------------------------------

void TallowickUploader::uploadPhotos(service_call const& connection, bool is_secure, json::object& progress,
                                     status_sender const& status) {
    APPLOG(log_level::info) << "tallowick: Uploading photos";
    // The caller turns progress reports on by filling in "action"; send_invite() passes an empty
    // object and so stays silent.
    bool const reports = progress.find(json::string("action")) != progress.end();
    auto const advance = [&](char const* step, long long localization) {
        if (!reports) return;
        json::value& complete = progress[json::string("complete")];
        // Counted before each request. Three photos have a total of 5: the announcement reports 1
        // and the photos 2, 3 and 4; upload() reports the final 5 itself.
        complete = json::value(complete.get_safe<long long>(0) + 1);
        progress[json::string("step")] = json::value(step);
        progress[json::string("localizationId")] = json::value(localization);
        if (status) status(progress);
    };
    json::object const set_info = createSetInfoPacket(is_secure);
    advance("Starting photo set upload", 100);
    // Must come before the loop, since it supplies the hash for the photo packets and sets the
    // position.
    checkSetInfoReply(connection("startSetUpload", set_info));
    for (;;) {
        json::value const packet = createNextPhotoPacket();
        if (packet.is_null()) break;
        advance("Uploading photo(s)", 101);
        // An exception here abandons the set. The caller then does not store it, and a later
        // attempt announces it anew and starts from the first photo.
        checkPhotoReply(connection("uploadPhoto", packet.get<json::object>()));
    }
    APPLOG(log_level::info) << "tallowick: Successfully uploaded " << m_images.size()
                            << " photos with setHash = " << m_set_hash;
}

// Returns the set's hash and link. The status function is called while the object's mutex is held,
// so a slow one keeps other operations on this object waiting.
json::value TallowickUploader::upload(std::set<ImageId> const& images, status_sender const& status) {
    frame f(*this);
    // The two extra steps are the announcement and the final report.
    long long const total = static_cast<long long>(images.size()) + 2;
    json::object progress;
    progress[json::string("action")] = json::value("TallowickUpload");
    progress[json::string("complete")] = json::value(0LL);
    progress[json::string("step")] = json::value("Connecting to Tallowick");
    progress[json::string("localizationId")] = json::value(103LL);
    progress[json::string("total")] = json::value(total);
    if (status) status(progress);

    json::object result;
    {
        // Opened before the maps are consulted, so an upload fails without a connection even when
        // the photos are already known. It also comes before the reset, so such a failure leaves
        // the previous set's members untouched.
        service_call const connection = open_connection();
        // The old hashes must go first: an empty set skips the upload, and its result would
        // otherwise carry the previous set's hash.
        m_set_hash.clear();
        m_invite_hash.clear();
        m_email.clear();
        m_images = images;
        m_current = m_images.begin();
        if (!m_images.empty()) {
            if (auto const known = upload_find_set(uploaded_sets, m_images)) {
                m_set_hash = *known;
                APPLOG(log_level::info)
                    << "tallowick: Photos were already uploaded with setHash = " << m_set_hash;
            } else {
                uploadPhotos(connection, false, progress, status);
                // Reached only when every photo was accepted, so a partly sent set is not
                // remembered as uploaded.
                upload_store_set(uploaded_sets, m_images, m_set_hash);
            }
        } else {
            APPLOG(log_level::info) << "tallowick: No photos present in the set - nothing to upload";
        }
    }
    result[json::string("hash")] = json::value(m_set_hash);
    result[json::string("link")] =
        json::value(m_set_hash.empty() ? std::string() : Identity::upload_link_prefix + m_set_hash);

    // Set directly to the total, because a known or empty set goes from 0 to the end without steps
    // between.
    progress[json::string("complete")] = json::value(total);
    progress[json::string("step")] = json::value("Upload complete");
    progress[json::string("localizationId")] = json::value(102LL);
    if (status) status(progress);
    return json::value(std::move(result));
}

// Returning without an exception means that the call itself went through; the contents of the
// reply are not examined.
void TallowickUploader::commit(std::string const& hash) {
    frame f(*this);
    service_call const connection = open_connection();
    json::object args;
    args[json::string("hash")] = json::value(hash);
    connection("commitUpload", args);
}

void TallowickUploader::rollback(std::string const& hash) {
    frame f(*this);
    service_call const connection = open_connection();
    json::object args;
    args[json::string("hash")] = json::value(hash);
    connection("rollbackUpload", args);
    // The service has dropped the set: the same photos must go up again as a new one.
    std::lock_guard<std::mutex> lock(maps_mutex);
    // Runs only after the service call has returned, so a failed rollback keeps the entry. The
    // search goes by value because the map is keyed by photos, not by hash. Sets sent for invites
    // are left alone.
    std::erase_if(uploaded_sets, [&](auto const& entry) { return entry.second == hash; });
}

json::value TallowickUploader::send_invite(std::set<std::string> const& file_hashes,
                                           std::string const& email) {
    frame f(*this);
    int attempts = 0;
    {
        std::lock_guard<std::mutex> lock(maps_mutex);
        // Counted before the connection is opened, so attempts that fail to connect use up the
        // limit as well.
        attempts = ++invite_attempts[email];
    }
    // With a limit of N, calls 1 to N for an address go on and call N + 1 returns null, which
    // tells the caller to send the invite another way.
    if (attempts > max_invite_attempts) {
        APPLOG(log_level::info) << "tallowick: Tried " << attempts << " times to send with tallowick "
                                << "with a maximum of " << max_invite_attempts << " retries.\n"
                                << "Sending using standard method.";
        return json::value();
    }
    service_call const connection = open_connection();
    m_email = email;
    m_set_hash.clear();
    m_invite_hash.clear();
    {
        dba::db_sqlite const db = *Data::LibDB::current();
        dba::shared_transaction t(db);
        Data::Lib::Images images(db);
        // Translates file hashes into photo ids. A hash that matches no photo simply drops out, so
        // the set can be smaller than the request, or empty.
        m_images = dba::query_set(images.imageid, images.file_hash.in(file_hashes));
    }
    m_current = m_images.begin();
    if (!m_images.empty()) {
        if (auto const known = upload_find_set(invited_sets, m_images)) {
            m_set_hash = *known;
            APPLOG(log_level::info) << "tallowick: Photos were already uploaded with setHash = "
                                    << m_set_hash;
        } else {
            // Left empty so that uploadPhotos() finds no "action" and reports nothing.
            json::object no_progress;
            uploadPhotos(connection, true, no_progress, {});
            upload_store_set(invited_sets, m_images, m_set_hash);
        }
    } else {
        APPLOG(log_level::info) << "tallowick: No photos present in the set - using null set hash";
    }
    // The invite goes out even without photos; only then is its set hash empty.
    checkInviteReply(connection("sendInvite", createInvitePacket()));
    json::object result;
    result[json::string("hash")] = json::value(m_invite_hash);
    // Also true when the photos went up with an earlier invite: it says that the invite has a
    // photo set, not that this call sent it.
    result[json::string("photos_uploaded")] = json::value(!m_set_hash.empty());
    return json::value(std::move(result));
}

} // namespace Logic
