// Person groups: the thumbnail rule over faces with their photos, and the refresh that runs once per
// group just before the writing transaction commits.

#include <gtest/gtest.h>

#include <string>

#include "Data/Lib_Groups.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace groups_test_cases {

namespace {

using data_test::failure_of;
using lib_test::exec;
using lib_test::scalar;

using Data::Lib::GroupId;
using Data::Lib::Groups;
using Data::Lib::PersonId;
using Data::Lib::PersonsGroups;

// "thumbid/auto/serial" of a group, "-" for a NULL thumbnail.
std::string thumb(dba::db_sqlite const& db, int group) {
    dba::shared_transaction t(db);
    // No filter on _df here, so the row of a soft-deleted group can be read as well, which
    // ResetAndUpdateAll needs for group 3.
    sqlite::stmt s = t.read_handle().prepare("SELECT ifnull(thumbid, '-'), thumb_auto, serial_number FROM "
                                             "groups WHERE groupid = " +
                                             std::to_string(group));
    // No expected text equals "no row", so a missing group shows up as a plain mismatch in the
    // comparison.
    if (!sqlite::step(s)) return "no row";
    std::string id;
    sqlite::column_text(id, s, 0);
    return id + "/" + std::to_string(sqlite::column_int64(s, 1)) + "/" +
           std::to_string(sqlite::column_int64(s, 2));
}

// Builds a small library with plain SQL and then calls Groups or PersonsGroups on it. Tests state
// the outcome as one "thumbid/auto/serial" text, so a wrong pick, a wrong auto mark and a surplus
// write all show in the same comparison.
struct GroupThumbnails : ::testing::Test {
    lib_test::library lib;

