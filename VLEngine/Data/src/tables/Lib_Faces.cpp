/*
 * Keeps the faces of a library with their suggested and assigned persons, label points, boxes and
 * soft deletion. An undoable edit hands the undo record a static counterpart and the old state it
 * needs: a json value for assignments, points and boxes, a delete handle for deletions. Changes
 * spread outwards from here: persons choose their thumbnails again, groups of a newly set person
 * are scheduled through the row hooks, and events are posted for after the commit. Suggestions are
 * drawn from scored candidates against a threshold kept in Config.
 */
#include "Data/Lib_Faces.hpp"

#include <map>
#include <utility>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/TableNames.hpp"
#include "SoftDeleteCount.hpp"
#include "UpdateRow.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

namespace {

using applog::log_level;

json::string const threshold_key("SuspectThreshold");
double const default_threshold = 1.0;
// A requested threshold closer than this to the current one changes nothing.
double const smallest_threshold_change = 0.01;

// A whole number may be stored as an integer, so both numeric types are taken. Anything else,
// including no entry, gives the default of 1.0.
double stored_threshold(dba::db_sqlite const& db) {
    json::value const v = Config(db).getValue(ConfigKeys::recognition_suspect_threshold, json::value());
    if (v.is_type<long long>() || v.is_type<double>()) return v.to_real();
    return default_threshold;
}

// SQLite computes the sum for each row, so counters of many rows rise in one statement without
// being read first.
dba::sql_number plus_one(dba::sql_number const& column) {
    return column + dba::sql_number(1);
}

// A nullable column of the current row as json: null or its value.
template <class Column> json::value json_of(Column const& c) {
    if (c.is_null()) return json::value();
    return json::value(c.get());
}

// Throws when the number does not fit an int, instead of cutting it off.
int int_of(json::value const& v) {
    return boost::numeric_cast<int>(v.get<long long>());
}

// The persons that changed faces make choose their thumbnail again, in ascending order.
void auto_select_thumbnails(dba::db_sqlite const& db, std::set<PersonId> const& persons) {
    for (PersonId const& p : persons)
        Persons(db).auto_select_thumbnail(p);
}

std::set<PersonId> persons_with_thumbnail_in(dba::db_sqlite const& db, std::set<FaceId> const& faces) {
    Persons p(db);
    return dba::query_set(p.personid, p.thumbid.in(faces));
}

// A person shown by this face changes appearance along with it, so its serial number rises as
// well.
void raise_person_serial_numbers(dba::db_sqlite const& db, FaceId const& thumbnail) {
    Persons w(db);
    w.serial_number.value().set_expression(plus_one(w.serial_number));
    w.updateWhere(w.thumbid == thumbnail);
}

} // namespace

Faces::Faces(dba::db_sqlite const& db) : dba::undo_table(TableNames::Faces, "_df", db) {}

// Pictures and templates go with the purge. delete_faces does not remove them itself, so that an
// undo can bring back a face with both in place.
void Faces::purge_pre_hook::operator()(std::set<long long> const& rows) const {
    std::set<FaceId> const ids = FaceId::from_seq(rows);
    if (ids.empty()) return;
    ExtractedFaces extracted(db);
    extracted.deleteWhere(extracted.faceid.in(ids));
    FaceTemplates templates(db);
    templates.deleteWhere(templates.faceid.in(ids));
}

unsigned Faces::updateRow(FaceId const& id) {
    return updateWhere(faceid == id);
}

void Faces::insertPostHook(insert_args const&) const {
    if (personid.value().is_set() && !personid.is_null()) schedule_groups_of(personid.get());
}

// Acts only when this update sets a person: clearing it, or changing other columns, schedules
// nothing here.
void Faces::updatePreHook(dba::sql_boolean const&) {
    if (personid.value().is_set() && !personid.is_null()) schedule_groups_of(personid.get());
}

dba::undo_table::purge_hook Faces::purgePreHook() {
    return purge_pre_hook(connection());
}

