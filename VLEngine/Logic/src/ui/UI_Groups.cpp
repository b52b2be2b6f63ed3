// The person group methods of the interface session: the group list with its members, the group count,
// creation, renaming, the thumbnail choice, and persons moved into, out of and between groups. Readers
// work under a shared transaction, writers in one unique transaction that a failure rolls back whole.
// The groups' automatic thumbnails follow membership changes by themselves, just before the commit.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/IdTypeOps.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/Lib_PersonsGroupsWithPersons.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace Logic {

using arguments::arg;
using arguments::string_arg;

using applog::log_level;
using Data::Lib::GroupId;
using Data::Lib::Groups;
using Data::Lib::ImageId;
using Data::Lib::ImagesFiles;
using Data::Lib::PersonId;
using Data::Lib::Persons;
using Data::Lib::PersonsGroups;
using Data::Lib::PersonsGroupsWithPersons;

namespace {

// How much of the membership "groups" reports ("requestedDetails").
enum class group_details { none, count, members };

// Values are thresholds, not exact codes: 3 and anything above gives the members, exactly 2 the
// count, and 1, 0 or a negative number nothing.
group_details group_details_of(long long requested) {
    if (requested >= 3) return group_details::members;
    if (requested == 2) return group_details::count;
    return group_details::none;
}

// The persons a call names: "PersonIds" and "PersonId" together; possibly none.
std::set<PersonId> group_persons(json::object const& args) {
    std::set<PersonId> persons = PersonId::from_array_safe(arg(args, "PersonIds"));
    // The set merges the two arguments, so a person named in both, or twice in the array, is
    // handled once.
    if (json::value const& one = arg(args, "PersonId"); !one.is_null()) persons.insert(PersonId(one));
    return persons;
}

// A column's current value, NULL as none.
template <class C> boost::optional<typename C::value_type> group_column(C const& c) {
    // The cast only reaches the column's optional; returning by value copies it, so the result
    // stays valid after the record moves to another row or is changed.
    return static_cast<boost::optional<typename C::value_type> const&>(c);
}

// Fails with not_found_error unless exactly one row has this id. The callers run it inside their
// unique transaction, so the group they then write to is the one checked here.
void group_require(dba::db_sqlite const& db, GroupId const& group) {
    Groups g(db);
    if (dba::count(dba::select(g.groupid), g.groupid == group) != 1)
        throw comm::not_found_error("group not found");
}

// Inserts a group named by "Name" (required) and gives its id.
GroupId group_insert(dba::db_sqlite const& db, json::object const& args) {
    Groups g(db);
    g.group_name.set(string_arg(args, "Name"));
    // The insert stores the new row's id in the record's own groupid column, which is where the
    // next line reads it. The caller owns the transaction: until it commits, a later failure takes
    // the new group back as well.
    g.insert(&g.groupid);
    return g.groupid.get();
}

} // namespace

// ----- "groups", "groupsCounts" --------------------------------------------------------------------------

