// The album tree cache: remembered answers, what drops them, snapshots, the conflict query as the
// merge uses it, and stored parent cycles.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <variant>

#include "Data/Lib_Albums.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace album_tree_test_cases {

namespace {

using data_test::failure_of;
using lib_test::exec;
using lib_test::scalar;
using lib_test::text;

using Data::Lib::AlbumId;
using Data::Lib::Albums;

std::string ids(std::set<AlbumId> const& s) {
    std::string out;
    for (auto const& id : s)
        out += (out.empty() ? "" : ",") + std::to_string(id.value());
    return out.empty() ? "-" : out;
}

struct AlbumTree : ::testing::Test {
    lib_test::library lib;

    // A (1) top level with B (2) and C (3) below it; D (4) top level of type "event".
    void SetUp() override {
        exec(lib.db,
             "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
             "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'A'), (2, 1, 'B'),"
             " (3, 2, 'C');"
             "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES "
             "(4, NULL, 'event', 'D');");
    }
    // "ancestors|descendants|children" of an album, asked inside one shared transaction.
    std::string answers(int album) {
        dba::shared_transaction t(lib.db);
        Albums a(lib.db);
        AlbumId const id(album);
        return ids(a.ancestors(id)) + "|" + ids(a.descendants(id)) + "|" + ids(a.children(id));
    }
    void write(std::function<void(Albums&)> const& f) {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        f(a);
        t.commit();
    }
    // Every album's "id:first,median,last,thumbnail" in id order, each followed by what `more` appends
    // to it in SQL.
    std::string album_rows(std::string const& more) {
        return text(lib.db, "SELECT group_concat(albumid || ':' || ifnull(date_first, '-') || ',' || "
                            "ifnull(date_median, '-') || ',' || ifnull(date_last, '-') || ',' || "
                            "ifnull(thumbid, '-')" +
                                more + ", ' ') FROM (SELECT * FROM albums ORDER BY albumid)");
    }
    // What rows() reads after every album's dates and thumbnail were refreshed one album at a time;
    // the refresh is rolled back.
    std::string after_refresh_of_every_album(std::function<std::string()> const& rows) {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        std::string r = rows();
        t.rollback();
        return r;
    }
};

TEST_F(AlbumTree, AnswersAndTheRelation) {
    struct answer_case {
        int album;
        char const* expected;
    };
    answer_case const cases[] = {
        {1, "-|2,3|2"}, {2, "1|3|3"}, {3, "1,2|-|-"}, {4, "-|-|-"}, {99, "-|-|-"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(answers(c.album), c.expected) << "album " << c.album;
    dba::shared_transaction t(lib.db);
    Albums::tree_snapshot const tree = Albums(lib.db).album_tree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->by_child.at(AlbumId(1)), Albums::parent(std::string("fixed")));
    EXPECT_EQ(tree->by_child.at(AlbumId(4)), Albums::parent(std::string("event")));
    EXPECT_EQ(tree->by_child.at(AlbumId(3)), Albums::parent(AlbumId(2)));
    EXPECT_TRUE(std::holds_alternative<std::string>(tree->by_parent.begin()->first))
        << "type names sort before album ids";
}

TEST_F(AlbumTree, RememberedUntilTheStructureChanges) {
    db_test::captured_log log;
    auto const built = [&] { return log.sink->lines_with("Albums: populating tree cache").size(); };
    EXPECT_EQ(answers(3), "1,2|-|-");
    ASSERT_EQ(built(), 1u);
    log.sink->clear();
    EXPECT_EQ(answers(3), "1,2|-|-");
    // The transaction around the question logs at DEBUG and below; the cache and statements at INFO.
    for (auto const& line : log.sink->lines())
        if (line.find(" INFO: ") != std::string::npos || line.find("SELECT") != std::string::npos)
            ADD_FAILURE() << "the second question logs nothing and runs no SQL: " << line;

    Data::undo_state state;
    Albums::delete_handle held;
    struct change_case {
        char const* name;
        std::function<void(Albums&)> change;
        bool rebuilt;
        char const* answers_of_1;
    };
    change_case const cases[] = {
        {"rename", [](Albums& a) { a.album_name.set(std::string("renamed")), a.updateRow(AlbumId(2)); },
         false, "-|2,3|2"},
        {"insert",
         [](Albums& a) {
             a.album_name.set(std::string("E")), a.album_parentid.set(AlbumId(1));
             a.insert(&a.albumid);
         },
         true, "-|2,3,5|2,5"},
        {"move", [](Albums& a) { a.album_parentid.set(AlbumId(4)), a.updateRow(AlbumId(2)); }, true, "-|5|5"},
        {"to top level", [](Albums& a) { a.album_parentid.set_null(), a.updateRow(AlbumId(5)); }, true,
         "-|-|-"},
        {"back", [](Albums& a) { a.album_parentid.set(AlbumId(1)), a.updateRow(AlbumId(2)); }, true,
         "-|2,3|2"},
        {"delete", [&](Albums& a) { held = a.deleteRow(AlbumId(3)); }, true, "-|2|2"},
        {"undelete", [&](Albums& a) { a.undelete(held); }, true, "-|2,3|2"},
    };
    for (auto const& c : cases) {
        answers(1);
        log.sink->clear();
        write(c.change);
        EXPECT_EQ(answers(1), c.answers_of_1) << c.name;
        EXPECT_EQ(built(), c.rebuilt ? 1u : 0u) << c.name;
    }
}

TEST_F(AlbumTree, SnapshotsAndRollbacks) {
    Albums::tree_snapshot before;
    {
        dba::shared_transaction t(lib.db);
        before = Albums(lib.db).album_tree();
    }
    write([](Albums& a) { a.album_parentid.set(AlbumId(4)), a.updateRow(AlbumId(3)); });
    EXPECT_EQ(before->by_child.at(AlbumId(3)), Albums::parent(AlbumId(2)))
        << "a snapshot outlives invalidation";
    EXPECT_EQ(answers(3), "4|-|-");

    db_test::captured_log log;
    {
        dba::unique_transaction t(lib.db);
        auto cache = Albums(lib.db).get_cache();
        cache->invalidate();
        EXPECT_EQ(log.sink->lines_with("Albums: invalidating tree cache").size(), 1u);
        log.sink->clear();
        cache->invalidate();
        EXPECT_TRUE(log.sink->lines_with("Albums: invalidating tree cache").empty())
            << "an unbuilt relation is dropped silently";
    }
    // A rolled-back write to another table empties the schedule and keeps the relation.
    answers(1);
    {
        dba::unique_transaction t(lib.db);
        Albums(lib.db).schedule_refresh(AlbumId(3), false);
        t.read_handle().exec("UPDATE config_vars SET val = '1'");
        t.rollback();
    }
    {
        dba::shared_transaction t(lib.db);
        auto cache = lib.db.get_data_ptr<Albums::cache_type>();
        EXPECT_TRUE(cache->pending_refresh.empty());
        EXPECT_TRUE(cache->relation);
    }
    // A rolled-back write to the albums drops it: it may hold rows that no longer exist.
    {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.album_name.set(std::string("gone")), a.album_parentid.set(AlbumId(1));
        a.insert(&a.albumid);
        EXPECT_EQ(ids(a.children(AlbumId(1))), "2,5");
        t.rollback();
    }
    EXPECT_EQ(answers(1), "-|2|2");
    // So does a rolled-back savepoint while the enclosing transaction goes on.
    {
        dba::unique_transaction outer(lib.db);
        {
            dba::unique_transaction inner(lib.db);
            Albums a(lib.db);
            a.album_name.set(std::string("gone")), a.album_parentid.set(AlbumId(1));
            a.insert(&a.albumid);
            EXPECT_EQ(ids(a.children(AlbumId(1))), "2,5");
        }
        EXPECT_EQ(ids(Albums(lib.db).children(AlbumId(1))), "2");
        outer.commit();
    }
}

// Inside one writing transaction the relation follows inserts and parent links without a rebuild, and
// every read between them sees the tree as stored; a snapshot taken meanwhile keeps its tree. After the
// commit the tree is read anew.
TEST_F(AlbumTree, ParentLinksInsideOneTransactionKeepTheTreeCurrent) {
    answers(1);
    db_test::captured_log log;
    auto const built = [&] { return log.sink->lines_with("Albums: populating tree cache").size(); };
    Albums::tree_snapshot held;
    {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.album_name.set(std::string("E"));
        a.insert(&a.albumid); // 5, top level of type "fixed"
        EXPECT_EQ(ids(a.children(AlbumId(1))), "2");
        a.album_parentid.set(AlbumId(3)), a.updateRow(AlbumId(5));
        EXPECT_EQ(ids(a.ancestors(AlbumId(5))), "1,2,3");
        held = a.album_tree();
        a.album_parentid.set(AlbumId(4)), a.updateRow(AlbumId(2));
        EXPECT_EQ(ids(a.ancestors(AlbumId(5))), "2,3,4");
        EXPECT_EQ(ids(a.descendants(AlbumId(4))), "2,3,5");
        EXPECT_EQ(ids(a.descendants(AlbumId(1))), "-");
        a.album_parentid.set_null(), a.album_type.set(std::string("place")), a.updateRow(AlbumId(5));
        EXPECT_EQ(ids(a.ancestors(AlbumId(5))), "-");
        EXPECT_EQ(a.album_tree()->by_child.at(AlbumId(5)), Albums::parent(std::string("place")));
        // An update that changes no row leaves the tree as it is.
        a.album_parentid.set(AlbumId(1)), a.updateRow(AlbumId(99));
        EXPECT_EQ(ids(a.children(AlbumId(1))), "-");
        EXPECT_EQ(built(), 1u) << "only the link after the snapshot was taken rebuilds the relation";
        t.commit();
    }
    EXPECT_EQ(held->by_child.at(AlbumId(5)), Albums::parent(AlbumId(3))) << "a snapshot keeps its tree";
    EXPECT_EQ(held->by_child.at(AlbumId(2)), Albums::parent(AlbumId(1)));
    log.sink->clear();
    EXPECT_EQ(answers(4), "-|2,3|2");
    EXPECT_EQ(answers(5), "-|-|-");
    EXPECT_EQ(built(), 1u) << "the next transaction reads the stored tree";
}

// A refresh of many scheduled albums finds each branch's photos from the albums that hold photos; the
// dates and thumbnails are those that each album's own walk down its branch gives. The library holds a
// chain with side branches, hidden and absent photos, a stored parent cycle and a deleted album.
TEST_F(AlbumTree, ManyScheduledAlbumsRefreshLikeOneAtATime) {
    std::string sql =
        "INSERT INTO albums(albumid, album_parentid, album_name, thumb_auto) VALUES (10, NULL, 'top', 1);";
    for (int k = 11; k < 110; ++k)
        sql += "INSERT INTO albums(albumid, album_parentid, album_name, thumb_auto) VALUES (" +
               std::to_string(k) + ", " + std::to_string(k % 7 == 0 ? 10 : k - 1) + ", 'a', 1);";
    sql += "INSERT INTO albums(albumid, album_name, thumb_auto) VALUES (200, 'x', 1), (201, 'y', 1);"
           "UPDATE albums SET album_parentid = 201 WHERE albumid = 200;"
           "UPDATE albums SET album_parentid = 200 WHERE albumid = 201;"
           "UPDATE albums SET _df = 1 WHERE albumid = 108;";
    for (int i = 1; i <= 40; ++i) {
        std::string const id = std::to_string(i);
        char date[16];
        std::snprintf(date, sizeof date, "2010%02d%02d", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
        sql += "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
               " add_date, present, processed, hidden) VALUES (" +
               id + ", 1, 'h" + id + "', 1, 1, '" + date + "T000000', '20200101T000000', " +
               (i % 9 == 0 ? "0" : "1") + ", 2, " + (i % 4 == 0 ? "1" : "0") +
               ");"
               "INSERT INTO album_images(albumid, imageid) VALUES (" +
               std::to_string(10 + (i * 37) % 100) + ", " + id + ");";
    }
    sql += "INSERT INTO album_images(albumid, imageid) VALUES (200, 5), (108, 6), (2, 7);";
    exec(lib.db, sql);

    auto const rows = [&] { return album_rows(" || ',' || serial_number"); };
    std::string const before = rows();
    std::string scheduled;
    {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        std::set<AlbumId> all;
        for (int k : {1, 2, 3, 4, 108, 200, 201})
            all.insert(AlbumId(k));
        for (int k = 10; k < 110; ++k)
            all.insert(AlbumId(k));
        a.schedule_refresh(all, false);
        a.update_albums_now();
        scheduled = rows();
        t.rollback();
    }
    std::string const one_at_a_time = after_refresh_of_every_album(rows);
    EXPECT_NE(scheduled, before);
    EXPECT_EQ(scheduled, one_at_a_time);
}

// Photos of equal dates spread over the albums of branches: the refresh of many albums picks, for every
// album, the photo that its own read picks, and both are the lowest id among the first photos in
// thumbnail order (checked with the CLI). Album 11 holds photo 9 and album 12 photo 3, both below 10 and
// of one date, so the lowest album does not hold the pick of 10; album 14's branch holds only hidden
// photos of one date.
TEST_F(AlbumTree, EqualDatesGiveEveryAlbumTheThumbnailOfItsOwnRead) {
    std::string sql =
        "INSERT INTO albums(albumid, album_parentid, album_name, thumb_auto) VALUES (10, NULL, 'top', 1),"
        " (11, 10, 'a', 1), (12, 10, 'b', 1), (13, 12, 'c', 1), (14, NULL, 'd', 1);";
    for (int k = 15; k < 90; ++k)
        sql += "INSERT INTO albums(albumid, album_parentid, album_name, thumb_auto) VALUES (" +
               std::to_string(k) + ", " + std::to_string(k == 15 || k % 6 == 0 ? 10 : k - 1) + ", 'e', 1);";
    auto const photo = [](int id, char const* date, int precision, char const* orig, bool present,
                          bool hidden) {
        std::string const i = std::to_string(id);
        return "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
               " image_date_precision, image_date_orig, add_date, present, processed, hidden) VALUES (" +
               i + ", 1, 'h" + i + "', 1, 1, '" + date + "', " + std::to_string(precision) + ", " + orig +
               ", '20200101T000000', " + (present ? "1" : "0") + ", 2, " + (hidden ? "1" : "0") + ");";
    };
    // Inserted from the highest id down, so that neither the insert order nor the album order is the id
    // order.
    for (int i = 80; i >= 20; --i)
        sql += photo(i, i % 3 == 0 ? "20100101T000000" : "20100102T000000", i % 5 == 0 ? 1 : 0,
                     i % 4 == 0 ? "'20090101T000000'" : "NULL", i % 11 != 0, i % 7 == 0) +
               "INSERT INTO album_images(albumid, imageid) VALUES (" + std::to_string(15 + (i * 37) % 75) +
               ", " + std::to_string(i) + ");" +
               (i % 6 == 0 ? "INSERT INTO album_images(albumid, imageid) VALUES (" +
                                 std::to_string(15 + (i * 11) % 75) + ", " + std::to_string(i) + ");"
                           : std::string());
    sql += photo(9, "20050101T000000", 0, "NULL", true, false) +
           photo(3, "20050101T000000", 0, "NULL", true, false) +
           photo(5, "20050101T000000", 0, "NULL", true, false) +
           photo(7, "20040101T000000", 0, "NULL", true, true) +
           photo(8, "20030101T000000", 0, "NULL", true, true) +
           photo(6, "20030101T000000", 0, "NULL", true, true) +
           "INSERT INTO album_images(albumid, imageid) VALUES (11, 9), (12, 3), (13, 5), (13, 9), (11, 7),"
           " (14, 8), (14, 6), (40, 6);";
    exec(lib.db, sql);

    auto const rows = [&] { return album_rows(""); };
    std::string const one_at_a_time = after_refresh_of_every_album(rows);
    {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        std::set<AlbumId> all;
        for (int k = 10; k < 90; ++k)
            all.insert(AlbumId(k));
        a.schedule_refresh(all, false);
        a.update_albums_now();
        t.commit();
    }
    EXPECT_EQ(rows(), one_at_a_time);
    lib.close();
    std::string const stored = lib.cli(
        "library", "SELECT group_concat(albumid || ':' || ifnull(thumbid, '-'), ' ') FROM (SELECT * FROM"
                   " albums WHERE albumid >= 10 ORDER BY albumid);");
    std::string const expected = lib.cli(
        "library",
        "WITH RECURSIVE branch(album, member) AS (SELECT albumid, albumid FROM albums UNION"
        " SELECT branch.album, c.albumid FROM branch JOIN albums c ON c.album_parentid = branch.member),"
        " pick(album, photo) AS (SELECT a.albumid, (SELECT i.imageid FROM images i WHERE i.present AND EXISTS"
        " (SELECT 1 FROM album_images ai JOIN branch b ON b.member = ai.albumid WHERE b.album = a.albumid AND"
        " ai.imageid = i.imageid) ORDER BY i.hidden, i.image_date, i.image_date_precision, i.image_date_orig,"
        " i.imageid LIMIT 1) FROM albums a WHERE a.albumid >= 10)"
        " SELECT group_concat(album || ':' || ifnull(photo, '-'), ' ') FROM (SELECT * FROM pick ORDER BY "
        "album);");
    EXPECT_EQ(stored, expected);
    EXPECT_NE(stored.find("10:3 11:9 12:3 13:5 14:6 "), std::string::npos) << stored;
}

// A remembered answer runs no SQL, yet the transaction still depends on the albums table; scheduling
// needs a writer.
TEST_F(AlbumTree, AnswersRecordTheirTableAndSchedulingNeedsAWriter) {
    answers(1);
    {
        dba::shared_transaction t(lib.db);
        Albums(lib.db).descendants(AlbumId(1));
        EXPECT_EQ(t.queried_tables().count("main.albums"), 1u);
    }
    dba::shared_transaction t(lib.db);
    EXPECT_EQ(failure_of([&] { Albums(lib.db).schedule_refresh(AlbumId(3), false); }),
              "must be in unique transaction");
}

// The merge pairs children by the conflict query: exact names, live namesakes only, children of the
// two albums only.
TEST_F(AlbumTree, MergePairsLiveSameNamedChildren) {
    exec(lib.db, "INSERT INTO albums(albumid, album_parentid, album_name, _df) VALUES (10, NULL, 'T', NULL),"
                 " (11, 10, 'a', NULL), (12, 10, 'b', 1), (13, 10, 'C', NULL), (20, NULL, 'S', NULL),"
                 " (21, 20, 'a', NULL), (22, 20, 'b', NULL), (23, 20, 'c', NULL), (24, 21, 'deep', NULL),"
                 " (30, NULL, 'X', NULL), (31, 30, 'a', NULL);");
    Data::undo_state state;
    json::value record;
    {
        Data::undo_state::record r(state);
        write([&](Albums& a) { a.merge_into(r, AlbumId(10), AlbumId(20)); });
        record = r.to_json();
    }
    auto const parents = [&] {
        return text(lib.db,
                    "SELECT group_concat(albumid || ':' || ifnull(album_parentid, '-') || (CASE WHEN _df "
                    "IS NULL THEN '' ELSE '*' END), ' ') FROM (SELECT * FROM albums WHERE albumid >= 10 "
                    "ORDER BY albumid)");
    };
    EXPECT_EQ(parents(), "10:- 11:10 12:10* 13:10 20:-* 21:20* 22:10 23:10 24:11 30:- 31:30");
    state.execute(record);
    EXPECT_EQ(parents(), "10:- 11:10 12:10* 13:10 20:- 21:20 22:20 23:20 24:21 30:- 31:30");
}

// A parent cycle stored by another program: the file opens, every question ends with one ERROR line,
// and the edits and the refresh still work.
TEST_F(AlbumTree, StoredCycleMadeWithTheCliStillAnswers) {
    lib.close();
    db_test::cli(lib.file("library"), "UPDATE albums SET album_parentid = 3 WHERE albumid = 1;");
    lib.reopen();
    db_test::captured_log log;
    EXPECT_EQ(answers(1), "2,3|2,3|2");
    EXPECT_EQ(answers(3), "1,2|1,2|1");
    EXPECT_EQ(log.sink->lines_with("ERROR").size(), 4u) << "one line per walk that meets the cycle";
    Data::undo_state state;
    Data::undo_state::record r(state);
    write([&](Albums& a) {
        a.schedule_refresh(AlbumId(2), false);
        a.update_albums_now();
        a.delete_albums(r, {AlbumId(2)});
    });
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM albums WHERE _df = 1"), 3);
}

// The walks keep no stack per level: a chain deeper than any recursion could go.
TEST_F(AlbumTree, DeepChain) {
    exec(lib.db,
         "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 100099) "
         "INSERT INTO albums(albumid, album_parentid, album_name) SELECT i, CASE WHEN i = 100 THEN NULL "
         "ELSE i - 1 END, 'x' FROM n;");
    dba::shared_transaction t(lib.db);
    Albums a(lib.db);
    EXPECT_EQ(a.descendants(AlbumId(100)).size(), 99999u);
    EXPECT_EQ(a.ancestors(AlbumId(100099)).size(), 99999u);
}

} // namespace

} // namespace album_tree_test_cases