void Faces::deletedRowsChanged(long count) {
    detail::count_soft_deletes(*this, count);
}

dba::undo_table::deleted_rows_function Faces::deletedRowsFunction() {
    return detail::soft_delete_count_function();
}

// A face given a person changes what the person's groups show: every group that holds the person
// chooses its thumbnail again just before the transaction commits.
void Faces::schedule_groups_of(boost::optional<PersonId> const& person) const {
    if (!person) return;
    // While a collector is set, persons are only gathered in it, each once, and the scheduling is
    // left to its owner.
    if (collected_persons_) {
        collected_persons_->insert(*person);
        return;
    }
    Groups(connection()).schedule_groups_of_persons(*person);
}

// ---- suggestions

bool Faces::update_suspects(std::set<FaceId> const& faces) {
    // Gives each face its best candidate at or above the threshold. With rows (7, A, 2.1), (7, B,
    // 1.4), (8, C, 1.2) for faces 7, 8 and 9, face 7 gets A, face 8 gets C, and face 9 loses any
    // suggestion it had.
    if (faces.empty()) return false;
    dba::db_sqlite const db = connection();
    double const threshold = stored_threshold(db);

    FaceSuspects s(db);
    Faces own(db);
    Faces same_photo(db);
    NotPersons refused(db);
    dba::sql_query const photo = dba::subquery(dba::select(own.imageid), own.faceid == s.faceid);
    // Persons already assigned on the same photo are not suggested for another face of it. The
    // null check is essential: in SQL, NOT IN over a list that holds a NULL is never true, so one
    // unassigned face would rule out all candidates.
    dba::sql_query const taken = dba::subquery(
        dba::select(same_photo.personid), same_photo.imageid.in(photo) && same_photo.personid.isNotNull());
    // Leaves out the persons recorded in NotPersons for this very face.
    dba::sql_query const not_them = dba::subquery(dba::select(refused.personid), refused.faceid == s.faceid);
    unsigned const rows =
        dba::query(dba::select(s.faceid, s.personid, s.vmk_score),
                   s.faceid.in(faces) && s.personid.notIn(taken) && s.personid.notIn(not_them) &&
                       s.vmk_score >= dba::sql_number(threshold),
                   dba::order(dba::order_element(s.vmk_score, dba::order_desc)));

    std::set<FaceId> remaining = faces;
    bool updated = false;
    Faces w(db);
    for (s.set_row(0); s.current_row() < rows; ++s) {
        FaceId const face = s.faceid.get();
        // Rows come best first: a face's later candidates are passed over.
        if (remaining.erase(face) == 0) continue;
        w.suspectid.set(s.personid.get());
        w.suspect_conf.set(s.vmk_score.get());
        // The null check keeps a suggestion from being written to a face that already has a
        // person.
        w.updateWhere(w.faceid == face && w.personid.isNull());
        updated = true;
    }
    // What is left had no qualifying candidate, so an earlier suggestion no longer holds.
    if (!remaining.empty()) {
        w.suspectid.set_null();
        w.suspect_conf.set_null();
        w.updateWhere(w.faceid.in(remaining));
        updated = true;
    }
    return updated;
}

