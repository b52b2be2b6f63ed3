// The people methods of the interface session: the person list with names, thumbnails, external ids and
// face counts, the person count, person creation and edits, the thumbnail choice and merges. Readers
// work under a shared transaction; writers in one unique transaction, which a face method that creates a
// person joins as a nested one.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/IdTypeOps.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

using applog::log_level;
using Data::Lib::ExternalPersons;
using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::FacesImages;
using Data::Lib::GroupId;
using Data::Lib::PersonId;
using Data::Lib::Persons;
using Data::Lib::PersonsGroups;

namespace {

// The key is there, whatever its value (null included).
// The text without white space at either end.
std::string people_trimmed(std::string const& text) {
    // For a text of two spaces, "Ann Lee" and one more space, first is 2 and last is 8, so seven
    // characters are kept. The inner space stays.
    char const* const space = " \t\n\r\f\v";
    std::size_t const first = text.find_first_not_of(space);
    // An empty or all-blank text has no first character to keep, and substr must not be called
    // with npos.
    if (first == std::string::npos) return std::string();
    std::size_t const last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A name argument, trimmed; nothing for null or a text of white space only.
boost::optional<std::string> people_name(json::value const& v) {
    // None means that there is no name to store: newPerson then leaves the column unset, and
    // editPerson sets it to NULL.
    if (v.is_null()) return boost::none;
    std::string const name = people_trimmed(v.get<json::string>().str());
    if (name.empty()) return boost::none;
    return name;
}

// "ThumbnailJPEG": binary as it is, a text as base64.
stdx::binary people_thumbnail_jpeg(json::value const& v) {
    // Binary is used unchanged; any other kind has to be a string, so a number or an object is
    // refused by the get below.
    if (v.is_type<json::binary>()) return v.get<json::binary>();
    return json::detail::base64_decode(v.get<json::string>());
}

// The external ids of the interface: "facebook:" or "vedezo:" and a non-empty id.
bool people_valid_external_id(std::string const& id) {
    // Only the first colon separates the source, so "facebook:a:b" is accepted. "facebook:" fails
    // because nothing follows the colon, and "facebook" because there is none.
    std::size_t const colon = id.find(':');
    if (colon == std::string::npos || colon + 1 == id.size()) return false;
    std::string const source = id.substr(0, colon);
    return source == "facebook" || source == "vedezo";
}

// The external ids a call adds: the texts of the array `list_key` and "facebook:" + "FacebookID", without
// duplicates and in ascending order.
std::set<std::string> people_external_ids(json::object const& args, char const* list_key) {
    // The set removes duplicates across both arguments: a list holding "facebook:77" together with
    // "FacebookID" 77 as a text gives one entry. The texts are not checked here;
    // people_add_external_id does that for each one.
    std::set<std::string> ids;
    if (json::value const& list = arg(args, list_key); !list.is_null())
        for (json::value const& e : list.get<json::array>())
            ids.insert(e.get<json::string>().str());
    if (json::value const& facebook = arg(args, "FacebookID"); !facebook.is_null())
        ids.insert("facebook:" + facebook.get<json::string>().str());
    return ids;
}

// What adding one external id came to.
enum class external_id_result { added, already_used, invalid };

// An id that cannot be added is reported as a result instead of thrown, so newPerson and
// editPerson can log it and go on with the rest of their changes.
external_id_result people_add_external_id(dba::db_sqlite const& db, PersonId const& person,
                                          std::string const& id) {
    if (!people_valid_external_id(id)) return external_id_result::invalid;
    ExternalPersons e(db);
    e.externalid.set(id);
    e.personid.set(person);
    // The insert ignores a conflicting row instead of failing, so a count other than one means
    // that the id is already taken.
    return e.insertOrIgnore() == 1 ? external_id_result::added : external_id_result::already_used;
}

// A column's current value, NULL as none.
template <class C> boost::optional<typename C::value_type> people_column(C const& c) {
    // The optional is returned by value, so the result stays as it was when p is changed or moved
    // to another row afterwards.
    return static_cast<boost::optional<typename C::value_type> const&>(c);
}

// The thumbnail steps that "editPerson" and "setPersonThumbnail" share, on the loaded row of `p`.
void people_set_thumbnail_jpeg(Persons& p, json::value const& jpeg) {
    // An uploaded picture and a chosen face exclude each other, so the face id is cleared, and the
    // automatic choice is switched off. The serial number goes up each time because the new
    // picture is not compared with the old one; a NULL number counts as 0 and becomes 1.
    p.thumb_jpeg.set(people_thumbnail_jpeg(jpeg));
    p.thumbid.set_null();
    p.thumb_auto.set(false);
    p.serial_number.set(p.serial_number.get_value_or(0) + 1);
}

// This only sets values on p; the caller must still write the row. The checks run before anything
// is set, so a refused face leaves p untouched.
void people_set_thumbnail_face(dba::db_sqlite const& db, Persons& p, PersonId const& person,
                               FaceId const& face) {
    Faces f(db);
    // The face must be assigned to this very person. A face that belongs to someone else, or that
    // has no person yet, gives a count of 0 and is refused.
    if (dba::count(dba::select(f.faceid), f.faceid == face && f.personid == person) != 1)
        throw comm::not_found_error("face not found or not confirmed");
    // This is set even when the face stays the same, which turns an automatic choice into a fixed
    // one without touching the serial number.
    p.thumb_auto.set(false);
    boost::optional<FaceId> const current = people_column(p.thumbid);
    // The serial number changes only with the picture: choosing face 12 when 12 is already the
    // thumbnail leaves it alone, while choosing 15 raises it by one.
    if (!current || *current != face) {
        p.thumbid.set(face);
        p.serial_number.set(p.serial_number.get_value_or(0) + 1);
    }
}

// Per-person face counts of "people".
struct face_counts {
    long long confirmed = 0;
    long long manual = 0;
    // The sum is the key by which "people" sorts when it is ordered by count.
    long long total() const { return confirmed + manual; }
};

} // namespace

// The order of "people" by face count: persons with fewer faces first (more faces first when
// descending). Used with a stable sort, so that equal totals keep the name order of the query.
struct face_count_order {
    bool descending = false;
    // Both directions use a strict comparison, as std::stable_sort requires. Equal totals compare
    // false either way and so keep their order.
    bool operator()(long long a, long long b) const { return descending ? b < a : a < b; }
};

// ----- "people", "peopleCounts" --------------------------------------------------------------------------

json::value UI::people(json::object const& args) {
    // The same selection is kept as three conditions, one per table, because persons, external ids
    // and faces are read by separate queries. The results are joined by person id while the reply
    // is built. All the reads share one transaction, so they describe one state of the library.
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);

