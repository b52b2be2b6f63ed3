// Album edits and their undo: a sequence of edits replayed backwards leaves the file as it was, byte
// for byte (sqlite3 .dump), and moves that would close a parent cycle are refused.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace {

using data_test::failure_of;
using lib_test::exec;

using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImages;
using Data::Lib::ImageId;

// "id:parent:name" of every row, marked rows as "id*".
std::string text(sqlite::stmt const& s, int i) {
    std::string v;
    sqlite::column_text(v, s, i);
    return v;
}

// Puts the whole table into one string in albumid order, so one comparison covers every row. A
// NULL parent prints as "-", and a row counts as marked when _df is not NULL, so "6*:3:New" is the
// marked album 6 under album 3.
std::string rows(dba::db_sqlite const& db) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(
        "SELECT albumid, ifnull(album_parentid, '-'), album_name, _df FROM albums ORDER BY albumid");
    std::string out;
    while (sqlite::step(s)) {
        out += (out.empty() ? "" : " ") + std::to_string(sqlite::column_int64(s, 0)) +
               (sqlite::column_is_null(s, 3) ? "" : "*") + ":" + text(s, 1) + ":" + text(s, 2);
    }
    return out;
}

// Starts from two trees, 1 > 2 > 3 and 4 > 5. act runs one edit and keeps its undo record as JSON;
// undo_all replays those records. state is declared after lib and so is destroyed before it, which
// lets the state end while the library object still exists.
struct AlbumEdits : ::testing::Test {
    lib_test::library lib;
    Data::undo_state state;
    std::vector<json::value> records;

    void SetUp() override {
        exec(lib.db, "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
                     "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'Trip'),"
                     " (2, 1, 'Day one'), (3, 2, 'Morning'), (4, NULL, 'Other'), (5, 4, 'a');");
    }
    // One user action: its own record and transaction.
    void act(std::function<void(Data::undo_state::record&, Albums&)> const& f) {
        // The record is made before the transaction and so outlives it, and it is turned into JSON
        // only after the commit. When f throws, both the commit and the push_back are skipped, so
        // a refused edit leaves nothing in records.
        Data::undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        f(r, a);
        t.commit();
        records.push_back(r.to_json());
    }
    void undo_all() {
        // Newest first, because a reverse operation fits the state its own edit left behind;
        // ParentCyclesAreRefused shows an older one failing when it is replayed too early. The
        // records stay in the vector afterwards.
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            state.execute(*it);
    }
};

TEST_F(AlbumEdits, EditsRecordTheirReverseOrNothing) {
    // These three edits ask for what is already stored: the name "Trip", album 2 under 1, and
    // albums 1 and 4 at the top level.
    act([](auto& r, Albums& a) { a.set_name(r, AlbumId(1), "Trip"); });
    act([](auto& r, Albums& a) { a.set_parents(r, AlbumId(1), {AlbumId(2)}); });
    act([](auto& r, Albums& a) { a.clear_parents(r, {AlbumId(1), AlbumId(4)}); });
    for (auto const& j : records)
        EXPECT_TRUE(j.get<json::object>()["ops"].get<json::array>().empty())
            << "nothing changes, nothing recorded";
    records.clear();
    // A change of letter case alone counts as a change and has to be recorded.
    act([](auto& r, Albums& a) { a.set_name(r, AlbumId(1), "trip"); });
    // Element 1 of an operation holds its arguments, here the album id and the name to put back:
    // [1, "Trip"].
    json::array const& op = records[0].get<json::object>()["ops"].get<json::array>()[0].get<json::array>();
    EXPECT_EQ(op[1], json::value(json::array{json::value(AlbumId(1).as_integer()), json::value("Trip")}));
    EXPECT_EQ(rows(lib.db), "1:-:trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a");
}