// Changes the threshold and brings existing suggestions in line with it. A value that is not a
// number keeps the old threshold, and a negative one becomes 0.
void Faces::set_suspect_threshold(json::object const& arguments) {
    dba::db_sqlite const db = connection();
    double const old_threshold = stored_threshold(db);
    APPLOG(log_level::debug) << "old threshold: " << old_threshold;
    json::value const& requested = arguments[threshold_key];
    double new_threshold = old_threshold;
    if (requested.is_type<long long>() || requested.is_type<double>()) new_threshold = requested.to_real();
    if (new_threshold < 0) new_threshold = 0;
    APPLOG(log_level::debug) << "new threshold: " << new_threshold;
    // Tested in both directions: going from 1.0 to 1.005 or to 0.995 returns here and stores
    // nothing.
    if (new_threshold - old_threshold < smallest_threshold_change &&
        old_threshold - new_threshold < smallest_threshold_change)
        return;
    // Must come before update_suspects below, which reads the threshold back from Config.
    Config(db).setValue(ConfigKeys::recognition_suspect_threshold, json::value(new_threshold));
    if (new_threshold > old_threshold) {
        // A suggestion below the new threshold was its face's best candidate: none qualifies now.
        Faces w(db);
        w.suspectid.set_null();
        w.suspect_conf.set_null();
        // From 1.0 to 1.5, a suggestion scored 1.2 is cleared and one scored 1.7 stays.
        w.updateWhere(w.suspect_conf < dba::sql_number(new_threshold));
        return;
    }
    // Faces with a suggestion keep it: their best candidate stays the best under a lower threshold.
    Faces q(db);
    FaceSuspects s(db);
    // Only narrows down the faces worth a look; update_suspects still applies the rules on persons
    // of the same photo and refused persons.
    std::set<FaceId> const faces = dba::query_set(
        q.faceid,
        q.suspectid.isNull() &&
            q.faceid.in(dba::subquery(dba::select(s.faceid), s.vmk_score >= dba::sql_number(new_threshold))));
    update_suspects(faces);
}

json::object Faces::recognition_parameters() {
    json::object out;
    out[json::string("SuspectThresholdMin")] = json::value(0);
    out[json::string("SuspectThresholdMax")] = json::value(4);
    out[json::string("SuspectThresholdDefault")] = json::value(default_threshold);
    out[threshold_key] =
        Config(connection())
            .getValue(ConfigKeys::recognition_suspect_threshold, json::value(default_threshold));
    return out;
}

// ---- deletion

void Faces::delete_faces(undo_state::record& r, std::set<FaceId> const& faces) {
    if (faces.empty()) return;
    dba::db_sqlite const db = connection();
    {
        Faces w(db);
        w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
        // Only faces without a person are counted up here.
        w.updateWhere(w.faceid.in(faces) && w.personid.isNull());
    }
    Faces d(db);
    // The handle returned by the delete names the deleted rows, and undelete_faces gets it back on
    // undo.
    r.add_operation(db, d.deleteWhere(d.faceid.in(faces)), &Faces::undelete_faces);
    // After the delete, so that the deleted faces are no candidates.
    auto_select_thumbnails(db, persons_with_thumbnail_in(db, faces));
    post_after_commit(db, FacesDeleted(db, faces));
}

// Restores the rows, then lets the persons of those faces choose again, since a returned face may
// be the better thumbnail. Without a handle there are no faces to follow up.
void Faces::undelete_faces(dba::db_sqlite const& db, delete_handle const& handle) {
    Faces(db).undelete(handle);
    if (!handle) return;
    std::set<FaceId> const faces = FaceId::from_seq(*handle);
    Faces q(db);
    auto_select_thumbnails(db, dba::query_set(q.personid, q.faceid.in(faces)));
}

// ---- assignment