    Persons p(db);
    ExternalPersons e(db);
    FacesImages f(db);

    // A change to the selection has to be made to all three conditions; otherwise persons would be
    // listed with the ids or counts of a different selection.
    dba::sql_boolean person_filter(true);
    dba::sql_boolean external_filter(true);
    dba::sql_boolean face_filter(true);
    bool faces_filtered = false;
    bool const by_ids = has_arg(args, "PersonIds");
    if (by_ids) {
        std::set<PersonId> const ids = PersonId::from_array(arg(args, "PersonIds"));
        person_filter = p.personid.in(ids);
        external_filter = e.personid.in(ids);
        face_filter = f.personid.in(ids);
        faces_filtered = true;
    }
    PersonsGroups g(db);
    if (has_arg(args, "GroupIds")) {
        std::set<GroupId> const groups = GroupId::from_array(arg(args, "GroupIds"));
        dba::sql_query const members = dba::subquery(dba::select(g.personid), g.groupid.in(groups));
        // Ids and groups are joined with OR: "PersonIds" 1 and 2 with a group holding 2 and 5
        // selects 1, 2 and 5, each person once.
        if (by_ids) {
            person_filter = person_filter || p.personid.in(members);
            external_filter = external_filter || e.personid.in(members);
            face_filter = face_filter || f.personid.in(members);
        } else {
            person_filter = p.personid.in(members);
            external_filter = e.personid.in(members);
            face_filter = f.personid.in(members);
        }
        faces_filtered = true;
    }
    // Without a selection, faces that belong to no person must be kept out, since the counts are
    // keyed by person id.
    if (!faces_filtered) face_filter = f.personid.isNotNull();