json::value UI::groups(json::object const& args) {
    dba::db_sqlite const db = library_db();
    // Members and groups come from separate queries; the one transaction around both keeps them
    // describing the same state of the library.
    dba::shared_transaction t(db);

    // Without "requestedDetails" the caller gets the fullest answer, the member lists.
    long long requested = 3;
    if (json::value const& d = arg(args, "requestedDetails"); !d.is_null()) requested = d.get<long long>();
    group_details const details = group_details_of(requested);

    Groups g(db);
    PersonsGroupsWithPersons m(db);
    dba::sql_boolean group_filter(true);
    dba::sql_boolean member_filter(true);
    // The same ids restrict both queries, so no memberships are read for groups that the reply
    // leaves out.
    if (json::value const& ids = arg(args, "GroupIds"); !ids.is_null()) {
        std::set<GroupId> const wanted = GroupId::from_array(ids);
        group_filter = g.groupid.in(wanted);
        member_filter = m.groupid.in(wanted);
    }

    dba::order_list order;
    // An Order that is missing or not an array leaves the list unordered instead of failing, but
    // an array entry that is not a string does fail. A leading '-' asks for descending: "-name"
    // becomes key "name" with the descending case-insensitive order. An unknown key is logged and
    // skipped, and the remaining keys still apply.
    if (json::value const& o = arg(args, "Order"); o.is_type<json::array>()) {
        for (json::value const& element : o.get<json::array>()) {
            std::string const text = element.get<json::string>().str();
            bool const descending = !text.empty() && text.front() == '-';
            std::string const key = descending ? text.substr(1) : text;
            if (key == "name")
                order +=
                    dba::order_element(g.group_name, descending ? dba::order_nocase_desc : dba::order_nocase);
            else
                APPLOG(log_level::warning) << "groups: invalid ordering '" << text << "'";
        }
    }

    // Membership is gathered up front and keyed by group, so the loop over the groups needs a
    // lookup instead of a query for each group. At most one of the two maps is filled, depending
    // on the details asked for.
    std::map<GroupId, long long> counts;
    std::map<GroupId, json::array> members;
    switch (details) {
    case group_details::none:
        break;
    case group_details::count: {
        dba::aggregate<long long, dba::aggregate_count> n(m.personid);
        counts = dba::query_map(m.groupid, n, member_filter);
        break;
    }
    case group_details::members: {
        unsigned const rows = dba::query(dba::select(m.personid, m.groupid), member_filter);
        // The index operator creates a group's array at its first member, so a group without
        // members has no entry here.
        for (m.set_row(0); m.current_row() < rows; ++m)
            members[m.groupid.get()].push_back(encode_id(m.personid.get()));
        break;
    }
    }

    unsigned const rows = dba::query(
        dba::select(g.groupid, g.group_name, g.thumbid, g.thumb_auto, g.serial_number), group_filter, order);
    json::array reply;
    reply.reserve(rows);
    for (g.set_row(0); g.current_row() < rows; ++g) {
        GroupId const id = g.groupid.get();
        json::object o;
        o[json::string("GroupId")] = encode_id(id);
        o[json::string("Name")] = json::value(group_column(g.group_name));
        o[json::string("ThumbnailId")] = encode_id(group_column(g.thumbid));
        // A null flag is reported as not automatic, and a null serial number as 0.
        o[json::string("ThumbnailAuto")] = json::value(g.thumb_auto.get_value_or(false));
        o[json::string("SN")] = json::value(static_cast<long long>(g.serial_number.get_value_or(0)));
        switch (details) {
        case group_details::none:
            break;
        case group_details::count: {
            // The count query yields no entry for a group without memberships, so a missing entry
            // means 0 persons.
            auto const it = counts.find(id);
            o[json::string("PersonCount")] = json::value(it == counts.end() ? 0LL : it->second);
            break;
        }
        case group_details::members: {
            json::array list;
            // The array can be moved out of the map because each group id comes up once in this
            // loop. A group without an entry keeps the empty list.
            if (auto it = members.find(id); it != members.end()) list = std::move(it->second);
            // The size has to be taken before the next statement moves the list into the reply.
            o[json::string("PersonCount")] = json::value(static_cast<long long>(list.size()));
            o[json::string("PersonIds")] = json::value(std::move(list));
            break;
        }
        }
        reply.push_back(json::value(std::move(o)));
    }
    return json::value(std::move(reply));
}

// The reply holds one entry for each item, in the order of the items: the number of groups for
// "groups", null for any other name. Callers can therefore match answers to items by position.
json::value UI::groupsCounts(json::object const& args) {
    json::array const& items = arg(args, "Items").get<json::array>();
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Groups g(db);
    json::array reply;
    for (json::value const& item : items) {
        if (item.get<json::string>().str() == "groups")
            reply.push_back(json::value(static_cast<long long>(dba::count(dba::select(g.groupid)))));
        else
            reply.push_back(json::value());
    }
    return json::value(std::move(reply));
}

// ----- "newGroup", "renameGroup", "setGroupThumbnail" ----------------------------------------------------

json::value UI::newGroup(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    GroupId const group = group_insert(db, args);
    t.commit();
    return encode_id(group);
}

json::value UI::renameGroup(json::object const& args) {
    // Both arguments are converted before the transaction opens, so a malformed call fails without
    // holding up other users of the library.
    GroupId const group(arg(args, "GroupId"));
    std::string const name = string_arg(args, "Name");
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Groups w(db);
    w.group_name.set(name);
    // The number of updated rows doubles as the existence check: no row with this id means no such
    // group, and the exception leaves before the commit.
    if (w.updateRow(group) != 1) throw comm::not_found_error("group not found");
    t.commit();
    return json::value();
}

// Sets the thumbnail to the given image, or with a null "ThumbnailId" gives up a manual choice.
// The reply is the manual choice that was in force before, or null if the thumbnail was automatic
// or absent.
json::value UI::setGroupThumbnail(json::object const& args) {
    GroupId const group(arg(args, "GroupId"));
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    Groups g(db);
    if (dba::query(dba::select(g.groupid, g.thumbid, g.thumb_auto, g.serial_number), g.groupid == group) != 1)
        throw comm::not_found_error("group not found");
    // The old values are copied before anything is written, since the reply and the serial number
    // are both derived from them.
    boost::optional<ImageId> const previous = group_column(g.thumbid);
    bool const automatic = g.thumb_auto.get_value_or(false);
    unsigned const serial = g.serial_number.get_value_or(0);
    json::value const reply = previous && !automatic ? encode_id(*previous) : json::value();

    if (json::value const& thumbnail = arg(args, "ThumbnailId"); !thumbnail.is_null()) {
        ImageId const image(thumbnail);
        ImagesFiles files(db);
        // An image may match several rows here, so one or more is accepted; only zero means it is
        // unknown.
        if (dba::count(dba::select(files.imageid), files.imageid == image) < 1)
            throw comm::not_found_error("image not found");
        Groups w(db);
        // The flag is cleared even when the image stays the same: choosing the image that was
        // picked automatically turns it into a manual choice.
        w.thumb_auto.set(false);
        // The serial number advances only when the image really changes. With image 7 and serial 4
        // stored, choosing 9 stores serial 5, while choosing 7 again leaves it at 4.
        if (!previous || *previous != image) {
            w.thumbid.set(image);
            w.serial_number.set(serial + 1);
        }
        if (w.updateRow(group) != 1) APPLOG_ASSERT(!"database failure");
    } else if (!automatic) {
        Groups(db).reset_thumbnail(group);
    }

    t.commit();
    return reply;
}

