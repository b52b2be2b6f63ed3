// Derived columns of albums and person groups: the dates and thumbnails of an album's branch, the
// schedule that the tables' hooks fill, and the refresh before commit; checked case by case and against
// an independent python3 computation over a generated library.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace album_summaries_test_cases {

namespace {

using data_test::failure_of;
using lib_test::exec;
using lib_test::scalar;

using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImages;
using Data::Lib::GroupId;
using Data::Lib::Groups;
using Data::Lib::ImageId;
using Data::Lib::Images;

// Writes a null as "-", so a cleared date or thumbnail shows up in the compared text as something
// other than an empty string.
std::string column(sqlite::stmt const& s, int i) {
    if (sqlite::column_is_null(s, i)) return "-";
    std::string v;
    sqlite::column_text(v, s, i);
    return v;
}

// "first,median,last|thumbid/auto/serial" of an album, dates by their year.
std::string summary(dba::db_sqlite const& db, int album) {
    // Also works inside a caller's open write transaction: RefreshNowAndReset calls this before
    // its commit and expects to see the refreshed values.
    dba::shared_transaction t(db);
    // Dates are stored as text that starts with the year, so the first four characters give it.
    // substr of a null stays null and ends up as "-". This SELECT names date_median, so a log
    // captured around a call counts it in recomputations() too.
    sqlite::stmt s = t.read_handle().prepare(
        "SELECT substr(date_first, 1, 4), substr(date_median, 1, 4), substr(date_last, 1, 4), thumbid, "
        "thumb_auto, serial_number FROM albums WHERE albumid = " +
        std::to_string(album));
    if (!sqlite::step(s)) return "no row";
    return column(s, 0) + "," + column(s, 1) + "," + column(s, 2) + "|" + column(s, 3) + "/" + column(s, 4) +
           "/" + column(s, 5);
}

// A std::set iterates in ascending order, so the text doesn't depend on the order in which albums
// were scheduled and can be compared literally.
std::string ids(std::set<AlbumId> const& s) {
    std::string out;
    for (auto const& id : s)
        out += (out.empty() ? "" : ",") + std::to_string(id.value());
    return out.empty() ? "-" : out;
}

std::string ids(std::set<GroupId> const& s) {
    std::string out;
    for (auto const& id : s)
        out += (out.empty() ? "" : ",") + std::to_string(id.value());
    return out.empty() ? "-" : out;
}

// The schedules of the connection, read inside the writer's transaction.
std::string scheduled(dba::db_sqlite db) {
    // A connection without a cache object gives a null pointer here and reads as "-", the same
    // text as an empty schedule. An expected "-" therefore means that nothing is scheduled, not
    // that the cache exists.
    auto albums = db.get_data_ptr<Albums::cache_type>();
    auto groups = db.get_data_ptr<Groups::cache_type>();
    return "albums " + (albums ? ids(albums->pending_refresh) : std::string("-")) + " groups " +
           (groups ? ids(groups->pending_refresh) : std::string("-"));
}

// The number of album recomputations in the captured log: each reads the album's dates once.
std::size_t recomputations(db_test::captured_log const& log) {
    // Counts lines that hold both "date_median" and "SELECT", so an UPDATE that stores the dates
    // adds nothing. A summary() call under the same log would add one, so tests read summaries
    // outside the log's scope or clear the log afterwards.
    std::size_t n = 0;
    for (auto const& line : log.sink->lines_with("date_median"))
        if (line.find("SELECT") != std::string::npos) ++n;
    return n;
}

// The photo is dated 1 January of the year and takes its hash and path from the id, so different
// ids don't collide. The image_files row gives it a file; a case that needs a photo without one
// deletes that row afterwards.
std::string sql_photo(int id, int year, bool present = true, bool hidden = false) {
    return "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
           "add_date, "
           "present, hidden) VALUES (" +
           std::to_string(id) + ", 1, 'h" + std::to_string(id) + "', 4, 3, '" + std::to_string(year) +
           "0101T000000', '20200101T000000', " + (present ? "1" : "0") + ", " + (hidden ? "1" : "0") +
           "); INSERT INTO image_files(file_path, imageid) VALUES ('p" + std::to_string(id) + "', " +
           std::to_string(id) + ");";
}

// 150 photos of the years 1851 to 2000 in album 3, every tenth hidden. The 135 visible ones count; the
// median is the 68th of them (1925).
std::string many_photos() {
    // Photo i is dated 1850 + i. Photo 150 is hidden, so the last counted year is 1999 and not
    // 2000. Up to photo 75 there are 75 - 7 = 68 visible ones, which makes 1850 + 75 = 1925 the
    // median.
    std::string sql;
    for (int i = 1; i <= 150; ++i)
        sql += sql_photo(i, 1850 + i, true, i % 10 == 0) + "INSERT INTO album_images VALUES (3, " +
               std::to_string(i) + ", NULL);";
    return sql;
}

// Albums 1, 2 and 3 form one chain, so a change in 3 must reach 2 and 1. Album 4 lies outside it
// and serves as the place that must stay untouched, or as the target of a move.
struct AlbumSummaries : ::testing::Test {
    lib_test::library lib;
    Data::undo_state state;