    long long details = 1;
    if (json::value const& d = arg(args, "requestedDetails"); !d.is_null()) details = d.get<long long>();
    // Level 0 gives ids only, 1 is the default, 2 adds the face counts and 3 the suspect counts. A
    // negative value falls back to 1 and a larger one is cut to 3, so -2 becomes 1 and 7 becomes
    // 3.
    if (details < 0) details = 1;
    if (details > 3) details = 3;

    dba::order_list order;
    bool count_order = false;
    face_count_order count_compare;
    // An "Order" that is not an array is ignored, and the query then has no order of its own. An
    // element that is not a string still throws.
    if (json::value const& o = arg(args, "Order"); o.is_type<json::array>()) {
        std::size_t position = 0;
        for (json::value const& element : o.get<json::array>()) {
            std::string const text = element.get<json::string>().str();
            // A leading minus asks for descending order, so "-lastname" gives the key "lastname".
            // A lone "-" leaves an empty key, which is logged as invalid.
            bool const descending = !text.empty() && text.front() == '-';
            std::string const key = descending ? text.substr(1) : text;
            if (key == "firstname")
                order +=
                    dba::order_element(p.first_name, descending ? dba::order_nocase_desc : dba::order_nocase);
            else if (key == "lastname")
                order +=
                    dba::order_element(p.last_name, descending ? dba::order_nocase_desc : dba::order_nocase);
            else if (key == "count" && position == 0) {
                // The totals are not known to the query, so this order is applied after the reply
                // is built. It is accepted only as the first key; the name keys after it go to the
                // query and decide between equal totals.
                count_order = true;
                count_compare.descending = descending;
            } else
                APPLOG(log_level::warning) << "people: invalid ordering '" << text << "'";
            // Rejected keys are counted too, so a "count" that follows an unknown key is no longer
            // first and is refused as well.
            ++position;
        }
    }

    // This level returns before any face is counted, so only the name keys have an effect on its
    // order.
    if (details == 0) {
        unsigned const rows = dba::query(dba::select(p.personid), person_filter, order);
        json::array reply;
        reply.reserve(rows);
        for (p.set_row(0); p.current_row() < rows; ++p)
            reply.push_back(encode_id(p.personid.get()));
        return json::value(std::move(reply));
    }

    std::map<PersonId, std::vector<std::string>> externals;
    {
        unsigned const rows = dba::query(dba::select(e.externalid, e.personid), external_filter);
        for (e.set_row(0); e.current_row() < rows; ++e)
            externals[e.personid.get()].push_back(e.externalid.get());
        // The query asks for no order, so the ids are sorted here. This fixes the order of
        // "ExternalIds" and also which facebook id is taken as "FacebookID" below.
        for (auto& [person, ids] : externals)
            std::sort(ids.begin(), ids.end());
    }

    // Ordering by count needs the totals even at level 1, and the two count fields then appear in
    // the reply at that level as well.
    bool const with_counts = details > 1 || count_order;
    std::map<PersonId, face_counts> counts;
    if (with_counts) {
        dba::aggregate<long long, dba::aggregate_count> n(f.faceid);
        // The two queries split on dirty_sem being set or NULL, so no row is counted in both and
        // the total is a plain sum. Only the second one also asks for present.
        for (auto const& [person, c] : dba::query_map(f.personid, n, face_filter && f.dirty_sem.isNotNull()))
            counts[person].confirmed = c;
        for (auto const& [person, c] :
             dba::query_map(f.personid, n, face_filter && f.dirty_sem.isNull() && f.present))
            counts[person].manual = c;
    }
    std::map<PersonId, long long> suspects;
    if (details > 2) {
        dba::aggregate<long long, dba::aggregate_count> n(f.faceid);
        suspects = dba::query_map(f.suspectid, n, f.present);
    }