void Faces::assign_person(undo_state::record& r, boost::optional<PersonId> const& person,
                          std::set<FaceId> const& faces) {
    dba::db_sqlite const db = connection();
    Faces q(db);
    // Finds the faces whose person is about to change. Faces without a person do not show up here,
    // as NULL != x is not true in SQL; they are collected separately below.
    unsigned const rows =
        dba::query(dba::select(q.faceid, q.personid),
                   q.faceid.in(faces) && (person ? q.personid != *person : q.personid.isNotNull()));
    std::map<PersonId, json::array> previous;
    for (q.set_row(0); q.current_row() < rows; ++q)
        previous[q.personid.get()].push_back(q.faceid.get().as_integer());
    // Entries are pairs of person and faces. Assigning person 9 to faces 1 and 2 of person 5 and
    // to unassigned face 3 records [[5,[1,2]],[null,[3]]].
    json::array undo;
    for (auto& [p, held] : previous)
        undo.push_back(json::array{p.as_integer(), json::value(std::move(held))});

    Faces sub(db);
    dba::sql_query const their_persons = dba::subquery(dba::select(sub.personid), sub.faceid.in(faces));
    if (person) {
        std::set<FaceId> const unassigned =
            dba::query_set(q.faceid, q.faceid.in(faces) && q.personid.isNull());
        if (!unassigned.empty())
            undo.push_back(json::array{json::value(),
                                       json::value(as_integer_array(unassigned.begin(), unassigned.end()))});
        {
            // Before the faces change, so that the previous persons are reached.
            Persons w(db);
            w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
            w.updateWhere(w.personid == *person || w.personid.in(their_persons));
        }
        Faces w(db);
        w.personid.set(*person);
        // With the person known, the suggestion, the cluster and the stored candidates have no
        // more use.
        w.suspectid.set_null();
        w.clusterid.set_null();
        w.updateWhere(w.faceid.in(faces));
        FaceSuspects s(db);
        s.deleteWhere(s.faceid.in(faces));
        // Persons that still show a moved face must choose another. The new owner is taken out of
        // the set because it chooses in any case on its own below, and once is enough.
        std::set<PersonId> thumbnails = persons_with_thumbnail_in(db, faces);
        thumbnails.erase(*person);
        auto_select_thumbnails(db, thumbnails);
        Persons(db).auto_select_thumbnail(*person);
        // Only faces that had no person are announced; a move from one person to another posts no
        // such event.
        if (!unassigned.empty()) post_after_commit(db, FacesAssigned(db, unassigned, *person));
    } else {
        {
            // Comes first here too: once the faces are cleared, the subquery no longer finds their
            // persons.
            Persons w(db);
            w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
            w.updateWhere(w.personid.in(their_persons));
        }
        Faces w(db);
        w.personid.set_null();
        w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
        w.updateWhere(w.faceid.in(faces) && w.personid.isNotNull());
        // The thumbnail references outlast the unassignment, which is how the persons in need of a
        // new choice are found.
        auto_select_thumbnails(db, persons_with_thumbnail_in(db, faces));
    }
    r.record_op(db, json::value(std::move(undo)), &Faces::update_person);
}

// Undo counterpart of assign_person: puts each group of faces back to its recorded person, or to
// none. Thumbnails and counters wait until all entries are written.
void Faces::update_person(dba::db_sqlite const& db, json::value const& argument) {
    // Every entry is read before anything is written.
    std::vector<std::pair<boost::optional<PersonId>, std::set<FaceId>>> entries;
    for (json::value const& e : argument.get<json::array>()) {
        json::array const& entry = e.get<json::array>();
        auto const* it = &entry;
        APPLOG_ASSERT(it->size() == 2);
        std::set<FaceId> faces = FaceId::from_array(entry[1]);
        boost::optional<PersonId> person;
        // A null in place of the person stands for faces that had none.
        if (!entry[0].is_null()) person = PersonId(entry[0]);
        entries.emplace_back(person, std::move(faces));
    }
    std::set<PersonId> changed;
    std::set<PersonId> thumbnails;
    std::set<FaceId> newly_assigned;
    for (auto const& [person, faces] : entries) {
        Faces q(db);
        // The previous owners must be read before the update below overwrites them.
        std::set<PersonId> const previous = dba::query_set(q.personid, q.faceid.in(faces));
        changed.insert(previous.begin(), previous.end());
        std::set<PersonId> const shown = persons_with_thumbnail_in(db, faces);
        thumbnails.insert(shown.begin(), shown.end());
        Faces w(db);
        if (person) {
            changed.insert(*person);
            thumbnails.insert(*person);
            // Also read ahead of the write, which leaves no face of the entry without a person.
            std::set<FaceId> const unassigned =
                dba::query_set(q.faceid, q.faceid.in(faces) && q.personid.isNull());
            if (!unassigned.empty()) {
                newly_assigned.insert(unassigned.begin(), unassigned.end());
                post_after_commit(db, FacesAssigned(db, unassigned, *person));
            }
            w.personid.set(*person);
            w.suspectid.set_null();
            w.clusterid.set_null();
            w.updateWhere(w.faceid.in(faces));
        } else {
            w.personid.set_null();
            w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
            w.updateWhere(w.faceid.in(faces) && w.personid.isNotNull());
        }
    }
    if (!newly_assigned.empty()) {
        FaceSuspects s(db);
        s.deleteWhere(s.faceid.in(newly_assigned));
    }
    // One update after the loop raises each person once, even when it turns up in several entries.
    if (!changed.empty()) {
        Persons w(db);
        w.dirty_sem.value().set_expression(plus_one(w.dirty_sem));
        w.updateWhere(w.personid.in(changed));
    }
    // Done last, so that each choice sees the final distribution of faces.
    auto_select_thumbnails(db, thumbnails);
}