    // Albums: 1 top level, 2 below 1, 3 below 2; 4 top level.
    void SetUp() override {
        exec(lib.db,
             "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
             "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'one'), (2, 1, 'two'),"
             " (3, 2, 'three'), (4, NULL, 'four');");
    }
    // Runs f and commits. The refresh belongs to the commit, so a test has to look at the schedule
    // inside f and at the refreshed summaries after write() returns. The undo record is declared
    // first and so outlives the transaction.
    void write(std::function<void(Data::undo_state::record&, Albums&)> const& f) {
        Data::undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        f(r, a);
        t.commit();
    }
    // Recomputes every album whatever is scheduled. The tests insert their rows with plain SQL and
    // use this to bring the derived columns in line before they measure anything.
    void refresh_all() {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        t.commit();
    }
};

// Each case is refreshed and compared, then refreshed again for album 1 to show that a second pass
// finds the stored values right and writes nothing.
TEST_F(AlbumSummaries, DatesAndThumbnailTable) {
    struct summary_case {
        char const* name;
        std::string setup;
        char const* expected; // of album 1
    };
    // With an even count the lower middle date is the median: 2001 to 2004 gives 2002. Hidden
    // photos count only when the branch has no visible one. thumb_auto 0 marks the user's own
    // choice; once it is replaced, the flag becomes 1 and the serial number rises by one.
    summary_case const cases[] = {
        {"2001, 2003 and 2002",
         sql_photo(1, 2001) + sql_photo(2, 2003) + sql_photo(3, 2002) +
             "INSERT INTO album_images VALUES (1,1,NULL),(1,2,NULL),(1,3,NULL);",
         "2001,2002,2003|1/1/1"},
        {"a fourth photo of 2004 keeps the median",
         sql_photo(1, 2001) + sql_photo(2, 2003) + sql_photo(3, 2002) + sql_photo(4, 2004) +
             "INSERT INTO album_images VALUES (1,1,NULL),(1,2,NULL),(1,3,NULL),(1,4,NULL);",
         "2001,2002,2004|1/1/1"},
        {"a photo in the album and a sub-album counts once",
         sql_photo(1, 2001) + sql_photo(2, 2002) + sql_photo(3, 2003) +
             "INSERT INTO album_images VALUES (1,1,NULL),(3,1,NULL),(2,2,NULL),(3,3,NULL);",
         "2001,2002,2003|1/1/1"},
        {"a photo that is not present never counts",
         sql_photo(1, 2001, false) + sql_photo(2, 2002) + sql_photo(3, 2003) +
             "INSERT INTO album_images VALUES (1,1,NULL),(2,2,NULL),(3,3,NULL);",
         "2002,2002,2003|2/1/1"},
        {"all hidden: dates and thumbnail from the hidden photos",
         sql_photo(1, 2001, true, true) + sql_photo(2, 2002, true, true) +
             "INSERT INTO album_images VALUES (3,1,NULL),(3,2,NULL);",
         "2001,2001,2002|1/1/1"},
        {"a hidden photo before a visible one",
         sql_photo(1, 2001, true, true) + sql_photo(2, 2002) +
             "INSERT INTO album_images VALUES (1,1,NULL),(2,2,NULL);",
         "2002,2002,2002|2/1/1"},
        {"no photo clears a thumbnail once",
         sql_photo(1, 2001) + "UPDATE albums SET thumbid = 1, thumb_auto = 1;", "-,-,-|-/1/1"},
        {"the user's photo stays while it has a file and lies in the branch",
         sql_photo(1, 2001) + sql_photo(3, 2003) +
             "INSERT INTO album_images VALUES (1,1,NULL),(3,3,NULL); UPDATE albums SET thumbid = 3, "
             "thumb_auto = 0;",
         "2001,2001,2003|3/0/0"},
        {"the user's photo outside the branch is replaced",
         sql_photo(1, 2001) + sql_photo(3, 2003) +
             "INSERT INTO album_images VALUES (1,1,NULL),(4,3,NULL); UPDATE albums SET thumbid = 3, "
             "thumb_auto = 0;",
         "2001,2001,2001|1/1/1"},
        {"the user's photo without a file is replaced",
         sql_photo(1, 2001) + sql_photo(3, 2003) +
             "INSERT INTO album_images VALUES (1,1,NULL),(1,3,NULL); UPDATE albums SET thumbid = 3, "
             "thumb_auto = 0;"
             "DELETE FROM image_files WHERE imageid = 3;",
         "2001,2001,2003|1/1/1"},
        {"a large branch", many_photos(), "1851,1925,1999|1/1/1"},
    };
    for (auto const& c : cases) {
        // The cases share one library and reuse photo ids, so album columns go back to their start
        // and the photos' album links must vanish with the photos. A leftover link of photo 3 to
        // album 3 would put it back into the branch of album 1 and spoil the case where the user's
        // photo lies outside.
        exec(lib.db,
             "UPDATE albums SET date_first = NULL, date_median = NULL, date_last = NULL, thumbid = NULL, "
             "thumb_auto = 0, serial_number = 0; DELETE FROM images;");
        exec(lib.db, c.setup);
        refresh_all();
        EXPECT_EQ(summary(lib.db, 1), c.expected) << c.name;
        db_test::captured_log log;
        {
            // The log was created after refresh_all(), so it holds this second pass alone.
            dba::unique_transaction t(lib.db);
            Albums a(lib.db);
            auto cache = a.get_cache();
            EXPECT_FALSE(a.update_dates(AlbumId(1), *cache)) << c.name << ": right values are not written";
            EXPECT_FALSE(a.update_thumbnail(AlbumId(1), *cache)) << c.name;
            t.commit();
        }
        // The return values above only report that nothing changed; the log confirms that no
        // UPDATE of the albums table ran either.
        EXPECT_TRUE(log.sink->lines_with("UPDATE main.albums").empty()) << c.name;
    }
    // No case creates album 99. Both calls must report no change instead of failing on the absent
    // row.
    dba::unique_transaction t(lib.db);
    Albums a(lib.db);
    auto cache = a.get_cache();
    EXPECT_FALSE(a.update_dates(AlbumId(99), *cache)) << "an album without a row";
    EXPECT_FALSE(a.update_thumbnail(AlbumId(99), *cache));
}

TEST_F(AlbumSummaries, OneRecomputationPerAlbumAndNoneAfterARollback) {
    exec(lib.db, sql_photo(1, 2001) + sql_photo(2, 2002) + sql_photo(3, 2003));
    refresh_all();
    {
        db_test::captured_log log;
        write([&](auto& r, Albums&) {
            // Three separate calls on the same album, each of which concerns albums 3, 2 and 1.
            // The schedule is a set, so the commit does 3 recomputations and not 9.
            for (int photo : {1, 2, 3})
                AlbumsImages(lib.db).add_images(r, AlbumId(3), {ImageId(photo)});
            EXPECT_EQ(recomputations(log), 0u) << "nothing is recomputed inside the write";
            EXPECT_EQ(scheduled(lib.db), "albums 1,2,3 groups -");
        });
        EXPECT_EQ(recomputations(log), 3u) << "albums 3, 2 and 1 once each";
    }
    EXPECT_EQ(summary(lib.db, 1), "2001,2002,2003|1/1/1");
    EXPECT_EQ(summary(lib.db, 3), "2001,2002,2003|1/1/1");
    {
        db_test::captured_log log;
        {
            // Written out instead of using write(), because that helper commits and this block has
            // to roll back.
            Data::undo_state::record r(state);
            dba::unique_transaction t(lib.db);
            AlbumsImages(lib.db).add_images(r, AlbumId(4), {ImageId(3)});
            t.rollback();
        }
        EXPECT_EQ(recomputations(log), 0u);
    }
    dba::shared_transaction t(lib.db);
    EXPECT_EQ(scheduled(lib.db), "albums - groups -");
    // Album 4 held no photo when refresh_all() ran and had no thumbnail to clear, so its serial
    // number is still 0. A refresh that took in the rolled-back photo 3 would have raised it to 1.
    EXPECT_EQ(summary(lib.db, 4), "-,-,-|-/0/0");
}

TEST_F(AlbumSummaries, MovesDeletesAndUndeletesScheduleTheirParents) {
    exec(lib.db, sql_photo(1, 2001) + sql_photo(2, 2002) + sql_photo(3, 2003) +
                     "INSERT INTO album_images VALUES (1,1,NULL),(2,2,NULL),(3,3,NULL);");
    refresh_all();
    write([&](auto& r, Albums& a) {
        // Album 2 takes album 3 along, so photos 2 and 3 leave the branch of 1 and enter that of
        // 4.
        a.set_parents(r, AlbumId(4), {AlbumId(2)});
        EXPECT_EQ(scheduled(lib.db), "albums 1,4 groups -") << "the old and the new parent, not the album";
    });
    // Album 1 keeps photo 1 as its thumbnail, so its serial number stays at 1 although its dates
    // shrink to 2001.
    EXPECT_EQ(summary(lib.db, 1), "2001,2001,2001|1/1/1");
    EXPECT_EQ(summary(lib.db, 4), "2002,2002,2003|2/1/1");
    // Kept outside the lambdas because the delete and the undelete run in separate transactions.
    Albums::delete_handle handle;
    write([&](auto&, Albums& a) {
        handle = a.deleteRow(AlbumId(3));
        EXPECT_EQ(scheduled(lib.db), "albums 2,4 groups -") << "the parent with its ancestors";
    });
    // Losing photo 3 moves the last date back to 2002. The thumbnail was photo 2 already, so the
    // serial number doesn't move.
    EXPECT_EQ(summary(lib.db, 4), "2002,2002,2002|2/1/1");
    EXPECT_EQ(summary(lib.db, 2), "2002,2002,2002|2/1/1");
    write([&](auto&, Albums& a) {
        a.undelete(handle);
        EXPECT_EQ(scheduled(lib.db), "albums 2,4 groups -") << "the ancestors of the restored album only";
    });
    EXPECT_EQ(summary(lib.db, 4), "2002,2002,2003|2/1/1");
    // A deleted sub-tree leaves its parent's summary at once.
    write([&](auto& r, Albums& a) { a.delete_albums(r, {AlbumId(2)}); });
    // The serial number of album 4 went to 1 when photo 2 became its thumbnail and goes to 2 now
    // that the thumbnail is cleared.
    EXPECT_EQ(summary(lib.db, 4), "-,-,-|-/1/2");
}

TEST_F(AlbumSummaries, RefreshNowAndReset) {
    // Album 4 gets a thumbnail chosen by the user that isn't in its branch, with serial number 2.
    // No refresh_all() follows, so this stands until reset_thumbnail() below.
    exec(lib.db, sql_photo(1, 2001) +
                     "INSERT INTO album_images VALUES (3,1,NULL);"
                     "UPDATE albums SET thumbid = 1, thumb_auto = 0, serial_number = 2 WHERE albumid = 4;");
    db_test::captured_log log;
    write([&](auto& r, Albums& a) {
        a.update_albums_now();
        EXPECT_EQ(log.sink->lines_with("Albums::update_albums_now() start").size(), 1u);
        EXPECT_EQ(log.sink->lines_with("Albums::update_albums_now() done").size(), 1u);
        // Photo 1 is in album 3 already. Adding it to album 2 schedules 2 and 1, and album 1 still
        // counts the photo once.
        AlbumsImages(lib.db).add_images(r, AlbumId(2), {ImageId(1)});
        a.update_albums_now();
        EXPECT_EQ(summary(lib.db, 1), "2001,2001,2001|1/1/1") << "refreshed before the commit";
        // The refresh and the summary() call above both left SELECT lines with date_median in the
        // log. Without clearing it, the count after the commit could not be 0.
        log.sink->clear();
    });
    EXPECT_EQ(recomputations(log), 0u) << "the commit finds nothing left";
    write([](auto&, Albums& a) { a.reset_thumbnail(AlbumId(4)); });
    // The reset drops the user's choice and turns thumb_auto on. The branch of album 4 has no
    // photo to take its place, and the serial number rises just once, from 2 to 3.
    EXPECT_EQ(summary(lib.db, 4), "-,-,-|-/1/3");
}

// Photo changes schedule the albums holding them and the groups showing them; deletes also drop the
// photos' stored thumbnails.
TEST_F(AlbumSummaries, PhotoChangesScheduleAlbumsAndGroups) {
    // Group 1 shows photo 3, and person 1 also has a face on photo 1, which can replace it. Photo
    // 5 is shown by group 2 but lies in no album. Photo 2 has neither an album nor a face, so
    // changing it should schedule nothing.
    exec(lib.db, sql_photo(1, 2001) + sql_photo(2, 2002) + sql_photo(3, 2003) + sql_photo(5, 2005) +
                     "INSERT INTO album_images VALUES (3,3,NULL),(3,1,NULL);"
                     "INSERT INTO persons(personid) VALUES (1);"
                     "INSERT INTO groups(groupid, group_name, thumbid) VALUES (1, 'g', 3), (2, 'h', 5);"
                     "INSERT INTO person_groups VALUES (1, 1), (2, 1);"
                     "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 3, 1), (2, 1, 1), (3, 5, 1);"
                     "INSERT INTO image_thumbnails(imageid, serial_number, image_thumbnail) VALUES "
                     "(3, 0, x'00'), (5, 0, x'00'), (2, 0, x'00');");
    refresh_all();
    struct photo_case {
        char const* name;
        std::function<void(Images&)> change;
        char const* expected;
    };
    // The cases run in this order on one library and each is committed, so photo 3 is already
    // hidden when the last case deletes it. The delete of photo 5 expects no group although group
    // 2 shows it.
    photo_case const cases[] = {
        {"a caption", [](Images& i) { i.caption.set(std::string("x")), i.updateRow(ImageId(3)); },
         "albums - groups -"},
        {"hidden", [](Images& i) { i.hidden.set(true), i.updateRow(ImageId(3)); }, "albums 1,2,3 groups 1"},
        {"a date of a photo in no album and no group",
         [](Images& i) { i.image_date_precision.set(1u), i.updateRow(ImageId(2)); }, "albums - groups -"},
        {"a delete that matches nothing", [](Images& i) { i.deleteWhere(i.imageid == ImageId(9)); },
         "albums - groups -"},
        {"a delete of a photo in no album", [](Images& i) { i.deleteWhere(i.imageid == ImageId(5)); },
         "albums - groups -"},
        {"a delete of a photo in an album", [](Images& i) { i.deleteWhere(i.imageid == ImageId(3)); },
         "albums 1,2,3 groups 1"},
    };
    for (auto const& c : cases) {
        // A new transaction and a new Images object for every case: the commit empties the
        // schedule, and column values set by one case don't reach the next. The schedule is read
        // before the commit for the same reason.
        dba::unique_transaction t(lib.db);
        Images i(lib.db);
        c.change(i);
        EXPECT_EQ(scheduled(lib.db), c.expected) << c.name;
        t.commit();
    }
    // Photos 3 and 5 were deleted, and the delete of photo 9 matched no row, so only the stored
    // thumbnail of photo 2 remains.
    EXPECT_EQ(scalar(lib.db, "SELECT group_concat(imageid) FROM image_thumbnails"), 2)
        << "the stored thumbnails of deleted photos are gone";
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM album_images WHERE imageid = 3"), 0);
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM faces WHERE imageid IN (3, 5)"), 0);
    // Photo 1 was the earliest photo of album 3 from the start, so hiding and then deleting photo
    // 3 changes the dates but leaves the thumbnail and its serial number alone.
    EXPECT_EQ(summary(lib.db, 3), "2001,2001,2001|1/1/1");
    // Photo 3 was the group's picture. The refresh falls back to photo 1, which shows the same
    // person and is still in an album.
    EXPECT_EQ(scalar(lib.db, "SELECT thumbid FROM groups WHERE groupid = 1"), 1);
    EXPECT_EQ(scalar(lib.db, "SELECT thumbid IS NULL FROM groups WHERE groupid = 2"), 1)
        << "a group showing a photo in no album is cleared by the reference, not refreshed";
}

TEST_F(AlbumSummaries, InsertOfContentsNeedsAnAlbum) {
    dba::unique_transaction t(lib.db);
    AlbumsImages ai(lib.db);
    // Only the photo is set. The insert must fail on its own check for the album, and the test
    // looks for that check's text within the message.
    ai.imageid.set(ImageId(1));
    std::string const failure = failure_of([&] { ai.insert(); });
    EXPECT_NE(failure.find("is_set(*AlbumId)"), std::string::npos) << failure;
}

TEST_F(AlbumSummaries, PhotoDetails) {
    exec(lib.db, sql_photo(1, 2001) +
                     "UPDATE images SET processed = 1, restore_flag = 0, backup_flag = 3, "
                     "caption = 'c', manipulations = '[{\"rotate\":90}]' WHERE imageid = 1;");
    dba::shared_transaction t(lib.db);
    Images all(lib.db);
    ASSERT_EQ(all.queryRow(ImageId(1)), 1u);
    json::object const d = all.compute_image_details(true);
    // Returns "missing" for an absent key, which keeps it apart from a key that is present with an
    // empty value, as OriginalImageDate is below.
    auto const at = [&](char const* key) {
        auto it = d.find(json::string(key));
        return it == d.end() ? json::value("missing") : it->second;
    };
    EXPECT_EQ(at("Restore"), json::value("missing")) << "a restore flag of 0 is not written";
    EXPECT_EQ(at("Backup"), json::value(3));
    EXPECT_EQ(at("Processed"), json::value(true));
    EXPECT_EQ(at("ImageDate"), json::value("20010101T000000"));
    EXPECT_EQ(at("OriginalImageDate"), json::value());
    EXPECT_EQ(at("ImageId"), ImageId(1).as_integer());
    // The stored size is 4 by 3. RawWidth reports it as stored, while Width and Height take the 90
    // degree rotation into account and become 3 and 4.
    EXPECT_EQ(at("RawWidth"), json::value(4));
    EXPECT_EQ(at("Width"), json::value(3)) << "a quarter turn swaps the sides";
    EXPECT_EQ(at("Height"), json::value(4));
    Images some(lib.db);
    // Loads the height and the manipulations but leaves out the width, to show that details
    // depending on a column that wasn't read are omitted rather than filled with a default.
    ASSERT_EQ(dba::query(dba::select(some.imageid, some.image_height, some.manipulations),
                         some.imageid == ImageId(1)),
              1u);
    json::object const part = some.compute_image_details(false);
    EXPECT_EQ(part.size(), 1u) << "only the id: no width, so no sizes and no edits";
    EXPECT_EQ(part.find(json::string("ImageId"))->second, ImageId::to_json(ImageId(1)));
}

} // namespace

} // namespace album_summaries_test_cases