    // Only the ids of persons with a stored JPEG are fetched. The main query leaves the picture
    // column out, so listing people does not load the pictures.
    std::set<PersonId> const with_jpeg =
        dba::query_set(p.personid, person_filter && p.thumb_jpeg.isNotNull());
    unsigned const rows = dba::query(
        dba::select(p.personid, p.first_name, p.last_name, p.serial_number, p.thumbid, p.thumb_auto),
        person_filter, order);

    json::array reply;
    reply.reserve(rows);
    // totals runs parallel to reply: entry i is the face total of the person at reply[i]. The sort
    // at the end depends on that.
    std::vector<long long> totals;
    if (count_order) totals.reserve(rows);
    static json::array const no_ids;
    for (p.set_row(0); p.current_row() < rows; ++p) {
        PersonId const id = p.personid.get();
        boost::optional<FaceId> const thumb = people_column(p.thumbid);
        boost::optional<unsigned> const sn = people_column(p.serial_number);
        json::object o;
        o[json::string("PersonId")] = encode_id(id);
        o[json::string("FirstName")] = json::value(people_column(p.first_name));
        o[json::string("LastName")] = json::value(people_column(p.last_name));
        o[json::string("SN")] = sn ? json::value(static_cast<long long>(*sn)) : json::value();
        // This is true for a face thumbnail and for a stored JPEG. With a JPEG alone,
        // "ThumbnailId" is null although there is a picture.
        o[json::string("Thumbnail")] = json::value(thumb.has_value() || with_jpeg.count(id) != 0);
        o[json::string("ThumbnailId")] = encode_id(thumb);
        o[json::string("ThumbnailAuto")] = json::value(p.thumb_auto.get_value_or(false));
        json::array ids;
        json::value facebook;
        if (auto it = externals.find(id); it != externals.end()) {
            ids.reserve(it->second.size());
            for (std::string const& text : it->second) {
                // The prefix is nine characters long, so "facebook:123" gives "123". Only the
                // first such id in ascending order is used, while "ExternalIds" lists them all.
                if (facebook.is_null() && text.compare(0, 9, "facebook:") == 0)
                    facebook = json::value(text.substr(9));
                ids.push_back(json::value(text));
            }
        }
        o[json::string("ExternalIds")] = json::value(std::move(ids));
        o[json::string("FacebookID")] = std::move(facebook);
        if (with_counts) {
            // A person without counted faces has no entry in the map and keeps the zeros the
            // struct starts with.
            face_counts c;
            if (auto it = counts.find(id); it != counts.end()) c = it->second;
            o[json::string("ConfirmedCount")] = json::value(c.confirmed);
            o[json::string("ManualCount")] = json::value(c.manual);
            // count_order implies with_counts, so this runs for every row when sorting is wanted
            // and totals ends up as long as reply.
            if (count_order) totals.push_back(c.total());
        }
        if (details > 2) {
            long long s = 0;
            // A person missing from the map is nobody's suspect match and gets 0.
            if (auto it = suspects.find(id); it != suspects.end()) s = it->second;
            o[json::string("SuspectCount")] = json::value(s);
            o[json::string("PrimeSuspectCount")] = json::value(s);
            o[json::string("SecondarySuspectCount")] = json::value(0LL);
        }
        reply.push_back(json::value(std::move(o)));
    }

    if (count_order) {
        // Positions are sorted instead of the entries, since the comparison needs totals, which
        // would fall out of step if reply itself were reordered.
        std::vector<std::size_t> index(reply.size());
        for (std::size_t i = 0; i < index.size(); ++i)
            index[i] = i;
        // With totals 5, 2 and 5 the index becomes 1, 0, 2 in ascending and 0, 2, 1 in descending
        // order. The two equal persons keep the name order of the query both times.
        std::stable_sort(index.begin(), index.end(),
                         [&](std::size_t a, std::size_t b) { return count_compare(totals[a], totals[b]); });
        json::array sorted;
        sorted.reserve(reply.size());
        // Each position occurs exactly once in index, so no entry is moved out twice.
        for (std::size_t i : index)
            sorted.push_back(std::move(reply[i]));
        reply = std::move(sorted);
    }
    return json::value(std::move(reply));
}