// The created album stays marked while the state holds its handle (the purge is checked below).
TEST_F(AlbumEdits, SequenceReplayedBackwardsRestoresEveryRow) {
    {
        // insert has to come before record_delete_row, since it fills albumid with the id of the
        // new row, here 6. The reverse of a creation is a deletion, so undoing this step marks the
        // row.
        act([](auto& r, Albums& a) {
            a.album_name.set(std::string("New"));
            a.album_parentid.set(AlbumId(3));
            a.insert(&a.albumid);
            a.record_delete_row(r, a.albumid.get());
        });
        act([](auto& r, Albums& a) { a.set_name(r, AlbumId(1), "trip"); });
        act([](auto& r, Albums& a) { a.set_name(r, AlbumId(3), "Evening"); });
        // Album 5 is already under 4, so only 2 changes its parent. Album 3 comes along as a child
        // of 2 without a change to its own row.
        act([](auto& r, Albums& a) { a.set_parents(r, AlbumId(4), {AlbumId(2), AlbumId(5)}); });
        act([](auto& r, Albums& a) { a.clear_parents(r, {AlbumId(2), AlbumId(3)}); });
        act([](auto& r, Albums& a) { a.set_parents(r, AlbumId(1), {AlbumId(2), AlbumId(3)}); });
        // By now 2 and 3 both hang under 1, and 6 under 3, so the deletion marks four rows. Marked
        // rows keep their parent and name.
        act([](auto& r, Albums& a) { a.delete_albums(r, {AlbumId(1)}); });
        EXPECT_EQ(rows(lib.db), "1*:-:trip 2*:1:Day one 3*:1:Evening 4:-:Other 5:4:a 6*:3:New");
        // Undoing the deletion unmarks 1, 2, 3 and 6. The creation is undone last and marks 6
        // again, which is why 6* remains in the expected rows.
        undo_all();
        EXPECT_EQ(rows(lib.db), "1:-:Trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a 6*:3:New");
    }
}

// Once the session's state goes, its held rows are purged and the file equals its dump from before.
TEST_F(AlbumEdits, SessionEndPurgesAndTheDumpMatches) {
    // The library is closed around each dump, so the command line tool reads the file while the
    // test does not hold it open.
    lib.close();
    std::string const before = lib.cli("library", ".dump");
    lib.reopen();
    {
        // A state of its own inside this block, because the purge has to happen before the second
        // dump. The fixture's state would live until the test object is destroyed, which is too
        // late for the comparison.
        Data::undo_state session;
        auto const act_in = [&](std::function<void(Data::undo_state::record&, Albums&)> const& f) {
            Data::undo_state::record r(session);
            dba::unique_transaction t(lib.db);
            Albums a(lib.db);
            f(r, a);
            t.commit();
            return r.to_json();
        };
        std::vector<json::value> done;
        done.push_back(act_in([](auto& r, Albums& a) {
            a.album_name.set(std::string("New"));
            a.insert(&a.albumid);
            a.record_delete_row(r, a.albumid.get());
        }));
        done.push_back(act_in([](auto& r, Albums& a) { a.set_name(r, AlbumId(1), "trip"); }));
        done.push_back(act_in([](auto& r, Albums& a) { a.set_parents(r, AlbumId(4), {AlbumId(2)}); }));
        done.push_back(act_in([](auto& r, Albums& a) { a.clear_parents(r, {AlbumId(2), AlbumId(5)}); }));
        done.push_back(act_in([](auto& r, Albums& a) { a.set_parents(r, AlbumId(1), {AlbumId(2)}); }));
        done.push_back(act_in([](auto& r, Albums& a) { a.delete_albums(r, {AlbumId(2)}); }));
        // Replayed by hand, since undo_all works on the fixture's state and records. Without the
        // replay the dump would keep the new names, parents and marks.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            session.execute(*it);
    }
    lib.close();
    // Equal dumps mean that the created album is gone and not just marked, and that the soft
    // delete count is back at its starting value.
    EXPECT_EQ(lib.cli("library", ".dump"), before);
    lib.reopen();
}