    // Persons 1 and 2 are members of group 1; person 3 is in no group.
    void SetUp() override {
        // In person_groups the group comes first and the person second: (1, 2) makes person 2 a
        // member of group 1.
        exec(lib.db, "INSERT INTO persons(personid) VALUES (1), (2), (3);"
                     "INSERT INTO groups(groupid, group_name) VALUES (1, 'family');"
                     "INSERT INTO person_groups VALUES (1, 1), (1, 2);");
    }
    // A photo with its date (a year), present and hidden marks.
    void photo(int id, int year, bool present = true, bool hidden = false) {
        // The hash is derived from the id, so photos differ in it, while add_date is the same for
        // all of them and cannot decide between two photos. The year becomes a full timestamp:
        // 2001 is stored as '20010101T000000'.
        exec(lib.db,
             "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date, present, hidden) VALUES (" +
                 std::to_string(id) + ", 1, 'h" + std::to_string(id) + "', 1, 1, '" + std::to_string(year) +
                 "0101T000000', '20200101T000000', " + (present ? "1" : "0") + ", " + (hidden ? "1" : "0") +
                 ")");
    }
    // One person may have several faces in the same photo; the first case of RuleTable depends on
    // that.
    void face(int id, int photo_id, int person) {
        exec(lib.db, "INSERT INTO faces(faceid, imageid, personid) VALUES (" + std::to_string(id) + ", " +
                         std::to_string(photo_id) + ", " + std::to_string(person) + ")");
    }
    // Returns what update_thumbnail itself reported, taken before the commit. The transaction is
    // committed even when nothing changed.
    bool update(int group) {
        dba::unique_transaction t(lib.db);
        bool const changed = Groups(lib.db).update_thumbnail(GroupId(group));
        t.commit();
        return changed;
    }
};

// Runs the update on one prepared library state per row and compares both the returned flag and
// the stored columns. The serial number serves as a write counter: it grows by one when the
// thumbnail changes and stays put otherwise.
TEST_F(GroupThumbnails, RuleTable) {
    struct rule_case {
        char const* name;
        // The lambdas capture nothing and receive the fixture as an argument, so they can use its
        // helpers and its database.
        std::function<void(GroupThumbnails&)> setup;
        bool changed;
        char const* expected; // thumbid/auto/serial
    };
    rule_case const cases[] = {
        {"three member faces beat a newer photo with two",
         [](auto& f) {
             // Faces are counted, not persons: photo 1 has faces 1 and 3 of person 1 plus face 2
             // of person 2, which makes three against two. Counting distinct members would give a
             // tie of two, and the later date would then pick photo 2.
             f.photo(1, 2001), f.photo(2, 2005);
             f.face(1, 1, 1), f.face(2, 1, 2), f.face(3, 1, 1), f.face(4, 2, 1), f.face(5, 2, 2);
         },
         true, "1/1/1"},
        {"the later date wins a tie",
         [](auto& f) { f.photo(1, 2001), f.photo(2, 2005), f.face(1, 1, 1), f.face(2, 2, 2); }, true,
         "2/1/1"},
        {"a visible photo beats a hidden one with more faces",
         [](auto& f) {
             // Photo 1 is ahead in both member faces (two to one) and date, so visibility has to
             // be weighed before either of them.
             f.photo(1, 2001, true, true), f.photo(2, 2000);
             f.face(1, 1, 1), f.face(2, 1, 2), f.face(3, 2, 1);
         },
         true, "2/1/1"},
        {"hidden photos are the fallback",
         [](auto& f) {
             // With both photos hidden the usual order applies again: two member faces beat one,
             // although photo 2 is four years newer.
             f.photo(1, 2001, true, true), f.photo(2, 2005, true, true);
             f.face(1, 1, 1), f.face(2, 1, 2), f.face(3, 2, 1);
         },
         true, "1/1/1"},
        {"a photo that is not present is never chosen",
         [](auto& f) {
             // Photo 1 leads in faces and date, so its missing present mark is the sole reason for
             // losing.
             f.photo(1, 2001, false), f.photo(2, 2000);
             f.face(1, 1, 1), f.face(2, 1, 2), f.face(3, 2, 1);
         },
         true, "2/1/1"},
        {"faces of non-members and deleted faces do not count",
         [](auto& f) {
             // Photo 1 is left with one countable face (3) against two on photo 2. Counting the
             // non-member faces 1 and 2 would give it three, and counting the deleted face 6 would
             // give a tie that its later date wins, so either slip would pick photo 1.
             f.photo(1, 2001), f.photo(2, 2000);
             f.face(1, 1, 3), f.face(2, 1, 3), f.face(3, 1, 1), f.face(4, 2, 1), f.face(5, 2, 2),
                 f.face(6, 1, 2);
             exec(f.lib.db, "UPDATE faces SET _df = 1 WHERE faceid = 6");
         },
         true, "2/1/1"},
        {"no candidate and no thumbnail writes nothing", [](auto& f) { f.photo(1, 2001), f.face(1, 1, 3); },
         false, "-/0/0"},
        {"an unchanged pick writes nothing",
         [](auto& f) {
             // The rule picks photo 1, which is already stored with the auto mark, so the serial
             // number has to stay at 4.
             f.photo(1, 2001), f.face(1, 1, 1);
             exec(f.lib.db, "UPDATE groups SET thumbid = 1, thumb_auto = 1, serial_number = 4");
         },
         false, "1/1/4"},
        {"the user's photo stays while present with any face",
         [](auto& f) {
             // Face 1 belongs to person 3, who is not a member. By the rule photo 2 would win, but
             // a photo chosen by the user (thumb_auto = 0) needs no member face, just some face.
             f.photo(1, 2001), f.photo(2, 2005), f.face(1, 1, 3), f.face(2, 2, 1);
             exec(f.lib.db, "UPDATE groups SET thumbid = 1, thumb_auto = 0, serial_number = 4");
         },
         false, "1/0/4"},
        {"the user's photo without faces is replaced",
         [](auto& f) {
             // Photo 1 is present but has no face, which ends the user's choice: the rule picks
             // photo 2, thumb_auto turns to 1 and the serial number goes from 4 to 5.
             f.photo(1, 2001), f.photo(2, 2005), f.face(2, 2, 1);
             exec(f.lib.db, "UPDATE groups SET thumbid = 1, thumb_auto = 0, serial_number = 4");
         },
         true, "2/1/5"},
        {"the user's photo no longer present is replaced",
         [](auto& f) {
             // A member face does not save the user's photo once it is not present.
             f.photo(1, 2001, false), f.photo(2, 2005), f.face(1, 1, 1), f.face(2, 2, 1);
             exec(f.lib.db, "UPDATE groups SET thumbid = 1, thumb_auto = 0, serial_number = 4");
         },
         true, "2/1/5"},
        {"the user's photo no longer present is cleared without a candidate",
         [](auto& f) {
             // Clearing is a change too, so the serial number goes to 5. thumb_auto keeps its old
             // value of 0, since no automatic pick took place.
             f.photo(1, 2001, false), f.face(1, 1, 1);
             exec(f.lib.db, "UPDATE groups SET thumbid = 1, thumb_auto = 0, serial_number = 4");
         },
         true, "-/0/5"},
    };
    for (auto const& c : cases) {
        // The group row and its memberships stay, while photos and faces go, so cases can reuse
        // the same ids. Resetting the serial number makes "1/1/1" mean exactly one write by the
        // case at hand.
        exec(lib.db, "UPDATE groups SET thumbid = NULL, thumb_auto = 0, serial_number = 0;"
                     "DELETE FROM faces; DELETE FROM images;");
        c.setup(*this);
        EXPECT_EQ(update(1), c.changed) << c.name;
        EXPECT_EQ(thumb(lib.db, 1), c.expected) << c.name;
        // The update has to settle in one step; a pick that still differed on the next run would
        // raise the serial number again without need.
        EXPECT_FALSE(update(1)) << c.name << ": a second run finds nothing to change";
    }
    // An unknown group id gives false rather than an exception.
    EXPECT_FALSE(update(7)) << "a group without a row";
    exec(lib.db, "UPDATE groups SET _df = 1");
    EXPECT_FALSE(update(1)) << "a soft-deleted group";
}

TEST_F(GroupThumbnails, ResetAndUpdateAll) {
    // Photo 1 shows person 3 and photo 2 shows person 1. For group 1 the rule would therefore pick
    // photo 2, and photo 1 can stay there just as the user's choice.
    photo(1, 2001), photo(2, 2005), face(1, 1, 3), face(2, 2, 1);
    // The first UPDATE has no condition, so it must run before groups 2 and 3 are inserted, or
    // they would get the thumbnail as well. Group 3 has person 1 as a member and would receive
    // photo 2 if its _df mark were ignored.
    exec(lib.db,
         "UPDATE groups SET thumbid = 1, thumb_auto = 0;"
         "INSERT INTO groups(groupid, group_name) VALUES (2, 'work'), (3, 'gone');"
         "INSERT INTO person_groups VALUES (2, 3), (3, 1); UPDATE groups SET _df = 1 WHERE groupid = 3;");
    {
        dba::unique_transaction t(lib.db);
        Groups(lib.db).update_all_thumbnails();
        t.commit();
    }
    EXPECT_EQ(thumb(lib.db, 1), "1/0/0") << "the user's choice stands";
    EXPECT_EQ(thumb(lib.db, 2), "1/1/1");
    EXPECT_EQ(thumb(lib.db, 3), "-/0/0") << "deleted groups are left alone";
    {
        dba::unique_transaction t(lib.db);
        Groups(lib.db).reset_thumbnail(GroupId(1));
        t.commit();
    }
    // After the reset the rule decides again and takes photo 2. Dropping the user's choice and
    // picking anew raise the serial number by one in total, from 0 to 1.
    EXPECT_EQ(thumb(lib.db, 1), "2/1/1");
}

// The number of thumbnail recomputations in the captured log: each reads the group's row once.
std::size_t recomputations(db_test::captured_log const& log) {
    // The count rests on the wording of the logged SQL. A change to the statement that reads the
    // group's row has to be matched here, or the count drops to zero.
    std::size_t n = 0;
    for (auto const& line : log.sink->lines_with("FROM main.groups "))
        if (line.find("SELECT") != std::string::npos && line.find("serial_number") != std::string::npos) ++n;
    return n;
}

// Follows the schedule through its whole life: filled by membership writes, worked off at commit,
// dropped on rollback, and emptied early by update_groups_now().
TEST_F(GroupThumbnails, MembershipsScheduleOneRefreshBeforeCommit) {
    photo(1, 2001), face(1, 1, 3);
    // The fixture's memberships are removed because the loop below inserts persons 1 and 2 into
    // group 1 itself.
    exec(lib.db, "DELETE FROM person_groups");
    {
        // Declared before the transaction and thus destroyed after it, so the log also covers what
        // the commit does.
        db_test::captured_log log;
        dba::unique_transaction t(lib.db);
        for (int person : {1, 2, 3}) {
            PersonsGroups m(lib.db);
            m.groupid.set(GroupId(1));
            m.personid.set(PersonId(person));
            m.insert();
        }
        EXPECT_EQ(recomputations(log), 0u) << "nothing is recomputed inside the write";
        t.commit();
        EXPECT_EQ(recomputations(log), 1u) << "three members added: one recomputation";
    }
    // Photo 1 has a face of person 3 alone, so this pick proves that the refresh saw the last of
    // the three inserts.
    EXPECT_EQ(thumb(lib.db, 1), "1/1/1");
    {
        dba::unique_transaction t(lib.db);
        PersonsGroups m(lib.db);
        // Deleting through the table class schedules the group just as inserting does.
        m.deleteWhere(m.personid == PersonId(3));
        t.commit();
    }
    // No member face is left, so the thumbnail is cleared and the serial number goes from 1 to 2;
    // the auto mark stays at 1.
    EXPECT_EQ(thumb(lib.db, 1), "-/1/2") << "a removed member takes its faces along";

    // A rolled-back transaction recomputes nothing and leaves the schedule empty.
    {
        db_test::captured_log log;
        {
            // The transaction ends at the inner brace without a commit. The count is taken after
            // that, so a refresh started by the rollback would be seen too.
            dba::unique_transaction t(lib.db);
            PersonsGroups m(lib.db);
            m.groupid.set(GroupId(1));
            m.personid.set(PersonId(3));
            m.insert();
        }
        EXPECT_EQ(recomputations(log), 0u);
    }
    {
        dba::shared_transaction t(lib.db);
        // The schedule is part of the cache object held by the database, so an entry left behind
        // by the rollback would show up here.
        auto cache = lib.db.get_data_ptr<Groups::cache_type>();
        ASSERT_TRUE(cache);
        EXPECT_TRUE(cache->pending_refresh.empty());
    }
    EXPECT_EQ(thumb(lib.db, 1), "-/1/2");

    // Refreshed at once, the commit finds nothing left to do.
    {
        db_test::captured_log log;
        dba::unique_transaction t(lib.db);
        Groups g(lib.db);
        // Persons 1 and 2 share group 1, so two scheduled persons still mean one recomputation.
        // Person 3 is in no group by now, because the insert above was rolled back, and adds
        // nothing.
        g.schedule_groups_of_persons(std::set<PersonId>{PersonId(1), PersonId(2)});
        g.schedule_groups_of_persons(PersonId(3));
        // Works off the schedule inside the open transaction. The count has to be the same before
        // and after the commit, which shows that the entry was taken out.
        g.update_groups_now();
        EXPECT_EQ(recomputations(log), 1u);
        EXPECT_EQ(log.sink->lines_with("Groups::update_groups_now() done").size(), 1u);
        t.commit();
        EXPECT_EQ(recomputations(log), 1u);
    }
}

// Leaves out the group id; the insert must fail on the missing value, naming it in the message,
// before a row is written.
TEST_F(GroupThumbnails, InsertWithoutGroupIsRefused) {
    dba::unique_transaction t(lib.db);
    PersonsGroups m(lib.db);
    m.personid.set(PersonId(3));
    std::string const failure = failure_of([&] { m.insert(); });
    EXPECT_NE(failure.find("is_set(*GroupId)"), std::string::npos) << failure;
    // Counted inside the same open transaction, where a half-done insert would be visible; the two
    // rows are those of the fixture.
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM person_groups"), 2);
}

// Under a shared transaction the call itself must fail, since the refresh belongs to a writing
// commit. The message is compared in full, so rewording it breaks this test.
TEST_F(GroupThumbnails, SchedulingNeedsAUniqueTransaction) {
    dba::shared_transaction t(lib.db);
    EXPECT_EQ(failure_of([&] { Groups(lib.db).schedule_refresh(GroupId(1)); }),
              "must be in unique transaction");
}

} // namespace

} // namespace groups_test_cases