// The reply has one entry per item, in the order asked. An unknown item gives null instead of an
// error, so the positions still match those of the request.
json::value UI::peopleCounts(json::object const& args) {
    json::array const& items = arg(args, "Items").get<json::array>();
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Persons p(db);
    json::array reply;
    // Each "people" item runs its own count, over all persons in the library and without any
    // filter.
    for (json::value const& item : items) {
        if (item.get<json::string>().str() == "people")
            reply.push_back(json::value(static_cast<long long>(dba::count(dba::select(p.personid)))));
        else
            reply.push_back(json::value());
    }
    return json::value(std::move(reply));
}

// ----- "newPerson", "editPerson", "setPersonThumbnail" ---------------------------------------------------

json::value UI::newPerson(json::object const& args) {
    // The person, the names, the picture and the external ids are written in one transaction, so a
    // malformed argument leaves no half-made person behind.
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    Persons p(db);
    // A person without names still needs one value for its insert.
    p.thumb_auto.set(false);
    if (auto name = people_name(arg(args, "FirstName"))) p.first_name.set(*name);
    if (auto name = people_name(arg(args, "LastName"))) p.last_name.set(*name);
    if (json::value const& jpeg = arg(args, "ThumbnailJPEG"); !jpeg.is_null())
        p.thumb_jpeg.set(people_thumbnail_jpeg(jpeg));
    // The values set above have to be in place before this call, and the person id can be read
    // only after it; the external ids below need that id.
    p.add_local_external_id();
    PersonId const person = p.personid.get();

    for (std::string const& id : people_external_ids(args, "ExternalIds")) {
        // An id that is taken or malformed is only logged. The person is created all the same, and
        // the caller learns nothing of it from the reply.
        switch (people_add_external_id(db, person, id)) {
        case external_id_result::added:
            break;
        case external_id_result::already_used:
            APPLOG(log_level::warning) << "addPerson: failed to insert external id: " << id;
            break;
        case external_id_result::invalid:
            APPLOG(log_level::warning) << "addPerson: invalid external id: " << id;
            break;
        }
    }

    t.commit();
    return encode_id(person);
}