// ---- label point and box

void Faces::edit_tag(undo_state::record& r, boost::optional<CvPoint> const& point) {
    // Works on the current row, which must be loaded. The old point is taken before tag.set
    // replaces it; a missing point is recorded as two nulls.
    json::value const undo(json::array{faceid.get().as_integer(), json_of(tag_x), json_of(tag_y)});
    tag.set(point);
    detail::update_current_row(*this, faceid);
    r.record_op(connection(), undo, &Faces::update_tag);
}

void Faces::update_tag(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 3);
    FaceId const face(arr[0]);
    Faces w(db);
    // The x value alone decides: null there clears both coordinates.
    if (arr[1].is_null()) {
        w.tag_x.set_null();
        w.tag_y.set_null();
    } else {
        w.tag_x.set(int_of(arr[1]));
        w.tag_y.set(int_of(arr[2]));
    }
    w.updateWhere(w.faceid == face);
}

void Faces::edit_box(undo_state::record& r, boost::optional<CvRect> const& box, float angle) {
    FaceId const face = faceid.get();
    // update_box reads these seven values by position, so a change of their order must be made in
    // both methods.
    json::value const undo(json::array{face.as_integer(), json_of(serial_number), json_of(bbox_x),
                                       json_of(bbox_y), json_of(bbox_w), json_of(bbox_h),
                                       json_of(bbox_rotate)});
    // A null number counts as 0, so the first edit gives 1, and 4 becomes 5. The picture stored
    // under the old number then no longer matches, and ExtractedFaces::get_face cuts a new one.
    unsigned int const next_serial = serial_number.get_value_or(0) + 1;
    bbox.set(box);
    // Without a box an angle has no meaning, so the rotation is cleared with it.
    if (box)
        bbox_rotate.set(angle);
    else
        bbox_rotate.set_null();
    serial_number.set(next_serial);
    detail::update_current_row(*this, faceid);
    r.record_op(connection(), undo, &Faces::update_box);
    raise_person_serial_numbers(connection(), face);
}

void Faces::update_box(dba::db_sqlite const& db, json::value const& argument) {
    json::array const& arr = argument.get<json::array>();
    APPLOG_ASSERT(arr.size() == 7);
    FaceId const face(arr[0]);
    Faces w(db);
    // The old number returns with the old box, so a picture stored for that box matches again
    // unless it has been replaced. A null number comes back as 0.
    w.serial_number.set(static_cast<unsigned int>(arr[1].get_safe<long long>(0)));
    if (arr[2].is_null()) {
        w.bbox.set(boost::none);
    } else {
        w.bbox.set(cvRect(int_of(arr[2]), int_of(arr[3]), int_of(arr[4]), int_of(arr[5])));
    }
    if (arr[6].is_null())
        w.bbox_rotate.set_null();
    else
        w.bbox_rotate.set(static_cast<float>(arr[6].to_real()));
    w.updateWhere(w.faceid == face);
    // The persons' numbers are not put back but raised once more, since their thumbnail has
    // changed again.
    raise_person_serial_numbers(db, face);
}

} // namespace Data::Lib
