// The face methods of the interface session: putting persons on faces and taking them off, marks that a
// face is not a given person, and faces drawn, moved and resized by the user. Every method works in one
// unique transaction; the face events the data layer registers are posted only after its commit, so a
// failed call posts nothing. Only "assignFaces" and "editFace" record undo. Beside them, the pictures of
// faces and persons, the persons waiting for review and the suspect threshold.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "UI_FaceGeometry.hpp"

#include "Data/IdTypeOps.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

using Data::Lib::ExtractedFaces;
using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::FacesImages;
using Data::Lib::FaceSuspects;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::NotPersons;
using Data::Lib::PersonId;
using Data::Lib::Persons;

// ----- geometry ----------------------------------------------------------------------------------------

namespace face_geometry {

// The edit list does its work in the image library. The result is not bounded, so a point outside
// the visible photo can land outside the original; callers that need a valid pixel use
// map_point_clamped.
CvPoint map_point(CvPoint point, CvSize original, json::array const& edits) {
    return ::point_to_original(point, original, edits);
}

// For an original 4000 wide, an x of -5 becomes 0 and an x of 4000 becomes 3999. The lower bound
// is applied first, so the upper test sees a value that is already at least 0.
CvPoint map_point_clamped(CvPoint point, CvSize original, json::array const& edits) {
    CvPoint p = map_point(point, original, edits);
    p.x = std::max(p.x, 0);
    p.y = std::max(p.y, 0);
    if (p.x >= original.width) p.x = original.width - 1;
    if (p.y >= original.height) p.y = original.height - 1;
    return p;
}

// Works in two coordinate systems: the limits and the centre are computed in pixels of the edited
// photo, and only the finished centre is mapped to the original. On a shown photo of 4000 by 3000,
// a box at (3900, 100) of 300 by 201 becomes 100 by 201, with its centre at (3950, 200) before
// mapping.
stored_box corner_box(CvRect box, CvSize original, json::array const& edits) {
    CvSize const shown = ::processed_size(original, edits);
    int left = std::max(box.x, 0);
    int top = std::max(box.y, 0);
    // A corner past the right or bottom edge moves to the last pixel, so at least one pixel
    // remains between it and the edge for the size below.
    if (left >= shown.width) left = shown.width - 1;
    if (top >= shown.height) top = shown.height - 1;
    int const width = std::min(shown.width - left, box.width);
    int const height = std::min(shown.height - top, box.height);
    stored_box out;
    out.centre = map_point_clamped(cvPoint(left + width / 2, top + height / 2), original, edits);
    out.size = cvSize(width, height);
    // The box is upright on the edited photo, so on the original it is tilted by the opposite of
    // the total turn of the edits.
    out.rotate = -::total_rotation(original, edits);
    return out;
}

// The value is brought to a double whatever its json kind, then one range test at the end covers
// all kinds. The result is not reduced to a single turn; box_angle does that.
double box_angle_argument(json::value const& angle) {
    // Whole turns are taken off by modular arithmetic, but a value must still be a number of degrees
    // that single precision holds with some meaning; NaN and infinities have none.
    constexpr double limit = 2147483648.0;
    double degrees = 0;
    switch (angle.kind()) {
    case json::kind::integer:
        degrees = static_cast<double>(angle.get<long long>());
        break;
    case json::kind::real:
        degrees = angle.get<double>();
        break;
    case json::kind::string: {
        std::string const text = angle.get<json::string>().str();
        char const* const begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        degrees = std::strtod(begin, &end);
        // strtod skips blanks before the number but stops at those after it, so they are stepped
        // over here: "12.5 " gives 12.5, while "12.5x" leaves an unread character and is refused.
        while (end && *end && std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        if (end == begin || !end || *end != '\0') throw std::logic_error("invalid box angle");
        break;
    }
    // The kinds are listed without a default branch. The read as a number throws for each of them,
    // so the range test below is not reached.
    case json::kind::null:
    case json::kind::boolean:
    case json::kind::binary:
    case json::kind::array:
    case json::kind::object:
        degrees = angle.get<double>(); // json::bad_get
        break;
    }
    // strtod also reads texts such as "nan" and "inf", and returns an infinity for a number too
    // large for a double; this test refuses them. Exactly 2147483648 still passes.
    if (!std::isfinite(degrees) || std::fabs(degrees) > limit) throw std::logic_error("invalid box angle");
    return degrees;
}

// The subtraction is done in single precision and the reduction in double. Values already within
// [-180, 360] return unchanged, so 270 stays 270 and is not turned into -90.
float box_angle(double degrees, CvSize original, json::array const& edits) {
    float const angle = static_cast<float>(degrees) - ::total_rotation(original, edits);
    double const a = angle;
    // For -190: adding 180 gives -10, fmod keeps -10, adding 360 gives 350, and taking 180 off
    // again gives 170, which is -190 plus one turn.
    if (a < -180.0) {
        // a + 360 k for the least k that reaches -180: [-180, 180).
        double m = std::fmod(a + 180.0, 360.0);
        // fmod keeps the sign of its first operand, so a negative remainder is lifted by one turn.
        // The next test keeps the upper end open should that addition round to a full 360.
        if (m < 0) m += 360.0;
        if (m >= 360.0) m = 0;
        return static_cast<float>(m - 180.0);
    }
    // 725 leaves a remainder of 5. 720 leaves 0, which is lifted to 360, because the range
    // excludes 0 and includes 360.
    if (a > 360.0) {
        // a - 360 k for the least k that comes down to 360: (0, 360].
        double m = std::fmod(a, 360.0);
        if (m <= 0) m += 360.0;
        return static_cast<float>(m);
    }
    return angle;
}

} // namespace face_geometry

namespace {

// True also when the key holds null. "assignFaces" and "editFace" depend on this difference: there
// a missing key and a null value ask for different things.
bool face_has_key(json::object const& args, char const* key) {
    return args.find(json::string(key)) != args.end();
}

// Unlike face_has_key, a key that holds null does not count here.
bool face_present(json::object const& args, char const* key) {
    return !arg(args, key).is_null();
}

// An array argument where any other type reads as empty.
json::array const& face_array_or_empty(json::object const& args, char const* key) {
    // Static because the function returns a reference: the empty array has to outlive the call. In
    // the other case the reference points into the arguments, which must outlive its use.
    static json::array const empty;
    json::value const& v = arg(args, key);
    return v.is_type<json::array>() ? v.get<json::array>() : empty;
}

// A coordinate: a json integer used as a 32-bit pixel value.
int face_coordinate(json::value const& v) {
    return static_cast<int>(v.get<long long>());
}

// Reads two elements without checking the size; the callers have checked the array first.
CvPoint face_point(json::array const& a) {
    return cvPoint(face_coordinate(a[0]), face_coordinate(a[1]));
}

// "Tag" of "addPersonToPhoto" and "updateTagPosition": an array of at least two coordinates.
json::array const& face_tag_argument(json::value const& v) {
    json::array const& tag = v.get<json::array>();
    if (tag.size() < 2) throw std::logic_error("invalid tag");
    return tag;
}

// "BBox": an array of at least four coordinates, in corner form.
CvRect face_corner_argument(json::value const& v, char const* function) {
    json::array const& bbox = v.get<json::array>();
    // The caller passes its own function name, so the report points at the interface method and
    // not at this helper.
    if (bbox.size() < 4) applog::assertion_failed("BBoxTuple.size() >= 4", function, __FILE__, __LINE__);
    return cvRect(face_coordinate(bbox[0]), face_coordinate(bbox[1]), face_coordinate(bbox[2]),
                  face_coordinate(bbox[3]));
}

// The centre-form "Box" of "newFace" and "editFace", read before any database work.
struct centre_box {
    CvPoint centre;
    CvSize size;
    double degrees = 0;
};

// Needs a box of four or five elements, which face_check_shapes and the callers' test for an empty
// box ensure. The fifth element is the angle; without it the box is upright as the user sees it,
// at 0 degrees.
centre_box face_centre_argument(json::array const& box) {
    centre_box out;
    out.centre = face_point(box);
    out.size = cvSize(face_coordinate(box[2]), face_coordinate(box[3]));
    if (box.size() > 4) out.degrees = face_geometry::box_angle_argument(box[4]);
    return out;
}

// The "Tag" and "Box" checks of "newFace" and "editFace".
void face_check_shapes(json::array const& tag, json::array const& box) {
    // Empty arrays pass both tests, since either argument may be left out. "newFace" itself
    // demands that at least one is given.
    if (!tag.empty() && tag.size() != 2) throw std::logic_error("invalid tag");
    if (!box.empty() && box.size() != 4 && box.size() != 5) throw std::logic_error("invalid box");
}

// What the geometry needs of a photo.
struct face_photo {
    // The size of the original file, before any edit, as the geometry functions expect.
    CvSize size;
    json::array edits;
};

// The three columns read here must be among those the caller selected. A photo without edits has a
// null list, which becomes an empty one.
face_photo face_photo_of(Images const& i) {
    return {cvSize(i.image_width.get(), i.image_height.get()), i.manipulations.get_value_or(json::array())};
}

// The photo of a new face: it exists and face detection has processed it.
face_photo face_processed_photo(dba::db_sqlite const& db, ImageId const& image) {
    Images i(db);
    // A missing photo and one that is not processed yet give the same error. The query also fills
    // the columns of `i` that are read next.
    if (dba::query(dba::select(i.image_width, i.image_height, i.manipulations),
                   i.imageid == image && i.processed > dba::sql_number(0)) != 1)
        throw comm::not_found_error("image not found or has not been processed");
    return face_photo_of(i);
}

bool face_person_exists(dba::db_sqlite const& db, PersonId const& person) {
    Persons p(db);
    return dba::count(dba::select(p.personid), p.personid == person) > 0;
}

// The number of the faces that take part in recognition (no manual tags) among `faces`.
std::size_t face_detected_count(dba::db_sqlite const& db, std::set<FaceId> const& faces) {
    // A null dirty_sem is what tells a manual tag from a detected face.
    Faces f(db);
    return static_cast<std::size_t>(
        dba::count(dba::select(f.faceid), f.faceid.in(faces) && f.dirty_sem.isNotNull()));
}

void face_require_detected(dba::db_sqlite const& db, std::set<FaceId> const& faces) {
    // The ids form a set, so a repeated id cannot upset the comparison: each id must match exactly
    // one detected face. One missing face or one manual tag refuses the whole call.
    if (face_detected_count(db, faces) != faces.size())
        throw comm::not_found_error("face not found or is manual tag");
}

// The sum is computed by the database within the update, with no prior read of the counter. In SQL
// null plus one stays null, so the increment does not turn a manual tag into a detected face.
dba::sql_number face_plus_one(dba::sql_number const& column) {
    return column + dba::sql_number(1);
}

// The persons whose thumbnail is one of the faces.
std::set<PersonId> face_thumbnail_owners(dba::db_sqlite const& db, std::set<FaceId> const& faces) {
    Persons p(db);
    return dba::query_set(p.personid, p.thumbid.in(faces));
}

} // namespace

// ----- "assignFaces", "assignPersonToFaces" --------------------------------------------------------------

json::value UI::assignFaces(json::object const& args) {
    // The arguments select one of four actions, tested in this order: a "NotPersonId" that is not
    // null, no "PersonId" key (create a person), a "PersonId" with a value (assign), and a null
    // "PersonId" (take the faces off their persons). Each change is written through the undo
    // record, which becomes the reply.
    std::set<FaceId> const faces = FaceId::from_array(arg(args, "FaceIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::undo_state::record r(undo_store());
    Faces f(db);

    if (json::value const& not_person = arg(args, "NotPersonId"); !not_person.is_null()) {
        PersonId const n(not_person);
        if (!face_person_exists(db, n)) throw comm::not_found_error("person not found");
        Faces q(db);
        // Only faces that now belong to this person lose their assignment; faces of other persons
        // keep theirs. The mark below is still passed all the faces.
        std::set<FaceId> const of_n = dba::query_set(q.faceid, q.faceid.in(faces) && q.personid == n);
        if (!of_n.empty()) f.assign_person(r, boost::none, of_n);
        NotPersons(db).insert_records(r, n, faces);
    } else if (!face_has_key(args, "PersonId")) {
        PersonId const person(newPerson(args));
        // The undo record also gets the deletion of the person just created, so undo covers the
        // person as well as the assignment.
        Persons(db).record_delete_person(r, person);
        f.assign_person(r, person, faces);
    } else if (json::value const& person_arg = arg(args, "PersonId"); !person_arg.is_null()) {
        PersonId const person(person_arg);
        if (!face_person_exists(db, person)) throw comm::not_found_error("person not found");
        f.assign_person(r, person, faces);
    } else {
        // Manual tags cannot be left without a person through this method; one among the faces
        // refuses the call.
        face_require_detected(db, faces);
        f.assign_person(r, boost::none, faces);
    }

    t.commit();
    return r.to_json();
}

// Does the work of "assignFaces" with direct updates and without undo, and returns null. The order
// of the steps matters in both branches, because several queries depend on the assignments as they
// were before the update.
json::value UI::assignPersonToFaces(json::object const& args) {
    std::set<FaceId> const faces = FaceId::from_array(arg(args, "FaceIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    if (json::value const& person_arg = arg(args, "PersonId"); !person_arg.is_null()) {
        PersonId const person(person_arg);
        {
            Persons w(db);
            w.dirty_sem.value().set_expression(face_plus_one(w.dirty_sem));
            // This update raises the person's change counter and checks in the same step that the
            // person exists.
            if (w.updateWhere(w.personid == person) != 1) throw comm::not_found_error("person not found");
        }
        Faces q(db);
        // Collected before the update below, after which none of the faces would be without a
        // person. Only these go into the event; faces moved from another person do not.
        std::set<FaceId> const unassigned =
            dba::query_set(q.faceid, q.faceid.in(faces) && q.personid.isNull());
        {
            Faces w(db);
            w.personid.set(person);
            // A face with a confirmed person no longer needs a suspected one or a cluster; its
            // rows of suspects are deleted further down for the same reason.
            w.suspectid.set_null();
            w.clusterid.set_null();
            // A lower count means that some id has no face. The throw leaves the transaction
            // uncommitted, including the counter raised above.
            if (w.updateWhere(w.faceid.in(faces)) != faces.size())
                throw comm::not_found_error("face not found");
        }
        FaceSuspects s(db);
        s.deleteWhere(s.faceid.in(faces));
        // Persons who still show one of these faces as their thumbnail need another choice. The
        // new owner is taken out of the set because it gets its own call after the loop.
        std::set<PersonId> owners = face_thumbnail_owners(db, faces);
        owners.erase(person);
        Persons p(db);
        for (PersonId const& owner : owners)
            p.auto_select_thumbnail(owner);
        p.auto_select_thumbnail(person);
        // Registered before the commit but posted after it, so listeners do not hear of an
        // assignment that failed.
        if (!unassigned.empty())
            Data::Lib::post_after_commit(db, Data::Lib::FacesAssigned(db, unassigned, person));
    } else {
        face_require_detected(db, faces);
        {
            Faces sub(db);
            Persons w(db);
            w.dirty_sem.value().set_expression(face_plus_one(w.dirty_sem));
            // Must run before the faces lose their persons: the subquery finds the persons to
            // touch through the assignments that the next update clears.
            w.updateWhere(w.personid.in(dba::subquery(dba::select(sub.personid), sub.faceid.in(faces))));
        }
        {
            Faces w(db);
            w.personid.set_null();
            w.dirty_sem.value().set_expression(face_plus_one(w.dirty_sem));
            // face_require_detected found every face within this same transaction, so a different
            // count here is an internal failure and not a bad argument.
            if (w.updateWhere(w.faceid.in(faces)) != faces.size()) APPLOG_ASSERT(!"database failure");
        }
        Persons p(db);
        for (PersonId const& owner : face_thumbnail_owners(db, faces))
            p.auto_select_thumbnail(owner);
    }

    t.commit();
    return json::value();
}

// ----- "setNotPerson", "unsetNotPerson" ------------------------------------------------------------------

json::value UI::setNotPerson(json::object const& args) {
    // Example with three faces: A belongs to the person, B to nobody, C to someone else. A loses
    // its person, A and B get the mark, and C is left as it is.
    PersonId const person(arg(args, "PersonId"));
    std::set<FaceId> const faces = FaceId::from_array(arg(args, "FaceIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    if (!face_person_exists(db, person)) throw comm::not_found_error("person not found");
    face_require_detected(db, faces);
    unsigned changed = 0;
    {
        Faces w(db);
        w.personid.set_null();
        w.dirty_sem.value().set_expression(face_plus_one(w.dirty_sem));
        // The condition on the person keeps faces assigned to others out of the update.
        changed = w.updateWhere(w.faceid.in(faces) && w.personid == person);
    }
    // The person's counter goes up only if the person really lost a face.
    if (changed > 0) {
        Persons w(db);
        w.dirty_sem.value().set_expression(face_plus_one(w.dirty_sem));
        w.updateWhere(w.personid == person);
    }
    Faces q(db);
    // Runs after the update above, so it finds the faces just released together with those that
    // had no person before.
    for (FaceId const& face : dba::query_set(q.faceid, q.faceid.in(faces) && q.personid.isNull())) {
        NotPersons n(db);
        n.faceid.set(face);
        n.personid.set(person);
        // A mark that already exists is kept, so repeating the call is harmless.
        n.insertOrIgnore();
    }
    // Comes after the marks are written, so that the suspects are worked out with the new marks in
    // place.
    Faces(db).update_suspects(faces);
    Persons(db).auto_select_thumbnail(person);

    t.commit();
    return json::value();
}

// Removes the marks and refreshes the suspects, but gives no face back to the person. Faces
// without such a mark cause no error.
json::value UI::unsetNotPerson(json::object const& args) {
    PersonId const person(arg(args, "PersonId"));
    std::set<FaceId> const faces = FaceId::from_array(arg(args, "FaceIds"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    if (!face_person_exists(db, person)) throw comm::not_found_error("person not found");
    NotPersons n(db);
    n.deleteWhere(n.personid == person && n.faceid.in(faces));
    Faces(db).update_suspects(faces);

    t.commit();
    return json::value();
}

// ----- "newFace", "addPersonToPhoto" ---------------------------------------------------------------------

json::value UI::newFace(json::object const& args) {
    ImageId const image(arg(args, "ImageId"));
    json::array const& tag = face_array_or_empty(args, "Tag");
    json::array const& box = face_array_or_empty(args, "Box");
    // Shapes and values are checked before the transaction opens, so a malformed argument fails
    // before a person is created.
    face_check_shapes(tag, box);
    if (tag.empty() && box.empty()) throw std::logic_error("must specify tag or box");
    boost::optional<CvPoint> const tag_point = tag.empty() ? boost::optional<CvPoint>() : face_point(tag);
    // Empty storage made with a value: an optimising build otherwise warns of reading its members.
    boost::optional<centre_box> const centre =
        box.empty() ? boost::make_optional(false, centre_box{}) : boost::make_optional(face_centre_argument(box));

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    json::object reply;

    PersonId person;
    if (json::value const& person_arg = arg(args, "PersonId"); !person_arg.is_null()) {
        person = PersonId(person_arg);
    } else {
        person = PersonId(newPerson(args));
        // The reply names the person only when this call created it; "addPersonToPhoto" returns
        // both ids in every case.
        reply[json::string("PersonId")] = encode_id(person);
    }
    Persons p(db);
    if (dba::query(dba::select(p.thumbid), p.personid == person) != 1)
        throw comm::not_found_error("person not found");
    // Remembered before the insert: a person who already has a thumbnail keeps it.
    bool const without_thumbnail = p.thumbid.is_null();
    face_photo const photo = face_processed_photo(db, image);

    Faces w(db);
    w.imageid.set(image);
    w.personid.set(person);
    if (tag_point) w.tag.set(face_geometry::map_point_clamped(*tag_point, photo.size, photo.edits));
    if (centre) {
        CvPoint const c = face_geometry::map_point_clamped(centre->centre, photo.size, photo.edits);
        // The stored rectangle holds the centre in the place of the corner. The size is taken over
        // as given, in pixels of the edited photo.
        w.bbox.set(cvRect(c.x, c.y, centre->size.width, centre->size.height));
        w.bbox_rotate.set(face_geometry::box_angle(centre->degrees, photo.size, photo.edits));
    }
    // The insert writes the new row's id into the column object, from which the reply takes it.
    w.insert(&w.faceid);
    reply[json::string("FaceId")] = encode_id(w.faceid.get());

    if (face_present(args, "Box") && without_thumbnail) p.auto_select_thumbnail(person);

    t.commit();
    return json::value(std::move(reply));
}

json::value UI::addPersonToPhoto(json::object const& args) {
    ImageId const image(arg(args, "ImageId"));
    // A short "Tag" is refused before anything is written, as "newFace" refuses it.
    json::value const& tag_arg = arg(args, "Tag");
    boost::optional<CvPoint> const tag_point =
        tag_arg.is_null() ? boost::optional<CvPoint>() : face_point(face_tag_argument(tag_arg));

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    PersonId person;
    if (json::value const& person_arg = arg(args, "PersonId"); !person_arg.is_null())
        person = PersonId(person_arg);
    else
        person = PersonId(newPerson(args));
    Persons p(db);
    if (dba::query(dba::select(p.thumbid), p.personid == person) != 1)
        throw comm::not_found_error("person not found");
    bool const without_thumbnail = p.thumbid.is_null();
    face_photo const photo = face_processed_photo(db, image);

    Faces w(db);
    // Unlike in "newFace", the tag point is mapped without clamping.
    if (tag_point) w.tag.set(face_geometry::map_point(*tag_point, photo.size, photo.edits));
    json::value const& bbox_arg = arg(args, "BBox");
    if (!bbox_arg.is_null()) {
        // "BBox" arrives as corner and size and is turned into the stored centre form; it carries
        // no angle of its own, so the rotation comes from the edits alone.
        face_geometry::stored_box const b = face_geometry::corner_box(
            face_corner_argument(bbox_arg, __PRETTY_FUNCTION__), photo.size, photo.edits);
        w.bbox.set(cvRect(b.centre.x, b.centre.y, b.size.width, b.size.height));
        w.bbox_rotate.set(b.rotate);
    }
    w.imageid.set(image);
    w.personid.set(person);
    w.insert(&w.faceid);
    FaceId const face = w.faceid.get();

    if (!bbox_arg.is_null() && without_thumbnail) p.auto_select_thumbnail(person);

    t.commit();
    json::object reply;
    reply[json::string("PersonId")] = encode_id(person);
    reply[json::string("FaceId")] = encode_id(face);
    return json::value(std::move(reply));
}

// ----- "editFace", "updateTagPosition" -------------------------------------------------------------------

json::value UI::editFace(json::object const& args) {
    FaceId const face(arg(args, "FaceId"));
    json::array const& tag = face_array_or_empty(args, "Tag");
    json::array const& box = face_array_or_empty(args, "Box");
    face_check_shapes(tag, box);
    boost::optional<CvPoint> const tag_point = tag.empty() ? boost::optional<CvPoint>() : face_point(tag);
    // Empty storage made with a value: an optimising build otherwise warns of reading its members.
    boost::optional<centre_box> const centre =
        box.empty() ? boost::make_optional(false, centre_box{}) : boost::make_optional(face_centre_argument(box));

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Data::undo_state::record r(undo_store());

    Faces row(db);
    // Loads the whole row, because the edits below work on it and the test for the eyes reads its
    // columns.
    if (row.queryWhere(row.faceid == face) != 1) throw comm::not_found_error("face not found");
    Images i(db);
    if (dba::query(dba::select(i.image_width, i.image_height, i.manipulations),
                   i.imageid == row.imageid.get()) == 0)
        throw comm::not_found_error("image not found");
    face_photo const photo = face_photo_of(i);

    // The key alone decides: without "Tag" the tag stays as it is, while a null or empty "Tag"
    // passes no point to the edit.
    if (face_has_key(args, "Tag")) {
        row.edit_tag(r, tag_point ? boost::optional<CvPoint>(
                                        face_geometry::map_point_clamped(*tag_point, photo.size, photo.edits))
                                  : boost::optional<CvPoint>());
    }
    if (centre) {
        // Checked after the tag edit, but still before the commit, so a refused box also drops the
        // new tag.
        if (centre->size.width <= 0 || centre->size.height <= 0)
            throw std::logic_error("invalid box dimensions");
        // A detected face with both eyes keeps its centre: it can only be resized and turned.
        CvPoint const c = !row.left_eye_x.is_null() && !row.right_eye_x.is_null() && !row.bbox_x.is_null()
                              ? cvPoint(row.bbox_x.get(), row.bbox_y.get_value_or(0))
                              : face_geometry::map_point_clamped(centre->centre, photo.size, photo.edits);
        row.edit_box(r, cvRect(c.x, c.y, centre->size.width, centre->size.height),
                     face_geometry::box_angle(centre->degrees, photo.size, photo.edits));
    }

    t.commit();
    return r.to_json();
}

json::value UI::updateTagPosition(json::object const& args) {
    FaceId const face(arg(args, "FaceId"));
    // A short "Tag" is refused before anything is written, as "editFace" refuses it.
    json::value const& tag_arg = arg(args, "Tag");
    // A null "Tag" leaves the stored tag unchanged here, unlike in "editFace".
    boost::optional<CvPoint> const tag_point =
        tag_arg.is_null() ? boost::optional<CvPoint>() : face_point(face_tag_argument(tag_arg));

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    FacesImages fi(db);
    if (dba::query(dba::select(fi.image_width, fi.image_height, fi.manipulations), fi.faceid == face) != 1)
        throw comm::not_found_error("face not found");
    face_photo const photo{cvSize(fi.image_width.get(), fi.image_height.get()),
                           fi.manipulations.get_value_or(json::array())};

    Faces w(db);
    if (tag_point) w.tag.set(face_geometry::map_point(*tag_point, photo.size, photo.edits));
    json::value const& bbox_arg = arg(args, "BBox");
    if (!bbox_arg.is_null()) {
        face_geometry::stored_box const b = face_geometry::corner_box(
            face_corner_argument(bbox_arg, __PRETTY_FUNCTION__), photo.size, photo.edits);
        w.bbox.set(cvRect(b.centre.x, b.centre.y, b.size.width, b.size.height));
        w.bbox_rotate.set(b.rotate);
        // Raised only together with a new box; moving the tag alone does not change the number.
        w.serial_number.value().set_expression(face_plus_one(w.serial_number));
    }
    if (w.updateWhere(w.faceid == face) != 1) APPLOG_ASSERT(!"database failure");
    // The picture of the face is cut again after the row holds the new box and before the commit,
    // so both changes succeed or fail together.
    if (!bbox_arg.is_null()) ExtractedFaces(db).recut_face(face);

    t.commit();
    return json::value();
}

// ----- "getFace", "getUnreviewedIdentities", "getRecognitionStatus", "setRecognitionParameters" -----------

json::value UI::getFace(json::object const& args) {
    // Any sizing key makes the whole argument object the scaling options.
    json::object options;
    for (char const* key : {"Width", "Height", "MaxWidth", "MaxHeight"})
        if (!arg(args, key).is_null()) options = args;

    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    stdx::binary jpeg;
    // "FaceId" wins when both ids are given.
    if (has_arg(args, "FaceId")) {
        jpeg = ExtractedFaces(db).get_face(FaceId(arg(args, "FaceId")), options);
    } else if (has_arg(args, "PersonId")) {
        PersonId const person(arg(args, "PersonId"));
        Persons p(db);
        if (p.queryRow(person) != 1) throw comm::not_found_error("person not found");
        // The thumbnail face comes first and is the only one of the two sources that follows the
        // sizing options.
        if (!p.thumbid.is_null())
            jpeg = ExtractedFaces(db).get_face(p.thumbid.get(), options);
        else if (!p.thumb_jpeg.is_null())
            jpeg = p.thumb_jpeg.get(); // a stored picture goes as it is
        else
            throw comm::not_found_error("thumbnail for person not found");
    } else {
        throw std::invalid_argument("must provide either FaceId or PersonId");
    }

    json::object reply;
    // Clients and shared caches may reuse the picture for 36000 seconds, which is ten hours.
    reply[json::string("Cache-Control")] = json::value("max-age=36000, public");
    reply[json::string("Content-Type")] = json::value("image/jpeg");
    reply[json::string("Content-Length")] = json::value(static_cast<long long>(jpeg.size()));
    reply[json::string("Content")] = json::value(jpeg);
    return json::value(std::move(reply));
}

json::value UI::getUnreviewedIdentities(json::object const&) {
    return json::value(encode_id_array(Faces::suspected_persons(library_db())));
}

json::value UI::getRecognitionStatus(json::object const&) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    return json::value(Faces(db).recognition_parameters());
}

json::value UI::setRecognitionParameters(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    // The whole argument object is handed on; reading the threshold from it is left to the data
    // layer.
    Faces(db).set_suspect_threshold(args);
    t.commit();
    return json::value();
}

} // namespace Logic