// Only the keys that are given change anything. Column values are collected on p and written by
// one update near the end, while the external ids are changed in their own table as the method
// goes along; one commit covers both.
json::value UI::editPerson(json::object const& args) {
    PersonId const person(arg(args, "PersonId"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    Persons p(db);
    // The row is loaded first because the thumbnail helpers need its current thumbnail and serial
    // number, and because an unknown person has to fail before anything is changed.
    if (p.queryRow(person) != 1) throw comm::not_found_error("person not found");

    for (auto [key, column] : {std::pair{"FirstName", &p.first_name}, std::pair{"LastName", &p.last_name}}) {
        // A missing key keeps the name, while null or a blank text clears it. That is why the
        // presence of the key is tested here and not its value.
        if (!has_arg(args, key)) continue;
        if (auto name = people_name(arg(args, key)))
            column->set(*name);
        else
            column->set_null();
    }

    ExternalPersons e(db);
    // Removals come before additions, so an id named in both lists ends up attached to the person.
    if (json::value const& remove = arg(args, "RemoveExternalIds"); !remove.is_null()) {
        std::set<std::string> ids;
        for (json::value const& id : remove.get<json::array>())
            ids.insert(id.get<json::string>().str());
        // The person is part of the condition, so an id that belongs to someone else cannot be
        // removed through this call.
        if (!ids.empty()) e.deleteWhere(e.personid == person && e.externalid.in(ids));
    }
    // The key replaces all the facebook ids of the person. Given as null it only deletes them;
    // given as a text, the new id is added by the loop below, which therefore has to come after
    // this.
    if (has_arg(args, "FacebookID")) e.deleteWhere(e.personid == person && e.externalid.like("facebook:%"));
    for (std::string const& id : people_external_ids(args, "AddExternalIds")) {
        switch (people_add_external_id(db, person, id)) {
        case external_id_result::added:
            break;
        case external_id_result::already_used:
            APPLOG(log_level::warning) << "editPerson: failed to add external id";
            break;
        case external_id_result::invalid:
            APPLOG(log_level::warning) << "editPerson: invalid external id: " << id;
            break;
        }
    }

    // The automatic choice is only noted here and made after the update, once thumb_auto has been
    // written to the row.
    bool choose_thumbnail = false;
    // A picture takes precedence over "ThumbnailId" when both are given. A null picture counts as
    // absent, but a null "ThumbnailId" asks for the automatic choice.
    if (json::value const& jpeg = arg(args, "ThumbnailJPEG"); !jpeg.is_null()) {
        people_set_thumbnail_jpeg(p, jpeg);
    } else if (has_arg(args, "ThumbnailId")) {
        json::value const& face = arg(args, "ThumbnailId");
        if (!face.is_null()) {
            people_set_thumbnail_face(db, p, person, FaceId(face));
        } else {
            p.thumb_auto.set(true);
            choose_thumbnail = true;
        }
    }

    // A call that changes only external ids sets no column, and then there is nothing to update.
    if (p.setValueCount() > 0 && p.updateRow() != 1) APPLOG_ASSERT(!"database failure");
    if (choose_thumbnail) p.auto_select_thumbnail(person);

    t.commit();
    return json::value();
}

// Unlike editPerson, this method always acts on the thumbnail: with neither a picture nor a face
// given, it goes back to the automatic choice. It replies with the face that had been chosen
// before.
json::value UI::setPersonThumbnail(json::object const& args) {
    PersonId const person(arg(args, "PersonId"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    Persons p(db);
    if (p.queryRow(person) != 1) throw comm::not_found_error("person not found");
    // This has to be read before the helpers below change p. The reply is null when the earlier
    // thumbnail was automatic or had no face; passing that null as "ThumbnailId" asks for the
    // automatic choice again.
    boost::optional<FaceId> const previous = people_column(p.thumbid);
    json::value const reply =
        previous && !p.thumb_auto.get_value_or(false) ? encode_id(*previous) : json::value();

    bool choose_thumbnail = false;
    if (json::value const& jpeg = arg(args, "ThumbnailJPEG"); !jpeg.is_null()) {
        people_set_thumbnail_jpeg(p, jpeg);
    } else if (json::value const& face = arg(args, "ThumbnailId"); !face.is_null()) {
        people_set_thumbnail_face(db, p, person, FaceId(face));
    } else {
        p.thumb_auto.set(true);
        choose_thumbnail = true;
    }
    // No test for set values is needed as in editPerson, because each of the three branches sets
    // at least thumb_auto.
    if (p.updateRow() != 1) APPLOG_ASSERT(!"database failure");
    if (choose_thumbnail) p.auto_select_thumbnail(person);

    t.commit();
    return reply;
}

// ----- "mergePersons" ------------------------------------------------------------------------------------

json::value UI::mergePersons(json::object const& args) {
    // The arguments are checked before the library is opened, so a malformed request never takes
    // the write transaction.
    PersonId const target(arg(args, "PersonId"));
    std::vector<PersonId> listed;
    for (json::value const& id : arg(args, "SourceIds").get<json::array>())
        listed.emplace_back(id);
    if (listed.empty()) throw std::invalid_argument("no sources specified");
    // A person merged into itself would be both the one to keep and one of those to give up.
    if (std::find(listed.begin(), listed.end(), target) != listed.end())
        throw std::invalid_argument("target and source are same person");
    std::set<PersonId> const sources(listed.begin(), listed.end());
    // The set drops duplicates, so a smaller size shows that one was there: sources 4, 7 and 4
    // give a set of two against a list of three, and the call is refused.
    if (sources.size() != listed.size()) throw std::invalid_argument("duplicate ids in source array");

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Persons p(db);
    // Only the target is looked up here; the sources are handed to the merge without a check of
    // their own.
    if (p.queryRow(target) != 1) throw comm::not_found_error("target person not found");
    Data::undo_state::record r(undo_store());
    // A missing flag counts as false.
    bool const single_facebook_id = arg(args, "SingleFacebookId").get_safe<bool>(false);
    Persons(db).mergePersons(r, target, sources, single_facebook_id);
    t.commit();
    // The undo data is read after the commit, so the caller gets it only for a merge that was
    // kept.
    return r.to_json();
}

} // namespace Logic