TEST_F(AlbumEdits, DeleteAndUndoOfASubTreeFollowTheSoftDeleteCount) {
    // Reads the counter as text, as it is stored, so it is compared with strings. The row is
    // inserted by SetUp, so the single step finds it.
    auto const count = [&] {
        dba::shared_transaction t(lib.db);
        sqlite::stmt s =
            t.read_handle().prepare("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count'");
        sqlite::step(s);
        return text(s, 0);
    };
    act([](auto& r, Albums& a) { a.delete_albums(r, {AlbumId(1)}); });
    EXPECT_EQ(rows(lib.db), "1*:-:Trip 2*:1:Day one 3*:2:Morning 4:-:Other 5:4:a");
    // Album 1, its child 2 and its grandchild 3 count as one each; the undo takes all three off
    // again.
    EXPECT_EQ(count(), "3");
    undo_all();
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(rows(lib.db), "1:-:Trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a");
}

TEST_F(AlbumEdits, ParentCyclesAreRefused) {
    struct move_case {
        char const* name;
        long long parent;
        std::set<AlbumId> albums;
    };
    // In the last case 4 could go under 3 by itself, but 2 is the parent of 3. One bad album
    // refuses the whole call, so 4 has to stay at the top level too.
    move_case const cases[] = {
        {"under itself", 1, {AlbumId(1)}},
        {"under its child", 2, {AlbumId(1)}},
        {"under its grandchild", 3, {AlbumId(1)}},
        {"one of several into the sub-tree of another", 3, {AlbumId(4), AlbumId(2)}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(failure_of([&] {
                      act([&](auto& r, Albums& a) { a.set_parents(r, AlbumId(c.parent), c.albums); });
                  }),
                  "album cannot be moved under itself or its sub-albums")
            << c.name;
        EXPECT_EQ(rows(lib.db), "1:-:Trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a") << c.name;
    }
    // Undoing an older move after later ones would close a cycle: the replay fails and rolls back.
    records.clear();
    act([](auto& r, Albums& a) { a.clear_parents(r, {AlbumId(2)}); });           // undo: 2 under 1
    act([](auto& r, Albums& a) { a.set_parents(r, AlbumId(2), {AlbumId(1)}); }); // undo: 1 top level
    // Album 1 is under 2 at this point, so putting 2 back under 1 would give 1 > 2 > 1. Replaying
    // in reverse order works: 1 returns to the top level first, and then 2 can go under it.
    EXPECT_EQ(failure_of([&] { state.execute(records[0]); }), "album parent cycle");
    EXPECT_EQ(rows(lib.db), "1:2:Trip 2:-:Day one 3:2:Morning 4:-:Other 5:4:a");
    state.execute(records[1]);
    state.execute(records[0]);
    EXPECT_EQ(rows(lib.db), "1:-:Trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a");
}

TEST_F(AlbumEdits, StoredCycleDoesNotHangTheWalks) {
    // Written with plain SQL to get past the check in set_parents. The parents now run 1 -> 3 -> 2
    // -> 1.
    exec(lib.db, "UPDATE albums SET album_parentid = 3 WHERE albumid = 1");
    // Going down from 2 leads to 3, then 1, then 2 again. The walk has to end there with each of
    // the three marked, and the other tree has to stay untouched.
    act([](auto& r, Albums& a) { a.delete_albums(r, {AlbumId(2)}); });
    EXPECT_EQ(rows(lib.db), "1*:3:Trip 2*:1:Day one 3*:2:Morning 4:-:Other 5:4:a");
}

// "album:image@position" of every content row, ordered by album and photo.
std::string contents(dba::db_sqlite const& db) {
    dba::shared_transaction t(db);
    // A NULL position prints as "-", which keeps an unplaced photo apart from one at position 0.
    sqlite::stmt s = t.read_handle().prepare(
        "SELECT albumid, imageid, ifnull(image_position, '-') FROM album_images ORDER BY albumid, imageid");
    std::string out;
    while (sqlite::step(s))
        out += (out.empty() ? "" : " ") + text(s, 0) + ":" + text(s, 1) + "@" + text(s, 2);
    return out;
}

// Adds five images whose dates rise with their ids, so both orders agree. Photo 2 is in albums 1
// and 4, which gives the move tests a duplicate, and the positions include a number, zero and
// NULL.
struct AlbumContents : AlbumEdits {
    void SetUp() override {
        AlbumEdits::SetUp();
        exec(lib.db,
             "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date) VALUES (1, 1, 'h1', 1, 1, '20200101T000000', '20200101T000000'),"
             " (2, 1, 'h2', 1, 1, '20200102T000000', '20200101T000000'),"
             " (3, 1, 'h3', 1, 1, '20200103T000000', '20200101T000000'),"
             " (4, 1, 'h4', 1, 1, '20200104T000000', '20200101T000000'),"
             " (5, 1, 'h5', 1, 1, '20200105T000000', '20200101T000000');"
             "INSERT INTO album_images VALUES (1, 1, 1000), (1, 2, 0), (4, 2, NULL), (4, 5, 7);");
    }
};

TEST_F(AlbumContents, AddRemoveMoveAndUndo) {
    std::string const start = "1:1@1000 1:2@0 4:2@- 4:5@7";
    EXPECT_EQ(contents(lib.db), start);
    auto const db = lib.db;
    // Photo 2 is already in album 1 and there is no image 9, so only photo 3 gets a row, with no
    // position.
    act([&](auto& r, Albums&) {
        AlbumsImages(db).add_images(r, AlbumId(1), {ImageId(2), ImageId(3), ImageId(9)});
    });
    act([&](auto& r, Albums&) { AlbumsImages(db).add_images(r, AlbumId(1), {ImageId(2)}); });
    // Photo 4 is not in album 1, so only photo 1 goes. Its position 1000 has to come back with the
    // undo.
    act([&](auto& r, Albums&) { AlbumsImages(db).remove_images(r, AlbumId(1), {ImageId(1), ImageId(4)}); });
    act([&](auto& r, Albums&) { AlbumsImages(db).remove_images(r, AlbumId(5), {ImageId(1)}); });
    EXPECT_EQ(contents(lib.db), "1:2@0 1:3@- 4:2@- 4:5@7");
    // Target first, source second: the photos of album 4 go to album 1. Photo 5 loses its position
    // 7 on the way, and album 4 ends up empty.
    act([&](auto& r, Albums&) { AlbumsImages(db).moveImages(r, AlbumId(1), AlbumId(4)); });
    EXPECT_EQ(contents(lib.db), "1:2@0 1:3@- 1:5@-") << "the photo already there is not added twice";
    // The reverse names photos 3 and 9 but not 2. Photo 2 was in the album before the call, so
    // removing it on undo would lose a row the edit never added.
    json::array const& add_ops = records[0].get<json::object>()["ops"].get<json::array>();
    ASSERT_EQ(add_ops.size(), 1u);
    EXPECT_EQ(add_ops[0].get<json::array>()[1],
              json::value(json::array{json::value(AlbumId(1).as_integer()),
                                      json::value(json::array{json::value(ImageId(3).as_integer()),
                                                              json::value(ImageId(9).as_integer())})}));
    // Record 1 added a photo that was already there, and record 3 removed one from an album that
    // did not hold it.
    for (std::size_t i : {1u, 3u})
        EXPECT_TRUE(records[i].get<json::object>()["ops"].get<json::array>().empty()) << "record " << i;
    undo_all();
    EXPECT_EQ(contents(lib.db), start);
}

TEST_F(AlbumContents, UndoOperationsToleratePresentAndMissingRows) {
    auto const db = lib.db;
    // Has to exist before the operations run, so that it catches the message about the missing
    // row.
    db_test::captured_log log;
    {
        dba::unique_transaction t(lib.db);
        // The arguments are the album and a list of [photo, position] pairs. Photo 1 is there
        // already and keeps 1000 instead of taking 5; photo 3 is new and gets 9.
        AlbumsImages::insert_images(
            db, json::array{json::value(AlbumId(1).as_integer()),
                            json::array{json::array{json::value(ImageId(1).as_integer()), json::value(5)},
                                        json::array{json::value(ImageId(3).as_integer()), json::value(9)}}});
        // Here the pairs follow the album directly, without a list around them. A null position
        // clears the 7 of photo 5, and the pair for photo 4, which has no row in album 4, is
        // logged and skipped without a failure.
        AlbumsImages::update_order(
            db, json::array{json::value(AlbumId(4).as_integer()),
                            json::array{json::value(ImageId(5).as_integer()), json::value()},
                            json::array{json::value(ImageId(4).as_integer()), json::value(1)}});
        t.commit();
    }
    EXPECT_EQ(contents(lib.db), "1:1@1000 1:2@0 1:3@9 4:2@- 4:5@-") << "an existing row keeps its position";
    EXPECT_EQ(log.sink->lines_with("AlbumsImages record (4,4) not found").size(), 1u);
}

TEST_F(AlbumContents, ReorderNumbersPositions) {
    // Higher positions come first, and the moved photos are spread over the gap in front of the
    // "before" photo. In the wide gap that is 1000 to 0 with three photos, so steps of 1000/4 give
    // 750, 500 and 250. With a gap of 10 the offsets 10/4, 20/4 and 30/4 are truncated to 2, 5 and
    // 7 and taken from 10, which gives 8, 5 and 3.
    struct reorder_case {
        char const* name;
        char const* rows; // VALUES of album 1
        // No value means that the photos go to the end of the album.
        std::optional<long long> before;
        std::set<ImageId> moved;
        char const* expected;
    };
    // The gap from 1000 to 998 has no room for two photos, so numbering goes on from 1000 in steps
    // of 256: 744, 488, then 232 and -24 for photos 2 and 3. In an unplaced album a single
    // position is enough to bring a photo to the front. To move one to the end, the others have to
    // be numbered first, 256, 0 and -256, so that photo 1 can follow them at -512.
    reorder_case const cases[] = {
        {"wide gap",
         "(1,1,1000),(1,2,0),(1,3,NULL),(1,4,NULL),(1,5,NULL)",
         2,
         {ImageId(3), ImageId(4), ImageId(5)},
         "1:1@1000 1:2@0 1:3@750 1:4@500 1:5@250"},
        {"truncating division",
         "(1,1,10),(1,2,0),(1,3,NULL),(1,4,NULL),(1,5,NULL)",
         2,
         {ImageId(3), ImageId(4), ImageId(5)},
         "1:1@10 1:2@0 1:3@8 1:4@5 1:5@3"},
        {"narrow gap renumbers what follows",
         "(1,1,1000),(1,2,998),(1,3,997),(1,4,NULL),(1,5,NULL)",
         2,
         {ImageId(4), ImageId(5)},
         "1:1@1000 1:2@232 1:3@-24 1:4@744 1:5@488"},
        {"unplaced album",
         "(1,1,NULL),(1,2,NULL),(1,3,NULL),(1,4,NULL)",
         1,
         {ImageId(3)},
         "1:1@- 1:2@- 1:3@256 1:4@-"},
        {"to the end",
         "(1,1,NULL),(1,2,NULL),(1,3,NULL),(1,4,NULL)",
         std::nullopt,
         {ImageId(1)},
         "1:1@-512 1:2@256 1:3@0 1:4@-256"},
    };
    for (auto const& c : cases) {
        exec(lib.db,
             std::string("DELETE FROM album_images; INSERT INTO album_images VALUES ") + c.rows + ";");
        std::string const start = contents(lib.db);
        // Keeps undo_all to this case; the records of earlier cases belong to contents that have
        // since been replaced.
        records.clear();
        act([&](auto& r, Albums&) {
            AlbumsImages(lib.db).reorderImages(
                r, AlbumId(1), c.before ? std::optional<ImageId>(ImageId(*c.before)) : std::nullopt, c.moved);
        });
        EXPECT_EQ(contents(lib.db), c.expected) << c.name;
        undo_all();
        EXPECT_EQ(contents(lib.db), start) << c.name << ": undo restores every position, NULL included";
    }
}

TEST_F(AlbumContents, ReorderRefusals) {
    exec(lib.db,
         "DELETE FROM album_images; INSERT INTO album_images VALUES (1,1,NULL),(1,2,NULL),(1,3,NULL);");
    struct refusal {
        char const* name;
        long long before;
        std::set<ImageId> moved;
        char const* expected;
    };
    // Image 5 exists but is not in album 1, so it can serve neither as BeforeId nor as a moved
    // photo. The last case is no refusal: the call goes through, changes nothing and still leaves
    // a record. It has to stay last, because records is cleared for each case and the check after
    // the loop reads its last element.
    refusal const cases[] = {
        {"BeforeId not in the album", 5, {ImageId(1)}, "image not found (BeforeId)"},
        {"BeforeId moved itself", 2, {ImageId(2), ImageId(1)}, "image not found (BeforeId)"},
        {"nothing of the album moved", 1, {ImageId(5)}, "none"},
    };
    for (auto const& c : cases) {
        records.clear();
        EXPECT_EQ(failure_of([&] {
                      act([&](auto& r, Albums&) {
                          AlbumsImages(lib.db).reorderImages(r, AlbumId(1), ImageId(c.before), c.moved);
                      });
                  }),
                  c.expected)
            << c.name;
        EXPECT_EQ(contents(lib.db), "1:1@- 1:2@- 1:3@-") << c.name;
    }
    EXPECT_TRUE(records.back().get<json::object>()["ops"].get<json::array>().empty());
}

// An undone removal can put a photo back on a position another photo took meanwhile; the next reorder
// renumbers instead of refusing.
TEST_F(AlbumContents, ReorderAfterAnUndoneRemovalWorks) {
    exec(lib.db, "DELETE FROM album_images; INSERT INTO album_images VALUES (1,1,NULL),(1,2,NULL),(1,3,NULL),"
                 "(1,4,NULL);");
    auto const reorder = [&](std::optional<long long> before, ImageId moved) {
        act([&](auto& r, Albums&) {
            AlbumsImages(lib.db).reorderImages(
                r, AlbumId(1), before ? std::optional<ImageId>(ImageId(*before)) : std::nullopt, {moved});
        });
    };
    reorder(std::nullopt, ImageId(4));
    EXPECT_EQ(contents(lib.db), "1:1@256 1:2@0 1:3@-256 1:4@-512");
    act([&](auto& r, Albums&) { AlbumsImages(lib.db).remove_images(r, AlbumId(1), {ImageId(2)}); });
    // Photo 4 goes between 1 at 256 and 3 at -256. The middle of that gap is 0, the position photo
    // 2 held before its removal.
    reorder(3, ImageId(4));
    EXPECT_EQ(contents(lib.db), "1:1@256 1:3@-256 1:4@0");
    json::value const removal = records[1];
    // Only the removal is undone, not the reorder after it, so photos 2 and 4 now share position
    // 0.
    state.execute(removal);
    EXPECT_EQ(contents(lib.db), "1:1@256 1:2@0 1:3@-256 1:4@0");
    records.clear();
    // Photo 2 keeps 0, and the tie is broken by numbering on from there: 4 gets -256, 3 gets -512
    // and the moved photo 1 gets -768.
    reorder(std::nullopt, ImageId(1));
    EXPECT_EQ(contents(lib.db), "1:1@-768 1:2@0 1:3@-512 1:4@-256");
    undo_all();
    EXPECT_EQ(contents(lib.db), "1:1@256 1:2@0 1:3@-256 1:4@0");
}

TEST_F(AlbumContents, MergeIntoTakesPhotosAndSameNamedChildren) {
    // Album 6 has a child 7 with the same name as album 5 under the target 4, and a child 9 whose
    // name is not found there. Album 8 lies one level deeper, to show that the merge goes down
    // into matching children.
    exec(lib.db, "DELETE FROM album_images;"
                 "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (6, NULL, 'S'), (7, 6, 'a'),"
                 " (8, 7, 'deep'), (9, 6, 'b');"
                 "INSERT INTO album_images VALUES (6, 1, 10), (7, 3, NULL), (4, 2, NULL);");
    std::string const rows_before = rows(lib.db);
    std::string const contents_before = contents(lib.db);
    // Album 7 is merged into 5, which takes over album 8 and photo 3, while 9 simply moves under
    // 4. The emptied albums 6 and 7 are marked, and photo 1 arrives in album 4 without its
    // position 10.
    act([&](auto& r, Albums& a) { a.merge_into(r, AlbumId(4), AlbumId(6)); });
    EXPECT_EQ(rows(lib.db), "1:-:Trip 2:1:Day one 3:2:Morning 4:-:Other 5:4:a 6*:-:S 7*:6:a 8:5:deep 9:4:b");
    EXPECT_EQ(contents(lib.db), "4:1@- 4:2@- 5:3@-");
    undo_all();
    EXPECT_EQ(rows(lib.db), rows_before);
    EXPECT_EQ(contents(lib.db), contents_before);
}

TEST_F(AlbumContents, PhotosMoveWithinAnAlbumType) {
    exec(lib.db, "UPDATE albums SET album_type = 'event' WHERE albumid IN (1, 2, 4);"
                 "INSERT INTO album_images VALUES (2, 1, 3), (2, 5, NULL), (3, 1, 4);");
    std::string const start = contents(lib.db);
    // Photos 1 and 2 leave the event albums 1 and 2 and end up in 4, where photo 2 already has a
    // row.
    act([&](auto& r, Albums&) {
        AlbumsImages(lib.db).move_images_in_type(r, AlbumId(4), "event", {ImageId(1), ImageId(2)});
    });
    EXPECT_EQ(contents(lib.db), "2:5@- 3:1@4 4:1@- 4:2@- 4:5@7") << "album 3 is of another type";
    // Takes photo 5 out of both event albums that hold it, 2 and 4.
    act([&](auto& r, Albums&) { AlbumsImages(lib.db).remove_images_from_type(r, "event", {ImageId(5)}); });
    EXPECT_EQ(contents(lib.db), "3:1@4 4:1@- 4:2@-");
    undo_all();
    EXPECT_EQ(contents(lib.db), start);
}

TEST_F(AlbumEdits, DeletedGroupsComeBackWithTheirMembers) {
    exec(lib.db, "INSERT INTO persons(personid) VALUES (1), (2);"
                 "INSERT INTO groups(groupid, group_name) VALUES (1, 'family'), (2, 'work');"
                 "INSERT INTO person_groups VALUES (1, 1), (1, 2), (2, 2);");
    // Gives "group:members" for the groups that are not marked. The members are counted from their
    // own rows, so a group that came back without them would read "1:0". group_concat gives NULL
    // when no group is left, which becomes an empty string.
    auto const live = [&] {
        dba::shared_transaction t(lib.db);
        sqlite::stmt s = t.read_handle().prepare(
            "SELECT group_concat(g.groupid || ':' || (SELECT count(*) FROM person_groups m WHERE m.groupid = "
            "g.groupid), ' ') FROM groups g WHERE g._df IS NULL");
        sqlite::step(s);
        return sqlite::column_is_null(s, 0) ? std::string() : text(s, 0);
    };
    // There is no group 9; it must not stop group 1 from being deleted.
    act([&](auto& r, Albums&) {
        Data::Lib::Groups(lib.db).delete_groups(r, {Data::Lib::GroupId(1), Data::Lib::GroupId(9)});
    });
    EXPECT_EQ(live(), "2:1");
    undo_all();
    EXPECT_EQ(live(), "1:2 2:1");
}

} // namespace
