// The detection of one photo: faces, landmarks, face pictures and templates found on the turned photo,
// reconciled with the faces the photo already has, and stored in one transaction.

#include "FaceDetectionDetail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/thread.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "stdext/binary.hpp"
#include "vmk/faces.hpp"
#include "vmk/galleries.hpp"
#include "vmk/geometry.hpp"
#include "vmk/image_views.hpp"

namespace Logic::face_detection {

namespace {

using applog::log_level;
using Data::Lib::FaceId;
using Data::Lib::PersonId;

// Photos above this many pixels are shrunk for detection to about this many.
constexpr float detection_pixels = 2097152.0f;
// A face box from the eyes is this much larger than the eyes' box; one from the attributes this much.
constexpr float eye_box_factor = 1.2f;
constexpr float attribute_box_factor = 1.3f;
// The stored eyes sit this fraction of the eye distance above the landmarks.
constexpr double eye_lift = 0.0467;

// do_face_detection reads these crosswise: the library's right eye becomes the row's left eye and
// its left eye the row's right one. Undoing the crossing on one side would turn the sign of the
// eye shift computed there, and the stored eyes would land below the landmarks instead of above.
enum landmark_category : int { library_left_eye = 0, library_right_eye = 1 };

// A static inside a function exists from its first use, so the setter and the detection share one
// hook without depending on the order in which static objects are built. An empty function stands
// for no hook.
std::function<void(Data::Lib::ImageId const&)>& detection_hook() {
    static std::function<void(Data::Lib::ImageId const&)> hook;
    return hook;
}

// x below 0 becomes 0, x at or past the side's end its last pixel.
float clamp_to(float v, int side) {
    if (v < 0) return 0;
    // On a side of 100, 99.7 stays as it is while 100 and more become 99.
    if (v >= static_cast<float>(side)) return static_cast<float>(side - 1);
    return v;
}

vmk_coordinate_type clamp_point(vmk_coordinate_type p, CvSize const& size) {
    return {clamp_to(p.x, size.width), clamp_to(p.y, size.height)};
}

// Goes from the turned photo back to the unedited one in floats, so that eye positions keep their
// fractions.
vmk_coordinate_type to_original(vmk_coordinate_type const& p, CvSize const& size,
                                json::array const& rotation) {
    CvPoint2D32f const q = point2d_to_original(cvPoint2D32f(p.x, p.y), size, rotation);
    return {q.x, q.y};
}

// The opposite direction to to_original, but through whole pixels: the casts cut the fraction, so
// 10.9 goes in as 10. Here it serves to place the centres used for matching, not for values that
// are stored.
vmk_coordinate_type to_processed(float x, float y, CvSize const& size, json::array const& rotation) {
    CvPoint const q = point_to_processed(cvPoint(static_cast<int>(x), static_cast<int>(y)), size, rotation);
    return {static_cast<float>(q.x), static_cast<float>(q.y)};
}

// An existing face of the photo, as matching and downgrading need it.
struct existing_face {
    FaceId id;
    bool has_eyes = false;
    // Both eyes are kept as stored, on the unedited photo, and mean something only when has_eyes
    // is set; the centre below lives on the turned photo. The two must not be mixed in one
    // computation.
    vmk_coordinate_type left_eye{};
    vmk_coordinate_type right_eye{};
    unsigned serial_number = 0;
    boost::optional<vmk_coordinate_type> centre; // on the processed photo; none: invalid
};

struct detected_face {
    vmk_face_attributes_type attributes{};
};

} // namespace

// Reduces a list of manipulations to its rotation in one normal form: an empty list for no turn,
// otherwise a single rotate entry of 90, 180 or 270. The first object with a rotate key decides
// and later ones are ignored. do_face_detection compares such lists for equality, so two equal
// turns have to give equal lists.
json::array rotation_manipulations(json::array const& manipulations) {
    static json::string const rotate_key("rotate");
    for (json::value const& entry : manipulations) {
        if (!entry.is_type<json::object>()) continue;
        json::object const& object = entry.get<json::object>();
        auto const it = object.find(rotate_key);
        if (it == object.end()) continue;
        double const a = it->second.to_real();
        // Rounds to the nearest quarter turn, halves upwards: 44 gives 0, 45 gives 1. The mask
        // below then folds full turns and negative angles into 0 to 3: 450 gives 5 and so 1,
        // stored as 90; -90 gives -1 and so 3, stored as 270.
        long long const quarters = static_cast<long long>(std::floor(a / 90.0 + 0.5));
        long long const r = quarters & 3;
        if (r == 0) return json::array();
        json::object turn;
        turn[rotate_key] = json::value(r * 90);
        json::array list;
        list.push_back(json::value(turn));
        return list;
    }
    return json::array();
}

// Starts from the library's defaults and overrides what do_face_detection relies on: landmarks and
// automatic extraction are on, so that one detect_faces call also yields the eyes and templates
// read afterwards. Best-face-only is off because a photo may show several people, and thumbnails
// are off because the face pictures are cropped from the photo by this code.
vmk::context_type make_detection_context() {
    APPLOG(log_level::info) << "FaceDetector: vmk context";
    vmk_settings_type s = vmk::get_default_settings();
    s.detection_enabled = 1;
    s.min_size = 3;
    s.max_size = 100;
    s.adaptive_min_size = 0.01f;
    s.adaptive_max_size = 1.0f;
    s.detection_threshold = 0.5f;
    s.use_search_region = 0;
    s.use_serial_face_detection = 1;
    s.num_detection_threads = 1;
    s.search_pruning_aggressiveness = 2;
    s.detect_best_face_only = 0;
    s.extract_thumbnails = 0;
    s.landmarks_enabled = 1;
    s.landmark_range = 3;
    s.manual_landmarks = 0;
    s.tracking_enabled = 0;
    s.extraction_enabled = 1;
    s.recognizer = 0;
    s.automatic_extraction = 1;
    s.automatic_thumbnail_extraction = 0;
    vmk::context_type context = vmk::initialize_context(s);
    APPLOG(log_level::info) << "FaceDetector: initialize vmk (done)";
    return context;
}

void set_detection_hook(std::function<void(Data::Lib::ImageId const&)> hook) {
    detection_hook() = std::move(hook);
}

// Detects on the turned photo without touching the database, then opens it and reconciles: faces
// without person are deleted, the remaining ones are matched to detections, unmatched ones with
// eyes are downgraded, and each detection is written to a matched or a new row. Coordinates live
// on the turned photo during matching and cropping and are mapped to the unedited photo for
// storing. Returns false, with nothing written, when the database has closed or the photo's
// rotation has changed meanwhile.
bool do_face_detection(Data::Lib::ImageId const& id, boost::shared_ptr<IplImage const> const& photo,
                       CvSize const& unedited_size, json::array const& rotation,
                       boost::weak_ptr<dba::db_sqlite::connection> const& weak_db,
                       vmk::context_type const& context) {
    vmk::const_raw_image_ptr const photo_view = vmk::raw_image_from_iplimage(photo);

    // The pixel count in 64 bits: a 32-bit product wraps for photos of 2^31 pixels and more.
    std::int64_t const pixels = static_cast<std::int64_t>(unedited_size.width) * unedited_size.height;
    float const area = static_cast<float>(pixels);
    float f = 1.0f;
    boost::shared_ptr<IplImage const> detection_image = photo;
    if (area > detection_pixels) {
        // The square root turns a ratio of pixel counts into a ratio of sides: 4096x2048 has four
        // times the limit, so f is 2 and detection runs on 2048x1024. A quarter turn swaps the
        // sides but not their product, so the unedited size can decide for the turned photo.
        // Results are multiplied by f later.
        f = std::sqrt(area * (1.0f / detection_pixels));
        int const w = static_cast<int>(std::lround(static_cast<float>(photo->width) / f));
        int const h = static_cast<int>(std::lround(static_cast<float>(photo->height) / f));
        APPLOG(log_level::info) << "do_face_detection: scaling image"
                                << " from " << photo->width << "x" << photo->height << " to " << w << "x"
                                << h;
        boost::shared_ptr<IplImage> scaled = cvCreateSharedImage(w, h, IPL_DEPTH_8U, photo->nChannels);
        cvResize(photo.get(), scaled.get(), CV_INTER_AREA);
        detection_image = scaled;
    }

    APPLOG(log_level::info) << "do_face_detection: create image";
    vmk::const_raw_image_ptr const detection_view = vmk::raw_image_from_iplimage(detection_image);
    vmk::image_ptr const image = vmk::create_image(*detection_view);
    // Lets an interrupted thread leave before the detection starts; nothing has been written by
    // then.
    boost::this_thread::interruption_point();

    APPLOG(log_level::info) << "do_face_detection: detect faces";
    boost::shared_ptr<vmk_face_list_type> const faces = vmk::detect_faces(context, image);
    int const n = faces->length;
    APPLOG(log_level::info) << "do_face_detection: " << n << " faces found";
    std::map<int, stdx::binary> templates;
    // Keyed by the detection's index, the same index the writing loop uses. A face without
    // template has no entry, which later sends it down the path without eyes.
    for (int i = 0; i < n; ++i)
        if (vmk::face_has_template(context, faces->faces[i]))
            templates[i] = vmk::flatten_face(context, faces->faces[i]);
    APPLOG(log_level::info) << "do_face_detection: " << templates.size() << " templates extracted";

    // Runs after the detection and before the database is opened, so a change the hook makes to
    // the photo's row is seen by the rotation check below.
    if (detection_hook()) detection_hook()(id);

    // Locked only now, so that the detection does not keep the connection open while it runs. From
    // here on the shared pointer holds it until the function ends.
    boost::shared_ptr<dba::db_sqlite::connection> const held = weak_db.lock();
    if (!held) {
        APPLOG(log_level::warning) << "FaceDetection[" << id.value() << "] "
                                   << "database has been closed";
        return false;
    }
    dba::db_sqlite const db(held);
    Notifier notifier(db);
    Data::Lib::Images images(db);
    Data::Lib::Faces face_rows(db);

    if (dba::query(dba::select(images.manipulations), images.imageid == id) == 1) {
        json::array const stored =
            images.manipulations.is_null() ? json::array() : images.manipulations.get();
        // The faces were found on a photo turned by the given rotation. If the stored one differs
        // by now, their positions would be mapped back wrongly, so the result is dropped. Both
        // sides are in the normal form of rotation_manipulations; other changed manipulations do
        // not matter.
        if (rotation_manipulations(stored) != rotation) return false;
    }

    // Faces without person go, with their pictures and templates.
    {
        Data::Lib::Faces q(db);
        // The ids are read once and used for all three deletes, so pictures, templates and rows go
        // for the same faces, the rows last.
        std::set<FaceId> const unnamed = dba::query_set(q.faceid, q.imageid == id && q.personid.isNull());
        if (!unnamed.empty()) {
            Data::Lib::ExtractedFaces extracted(db);
            extracted.deleteWhere(extracted.faceid.in(unnamed));
            Data::Lib::FaceTemplates stored_templates(db);
            stored_templates.deleteWhere(stored_templates.faceid.in(unnamed));
            Data::Lib::Faces d(db);
            d.deleteWhere(d.faceid.in(unnamed));
        }
    }

    // The remaining faces and their centres on the processed photo.
    std::vector<existing_face> existing;
    {
        Data::Lib::Faces q(db);
        for (dba::query(dba::select_set(q), q.imageid == id); q.current_row() < q.rows(); ++q) {
            existing_face e;
            e.id = q.faceid.get();
            e.serial_number = q.serial_number.get();
            e.has_eyes = !q.left_eye_x.is_null() && !q.left_eye_y.is_null() && !q.right_eye_x.is_null() &&
                         !q.right_eye_y.is_null();
            if (e.has_eyes) {
                e.left_eye = {q.left_eye_x.get(), q.left_eye_y.get()};
                e.right_eye = {q.right_eye_x.get(), q.right_eye_y.get()};
                vmk_coordinate_type const l =
                    to_processed(e.left_eye.x, e.left_eye.y, unedited_size, rotation);
                vmk_coordinate_type const r =
                    to_processed(e.right_eye.x, e.right_eye.y, unedited_size, rotation);
                // The midpoint in whole pixels: x values 100 and 205 give 152.
                int const cx = (static_cast<int>(l.x) + static_cast<int>(r.x)) / 2;
                int const cy = (static_cast<int>(l.y) + static_cast<int>(r.y)) / 2;
                e.centre = vmk_coordinate_type{static_cast<float>(cx), static_cast<float>(cy)};
            } else if (!q.bbox_x.is_null() && !q.bbox_y.is_null() && !q.bbox_w.is_null() &&
                       !q.bbox_h.is_null()) {
                // No half width is added, because bbox_x and bbox_y hold the box's centre, as the
                // writes further down show.
                e.centre = to_processed(static_cast<float>(q.bbox_x.get()),
                                        static_cast<float>(q.bbox_y.get()), unedited_size, rotation);
            } else if (!q.tag_x.is_null() && !q.tag_y.is_null()) {
                e.centre = to_processed(static_cast<float>(q.tag_x.get()), static_cast<float>(q.tag_y.get()),
                                        unedited_size, rotation);
            } else {
                APPLOG(log_level::warning) << "face " << e.id.value() << " is invalid";
            }
            // A face without centre is recorded too. It matches no detection and, having no eyes,
            // is not downgraded either, so its row stays as it is.
            existing.push_back(e);
        }
    }

    std::vector<vmk_face_attributes_type> attributes(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        attributes[static_cast<std::size_t>(j)] = vmk::get_face_attributes(faces->faces[j]);
        // Brings the box from the shrunk image back to the size of the turned photo, where the
        // existing centres lie.
        if (f != 1.0f) vmk::scale_box(attributes[static_cast<std::size_t>(j)], f);
    }

    // Candidates: an existing face whose centre lies strictly inside a detection's circle of radius
    // min(width, height); nearest pairs first, equal distances in the order found.
    std::multimap<float, std::pair<int, std::size_t>> candidates;
    for (std::size_t k = 0; k < existing.size(); ++k) {
        if (!existing[k].centre) continue;
        for (int j = 0; j < n; ++j) {
            vmk_face_attributes_type const& a = attributes[static_cast<std::size_t>(j)];
            float const dx = a.position.x - existing[k].centre->x;
            float const dy = a.position.y - existing[k].centre->y;
            float const r = std::min(a.width, a.height);
            float const d2 = dx * dx + dy * dy;
            // Squares are compared to spare the root. For a box of 80x100 the radius is 80: a
            // centre 79 pixels away is a candidate (6241 below 6400), one at exactly 80 is not.
            if (r * r > d2) candidates.emplace(d2, std::make_pair(j, k));
        }
    }
    std::vector<boost::optional<std::size_t>> taken_by(static_cast<std::size_t>(n));
    std::vector<bool> taken(existing.size(), false);
    // Greedy from the nearest pair on, so a detection and a face are each used at most once. If
    // faces A and B lie at squared distances 25 and 100 from detection 0, A takes it, and B's pair
    // is skipped; B can still get another detection from a later pair.
    for (auto const& c : candidates) {
        auto const [j, k] = c.second;
        if (taken_by[static_cast<std::size_t>(j)] || taken[k]) continue;
        taken_by[static_cast<std::size_t>(j)] = k;
        taken[k] = true;
    }

    // Named faces with eyes that no detection took keep their person as a box without eyes.
    for (std::size_t k = 0; k < existing.size(); ++k) {
        existing_face const& e = existing[k];
        if (taken[k] || !e.has_eyes) continue;
        APPLOG(log_level::info) << "downgrading detected face " << e.id.value();
        vmk_coordinate_type centre{}, size{};
        float angle = 0;
        // Works on the stored eyes, which lie on the unedited photo already, so neither the centre
        // nor the angle needs the photo's rotation here, unlike in the writing loop.
        vmk::face_box_from_eyes(centre, size, angle, e.left_eye, e.right_eye);
        centre = clamp_point(centre, unedited_size);
        Data::Lib::Faces w(db);
        w.bbox_x.set(static_cast<int>(std::lround(centre.x)));
        w.bbox_y.set(static_cast<int>(std::lround(centre.y)));
        w.bbox_w.set(static_cast<int>(eye_box_factor * size.x));
        w.bbox_h.set(static_cast<int>(eye_box_factor * size.y));
        w.bbox_rotate.set(-angle);
        w.left_eye_x.set_null();
        w.left_eye_y.set_null();
        w.right_eye_x.set_null();
        w.right_eye_y.set_null();
        w.dirty_sem.set_null();
        w.serial_number.set(e.serial_number + 1);
        w.updateRow(e.id);
    }

    std::map<FaceId, unsigned> sn_map;
    {
        std::set<FaceId> taken_ids;
        for (std::size_t k = 0; k < existing.size(); ++k)
            if (taken[k]) taken_ids.insert(existing[k].id);
        // Taken faces were left out of the downgrade above, so their numbers are unchanged. Each
        // id looked up in the writing loop comes from this set.
        if (!taken_ids.empty()) {
            Data::Lib::Faces q(db);
            sn_map = dba::query_map(q.faceid, q.serial_number, q.faceid.in(taken_ids));
        }
    }

    // The turn of the whole photo. It is subtracted from a face's own angle when storing, because
    // rows describe the unedited photo: a turn of 90 and a face angle of 5 give -95.
    float const turned = total_rotation(unedited_size, rotation);
    for (int j = 0; j < n; ++j) {
        vmk_face_attributes_type const& a = attributes[static_cast<std::size_t>(j)];
        boost::shared_ptr<vmk_landmark_list_type> const landmarks = vmk::get_face_landmarks(faces->faces[j]);
        // Must match the scaling of the attributes above: eyes left at the shrunk size would put
        // box and crop in the wrong place.
        if (f != 1.0f) vmk::scale_landmarks(*landmarks, f);
        APPLOG_ASSERT(a.num_landmarks == landmarks->length);
        APPLOG(log_level::debug) << "vmk: face " << a.confidence
                                 << (a.num_landmarks >= 1 ? " with landmarks" : "");
        boost::optional<vmk_coordinate_type> left, right;
        for (int m = 0; m < landmarks->length; ++m) {
            vmk_landmark_type const& l = landmarks->landmarks[m];
            if (l.category == library_right_eye) left = l.position;
            if (l.category == library_left_eye) right = l.position;
        }
        auto const tpl = templates.find(j);
        // Eyes are stored only together with a template. If one of the three is missing, the box
        // comes from the attributes, the eye columns become NULL and no template is written.
        bool const eye_path = left && right && tpl != templates.end();

        Data::Lib::Faces w(db);
        vmk::raw_image_ptr crop;
        if (eye_path) {
            vmk_coordinate_type c{}, s{};
            float theta = 0;
            vmk::face_box_from_eyes(c, s, theta, *left, *right);
            // The row gets the clamped centre on the unedited photo, while c itself stays on the
            // turned photo for the crop below.
            vmk_coordinate_type const centre =
                clamp_point(to_original(c, unedited_size, rotation), unedited_size);
            w.bbox_x.set(static_cast<int>(centre.x));
            w.bbox_y.set(static_cast<int>(centre.y));
            // Enlarged before both uses, so that the stored box and the cropped picture show the
            // same area, apart from the fraction the row loses.
            s = eye_box_factor * s;
            w.bbox_w.set(static_cast<int>(s.x));
            w.bbox_h.set(static_cast<int>(s.y));
            w.bbox_rotate.set(-turned - theta);
            // Shifts both eyes at right angles to the line between them, so the lift follows a
            // tilted head. With left (100, 200) and right (200, 200) ox is 0 and oy is -4.67,
            // which is upwards as y grows downwards.
            float const ox = static_cast<float>(eye_lift * static_cast<double>(right->y - left->y));
            float const oy = static_cast<float>(eye_lift * static_cast<double>(left->x - right->x));
            vmk_coordinate_type const l2 = to_original({left->x + ox, left->y + oy}, unedited_size, rotation);
            vmk_coordinate_type const r2 =
                to_original({right->x + ox, right->y + oy}, unedited_size, rotation);
            w.left_eye_x.set(l2.x);
            w.left_eye_y.set(l2.y);
            w.right_eye_x.set(r2.x);
            w.right_eye_y.set(r2.y);
            w.dirty_sem.set(1u);
            // Cut from the full-size turned photo, not from the shrunk detection image, hence with
            // the unmapped centre and the face's own angle.
            crop = vmk::crop_rotated_box(*photo_view, c, s, theta);
        } else {
            vmk_coordinate_type const centre =
                clamp_point(to_original(a.position, unedited_size, rotation), unedited_size);
            w.bbox_x.set(static_cast<int>(centre.x));
            w.bbox_y.set(static_cast<int>(centre.y));
            float const width = a.width * attribute_box_factor;
            float const height = a.height * attribute_box_factor;
            w.bbox_w.set(static_cast<int>(width));
            w.bbox_h.set(static_cast<int>(height));
            w.bbox_rotate.set(-turned - a.roll);
            w.left_eye_x.set_null();
            w.left_eye_y.set_null();
            w.right_eye_x.set_null();
            w.right_eye_y.set_null();
            w.dirty_sem.set_null();
            crop = vmk::crop_rotated_box(*photo_view, a.position, {width, height}, a.roll);
        }

        FaceId face;
        unsigned serial = 0;
        // A matched detection overwrites the row of its existing face, which keeps its id, and
        // with it the person, and its serial number. Otherwise a new row starts at serial 0, and
        // its id is known only after the insert, which therefore comes before the picture and the
        // template.
        if (auto const k = taken_by[static_cast<std::size_t>(j)]) {
            face = existing[*k].id;
            auto const it = sn_map.find(face);
            APPLOG_ASSERT(it != sn_map.end());
            serial = it->second;
            w.serial_number.set(serial);
            w.updateRow(face);
        } else {
            w.imageid.set(id);
            w.serial_number.set(0u);
            w.insert(&w.faceid);
            face = w.faceid.get();
        }
        // Leaves before the commit at the end, as does any other exception on the way.
        if (!crop) throw std::runtime_error("face extraction failed");
        Data::Lib::ExtractedFaces(db).save_face(face, serial, vmk::iplimage_from_raw_image(crop));
        if (eye_path) {
            // A taken-over face may still hold the template of an earlier detection: it is replaced.
            Data::Lib::FaceTemplates t(db);
            t.deleteWhere(t.faceid == face);
            t.faceid.set(face);
            t.vmk_template.set(tpl->second);
            t.insert();
        }
    }

    {
        Data::Lib::Images u(db);
        u.processed.set(Data::Lib::Images::detected);
        // Exactly one row has to change; another count means that the photo's row is gone.
        if (u.updateWhere(u.imageid == id) != 1) APPLOG_ASSERT(!"database failure");
    }

    {
        Data::Lib::Faces q(db);
        // Comes after the writing loop because it reads what the loop stored: the persons of
        // matched faces and the dirty_sem set on the path with eyes.
        std::set<PersonId> const persons =
            dba::query_set(q.personid, q.imageid == id && q.personid.isNotNull());
        if (!persons.empty()) {
            Data::Lib::Faces d(db);
            std::set<PersonId> const dirty = dba::query_set(
                d.personid, d.imageid == id && d.personid.isNotNull() && d.dirty_sem.isNotNull());
            if (!dirty.empty()) {
                Data::Lib::Persons p(db);
                // The database does the addition, so the count is raised for all these persons in
                // one statement without being read here.
                p.dirty_sem.value().set_expression(p.dirty_sem + dba::sql_number(1));
                p.updateWhere(p.personid.in(dirty));
            }
            Data::Lib::Persons p(db);
            std::set<PersonId> const without =
                dba::query_set(p.personid, p.personid.in(persons) && p.thumbid.isNull());
            // Needs the face pictures saved above, so it runs last before the commit.
            for (PersonId const& person : without)
                Data::Lib::Persons(db).auto_select_thumbnail(person);
        }
    }

    APPLOG(log_level::info) << "do_face_detection: commit";
    notifier.commit();
    APPLOG(log_level::info) << "do_face_detection: done";
    return true;
}

} // namespace Logic::face_detection