// ----- membership ----------------------------------------------------------------------------------------

json::value UI::addPersonsToGroup(json::object const& args) {
    std::set<PersonId> const persons = group_persons(args);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    json::value const& group_arg = arg(args, "GroupId");
    // Without a "GroupId" the call creates the group from "Name" first. Creation and membership
    // share the transaction, so a failure while adding persons leaves no empty group behind. With
    // no persons named, the new group is still committed.
    GroupId const group = group_arg.is_null() ? group_insert(db, args) : GroupId(group_arg);
    group_require(db, group);

    std::set<PersonId> added;
    if (!persons.empty()) {
        Persons p(db);
        PersonsGroups members(db);
        // This must run before the insert, after which the same persons would already be members.
        // It keeps persons that exist and are not yet in the group: for 1, 2 and 3, with 2 already
        // a member and 3 unknown, the reply lists only 1.
        added = dba::query_set(p.personid, p.personid.in(persons) &&
                                               !p.personid.in(dba::subquery(dba::select(members.personid),
                                                                            members.groupid == group)));
        Persons from(db);
        PersonsGroups w(db);
        // The insert takes its rows from the persons table: the group id is a constant and the
        // person id comes from each matching row. An id without a person matches no row and so
        // adds no membership.
        w.groupid.set(group);
        w.personid.value().set_expression(from.personid);
        w.insertWhere(from.personid.in(persons));
    }

    t.commit();
    json::object reply;
    reply[json::string("GroupId")] = encode_id(group);
    reply[json::string("PersonIds")] = json::value(encode_id_array(added));
    return json::value(std::move(reply));
}

json::value UI::removePersonsFromGroup(json::object const& args) {
    GroupId const group(arg(args, "GroupId"));
    std::set<PersonId> const persons = group_persons(args);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    group_require(db, group);
    // Leaving without a commit is fine here because nothing has been written; an unknown group has
    // already been refused above.
    if (persons.empty()) return json::value(json::array());

    PersonsGroups m(db);
    // Only actual members are collected, and before the delete, because the reply must name them
    // and the rows are gone afterwards.
    std::set<PersonId> const removed =
        dba::query_set(m.personid, m.groupid == group && m.personid.in(persons));
    if (!removed.empty()) {
        PersonsGroups w(db);
        // The row count equals the set's size only while a person has a single row per group, so a
        // mismatch is treated as a database failure before the commit.
        if (w.deleteWhere(w.groupid == group && w.personid.in(removed)) != removed.size())
            APPLOG_ASSERT(!"database failure");
    }

    t.commit();
    return json::value(encode_id_array(removed));
}

json::value UI::movePersonsBetweenGroups(json::object const& args) {
    GroupId const from(arg(args, "FromGroupId"));
    GroupId const to(arg(args, "ToGroupId"));
    std::set<PersonId> const persons = group_persons(args);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    {
        Groups g(db);
        // The set below collapses equal ids, so a move within one group must find one row and any
        // other move two.
        int const expected = from == to ? 1 : 2;
        if (dba::count(dba::select(g.groupid), g.groupid.in(std::set<GroupId>{from, to})) != expected)
            throw comm::not_found_error("group not found");
    }

    std::set<PersonId> moved;
    if (!persons.empty()) {
        PersonsGroups source(db);
        PersonsGroups target(db);
        // Only members of the source that are not yet in the target count as moved. With 1 and 2
        // in the source and 2 also in the target, asking for 1, 2 and 5 gives just 1, and 2 stays
        // in both groups. If both ids are the same group nothing qualifies, so no row changes and
        // the reply is empty.
        moved = dba::query_set(source.personid, source.groupid == from && source.personid.in(persons) &&
                                                    !source.personid.in(dba::subquery(
                                                        dba::select(target.personid), target.groupid == to)));
    }
    if (!moved.empty()) {
        PersonsGroups source(db);
        PersonsGroups w(db);
        w.groupid.set(to);
        w.personid.value().set_expression(source.personid);
        // The insert reads the source group's rows, so it has to come before the delete, which
        // would leave it nothing to copy.
        w.insertWhere(source.groupid == from && source.personid.in(persons));
        if (from != to) {
            PersonsGroups d(db);
            // The delete is limited to the moved persons, so those who were already in the target
            // keep their place in the source.
            if (d.deleteWhere(d.groupid == from && d.personid.in(moved)) != moved.size())
                APPLOG_ASSERT(!"database failure");
        }
    }

    t.commit();
    return json::value(encode_id_array(moved));
}

} // namespace Logic
