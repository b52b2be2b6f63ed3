// Albums made from folder paths. Every case runs on its own library in one unique transaction and is
// checked through the live album rows, the contents, the refused photos and the photo-album pairs;
// its undo record, replayed, gives back every row of the file from before (compared by python3).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/AlbumsTypes.hpp"
#include "Data/Lib_AlbumCreator.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace album_creator_test {

using Data::Lib::AlbumCreator;
using Data::Lib::AlbumId;
using Data::Lib::AlbumsTypes;
using Data::Lib::ImageId;
using data_test::failure_of;

// Event albums 1 "Trip" > 2 "Day" > 3 "Morning", 4 "Other"; keyword albums 5 "Dup" and 6 "Dup"; fixed
// album 7 "Box". Photo 1 is in 1, 2 in 2, 3 in 3, 4 in 4 and 5 in 7; photos 6 to 9 are in no album.
std::string const seed =
    "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumb_auto) VALUES"
    " (1, NULL, 'event', 'Trip', 1), (2, 1, 'event', 'Day', 1), (3, 2, 'event', 'Morning', 1),"
    " (4, NULL, 'event', 'Other', 1), (5, NULL, 'keyword', 'Dup', 1), (6, NULL, 'keyword', 'Dup', 1),"
    " (7, NULL, 'fixed', 'Box', 1);"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present) VALUES (1, 1, 'h1', 4, 3, '20100101T000000', '20200101T000000', 1),"
    " (2, 1, 'h2', 4, 3, '20100102T000000', '20200101T000000', 1),"
    " (3, 1, 'h3', 4, 3, '20100103T000000', '20200101T000000', 1),"
    " (4, 1, 'h4', 4, 3, '20100104T000000', '20200101T000000', 1),"
    " (5, 1, 'h5', 4, 3, '20100105T000000', '20200101T000000', 1),"
    " (6, 1, 'h6', 4, 3, '20100106T000000', '20200101T000000', 1),"
    " (7, 1, 'h7', 4, 3, '20100107T000000', '20200101T000000', 1),"
    " (8, 1, 'h8', 4, 3, '20100108T000000', '20200101T000000', 1),"
    " (9, 1, 'h9', 4, 3, '20100109T000000', '20200101T000000', 1);"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (7, 5);";

// The seed's albums in the format of album_rows. The expectations append to it, and the first
// album a case creates gets id 8 because the seed ends at 7.
std::string const seed_albums = "1:-:event:Trip 2:1:event:Day 3:2:event:Morning 4:-:event:Other "
                                "5:-:keyword:Dup 6:-:keyword:Dup 7:-:fixed:Box";
// The seed's contents in the format of content_rows; photos 6 to 9 are missing because no album
// holds them.
std::string const seed_contents = "1:1 2:2 3:3 4:4 7:5";

// Reads a column as text whatever its type, so integer ids and names can be joined into one
// string.
std::string text(sqlite::stmt const& s, int i) {
    std::string v;
    sqlite::column_text(v, s, i);
    return v;
}

// "id:parent:type:name" of the live albums.
std::string album_rows(dba::db_sqlite const& db) {
    // A row with _df set counts as deleted and is left out. A NULL parent is turned into "-" in
    // the query, so a top-level album reads "1:-:event:Trip". The ORDER BY makes the string
    // comparable as a whole.
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare("SELECT albumid, ifnull(album_parentid, '-'), album_type, "
                                             "album_name FROM albums WHERE _df IS NULL ORDER BY albumid");
    std::string out;
    while (sqlite::step(s))
        out += (out.empty() ? "" : " ") + text(s, 0) + ":" + text(s, 1) + ":" + text(s, 2) + ":" + text(s, 3);
    return out;
}

// "album:photo" of every content row.
std::string content_rows(dba::db_sqlite const& db) {
    dba::shared_transaction t(db);
    // Sorted by both columns, because the expectations are compared as one string and the row
    // order must not depend on insertion.
    sqlite::stmt s =
        t.read_handle().prepare("SELECT albumid, imageid FROM album_images ORDER BY albumid, imageid");
    std::string out;
    while (sqlite::step(s))
        out += (out.empty() ? "" : " ") + text(s, 0) + ":" + text(s, 1);
    return out;
}

std::set<ImageId> photos(std::initializer_list<long long> ids) {
    std::set<ImageId> out;
    for (long long id : ids)
        out.insert(ImageId(id));
    return out;
}

std::string ids_text(std::set<ImageId> const& ids) {
    std::string out;
    for (ImageId const& id : ids)
        out += (out.empty() ? "" : " ") + std::to_string(id.value());
    return out;
}

// A photo placed in two albums has two entries in the multimap and prints twice, as in "6>8 6>9".
// An empty album id means the photo was left out of every album and prints as "6>-".
std::string pairs_text(std::multimap<ImageId, std::optional<AlbumId>> const& pairs) {
    std::string out;
    for (auto const& [image, album] : pairs)
        out += (out.empty() ? "" : " ") + std::to_string(image.value()) + ">" +
               (album ? std::to_string(album->value()) : std::string("-"));
    return out;
}

// One call of add_images. The path runs from the outermost folder inward; an empty path stands for
// the parent album itself, or for no album when there is no parent.
struct step {
    std::set<ImageId> images;
    std::vector<std::string> path;
};

// Input and expected result of one run. The function run reads only type, parent, steps and
// conflict_policy, so tests that check the outcome by other means leave the remaining strings
// empty.
struct creator_case {
    char const* name;
    char const* type;
    std::optional<long long> parent;
    std::vector<step> steps;
    int conflict_policy;
    // The outcome: the creator's failure ("none"), then the rows (new albums from id 8 on).
    std::string failure;
    // Photos that add_images handed back, over all steps. Photos it skipped silently are not among
    // them.
    std::string refused;
    std::string albums;
    std::string contents;
    std::string pairs;
};

struct outcome {
    std::string failure, refused, albums, contents, pairs;
};

// Runs the steps in one unique transaction that commits when create_albums succeeds; the record is
// handed back in `undo`.
outcome run(dba::db_sqlite const& db, Data::undo_state& state, creator_case const& c, json::value& undo) {
    outcome o;
    std::set<ImageId> refused;
    std::multimap<ImageId, std::optional<AlbumId>> pairs;
    {
        // The record is declared before the transaction, so it outlives it and is still there when
        // the transaction ends.
        Data::undo_state::record r(state);
        dba::unique_transaction t(db);
        std::optional<AlbumId> parent;
        if (c.parent) parent = AlbumId(*c.parent);
        // The type has to be a name AlbumsTypes knows, since the result of find is dereferenced at
        // once.
        AlbumCreator creator(t, *AlbumsTypes::find(c.type), parent);
        for (step const& s : c.steps) {
            // Each step's refusals are merged into one set, so a photo refused in two steps is
            // listed once.
            std::set<ImageId> const r_step = creator.add_images(s.images, s.path);
            refused.insert(r_step.begin(), r_step.end());
        }
        // failure_of turns an exception into its message and gives "none" when nothing was thrown.
        // On a failure commit is not reached, so the transaction rolls back at the end of the
        // block and pairs stays empty.
        o.failure = failure_of([&] { creator.create_albums(r, c.conflict_policy); });
        if (o.failure == "none") {
            creator.image_albums(pairs);
            t.commit();
        }
        // Taken for a failed run as well; callers replay it only when the failure is "none".
        undo = r.to_json();
    }
    // The rows are read after the block has ended the transaction, so a failed case shows the
    // library after the rollback, with the seed's albums and contents unchanged.
    o.refused = ids_text(refused);
    o.albums = album_rows(db);
    o.contents = content_rows(db);
    o.pairs = pairs_text(pairs);
    return o;
}

std::string tool_path(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

// The library of `seed` with consistent album summaries, and a copy of its file from before.
struct library_with_albums {
    lib_test::library lib;
    // Built from lib, so it has to stay declared after it: members are initialised in order of
    // declaration.
    std::filesystem::path before = lib.dir.path() / "before.db";
    library_with_albums() {
        lib_test::exec(lib.db, seed);
        {
            // The seed is plain SQL and leaves the derived dates and thumbnails unset. They are
            // computed before the copy is made; otherwise the refreshes done by the album edits
            // would show up later as differences that no undo could take back.
            dba::unique_transaction t(lib.db);
            Data::Lib::Albums a(lib.db);
            a.update_all_dates();
            a.update_all_thumbnails();
            t.commit();
        }
        // The connection is closed before the file is copied, so the copy is taken while this
        // library has nothing open or pending on it.
        lib.close();
        std::filesystem::copy_file(lib.data / "library.db", before);
        lib.reopen();
    }
    // Every row equals its row from before, found by key; the albums' thumbnail change counters aside.
    std::string compare_with_before() {
        // Closed while the script reads the file, and reopened afterwards so that the object stays
        // usable for the caller.
        lib.close();
        std::string out =
            db_test::run({"python3", tool_path("compare_library_rows.py"), before.string(),
                          (lib.data / "library.db").string(), "--ignore", "albums.serial_number"},
                         "", true)
                .out;
        lib.reopen();
        return out;
    }
};

// An event album is exclusive: a photo sits in one album of that type. When two steps give the
// same photo different folders, it ends in their deepest common folder. 2010/a and 2010/b share
// 2010, so photo 6 lands in album 8 "2010" and neither "a" nor "b" is created; 2010/a and 2011/x
// share nothing, so it stays unfiled. Fixed and keyword albums allow several memberships.
TEST(AlbumCreator, FoldersBecomeAlbums) {
    std::string const S = seed_albums;
    // The third case traced: the parent is 2 and the folder "x" becomes album 8. Photo 1 lies in
    // album 1, an ancestor of the parent, and moves down to 8. Photos 2 and 3 already lie in the
    // parent or below it and are skipped. Photo 4 lies in an unrelated event album and is refused.
    // Photo 6 is unfiled and goes to 8.
    creator_case const cases[] = {
        {"empty path with a parent: into the parent",
         "event",
         2,
         {{photos({6, 7}), {}}},
         0,
         "none",
         "",
         S,
         "1:1 2:2 2:6 2:7 3:3 4:4 7:5",
         "6>2 7>2"},
        {"empty path without a parent: left unfiled",
         "event",
         std::nullopt,
         {{photos({6}), {}}},
         0,
         "none",
         "",
         S,
         seed_contents,
         "6>-"},
        {"exclusive with a parent: skipped, refused, moved down",
         "event",
         2,
         {{photos({1, 2, 3, 4, 6}), {"x"}}},
         0,
         "none",
         "4",
         (S + " 8:2:event:x"),
         "2:2 3:3 4:4 7:5 8:1 8:6",
         "1>8 6>8"},
        {"exclusive without a parent: every filed photo skipped",
         "event",
         std::nullopt,
         {{photos({1, 2, 3, 4, 5, 6}), {"x"}}},
         0,
         "none",
         "",
         (S + " 8:-:event:x"),
         "1:1 2:2 3:3 4:4 7:5 8:5 8:6",
         "5>8 6>8"},
        {"2010/a then 2010/b ends in 2010",
         "event",
         std::nullopt,
         {{photos({6}), {"2010", "a"}}, {photos({6}), {"2010", "b"}}},
         0,
         "none",
         "",
         (S + " 8:-:event:2010"),
         (seed_contents + " 8:6"),
         "6>8"},
        {"2010/a then 2011/x ends at the root",
         "event",
         std::nullopt,
         {{photos({6}), {"2010", "a"}}, {photos({6}), {"2011", "x"}}},
         0,
         "none",
         "",
         S,
         seed_contents,
         "6>-"},
        {"a first top-level placement stays",
         "event",
         std::nullopt,
         {{photos({6}), {"2010"}}, {photos({6}), {"2011", "x"}}, {photos({7}), {"2011", "x"}}},
         0,
         "none",
         "",
         (S + " 8:-:event:2010 9:-:event:2011 10:9:event:x"),
         (seed_contents + " 8:6 10:7"),
         "6>8 7>10"},
        {"multi-membership: one photo in both albums, nothing removed",
         "fixed",
         std::nullopt,
         {{photos({5, 6}), {"a"}}, {photos({6}), {"b"}}},
         0,
         "none",
         "",
         (S + " 8:-:fixed:a 9:-:fixed:b"),
         (seed_contents + " 8:5 8:6 9:6"),
         "5>8 6>8 6>9"},
        {"keyword with one-folder paths",
         "keyword",
         std::nullopt,
         {{photos({6}), {"k1"}}, {photos({7}), {"k2"}}},
         0,
         "none",
         "",
         (S + " 8:-:keyword:k1 9:-:keyword:k2"),
         (seed_contents + " 8:6 9:7"),
         "6>8 7>9"},
        {"keyword with a deeper path fails before any photo is added",
         "keyword",
         std::nullopt,
         {{photos({6}), {"k1", "sub"}}},
         0,
         "cannot create sub album in non-hierarchy",
         "",
         S,
         seed_contents,
         ""},
        {"keyword under a parent album fails",
         "keyword",
         5,
         {{photos({6}), {"k1"}}},
         0,
         "cannot create sub album in non-hierarchy",
         "",
         S,
         seed_contents,
         ""},
        {"a folder whose photos were all skipped or refused gets no album",
         "event",
         2,
         {{photos({2, 3, 4}), {"y", "z"}}, {photos({6}), {"w"}}},
         0,
         "none",
         "4",
         (S + " 8:2:event:w"),
         (seed_contents + " 8:6"),
         "6>8"},
        {"the smaller of two equal albums is reused",
         "keyword",
         std::nullopt,
         {{photos({6}), {"Dup"}}},
         1,
         "none",
         "",
         S,
         "1:1 2:2 3:3 4:4 5:6 7:5",
         "6>5"},
        {"an equal album under conflict policy 0",
         "keyword",
         std::nullopt,
         {{photos({6}), {"Dup"}}},
         0,
         "album exists",
         "",
         S,
         seed_contents,
         ""},
    };
    // Each case builds its own library, because the expected ids start at 8 and would shift if an
    // earlier case had left albums behind.
    for (auto const& c : cases) {
        library_with_albums l;
        {
            // The session has to end before the files are compared: its destruction purges the
            // deleted rows it was holding, and it must not outlive the connection that
            // compare_with_before closes.
            Data::undo_state state;
            json::value undo;
            outcome const o = run(l.lib.db, state, c, undo);
            EXPECT_EQ(o.failure, c.failure) << c.name;
            EXPECT_EQ(o.refused, c.refused) << c.name;
            EXPECT_EQ(o.albums, c.albums) << c.name;
            EXPECT_EQ(o.contents, c.contents) << c.name;
            EXPECT_EQ(o.pairs, c.pairs) << c.name;
            // A failed run has committed nothing, so its library must match the copy without any
            // replay.
            if (o.failure == "none") state.execute(undo);
        }
        std::string const compared = l.compare_with_before();
        // rfind with position 0 tests for a prefix: it gives 0 when the output starts with "equal
        // " and npos otherwise. The script's full output is printed on a mismatch.
        EXPECT_EQ(compared.rfind("equal ", 0), 0u) << c.name << ": the undo restores every row\n" << compared;
    }
}

// The same folders twice: an exclusive type skips every photo the second time, whatever the policy,
// until a new photo makes its folder's album be looked up again; a multi-membership type looks every
// album up again.
TEST(AlbumCreator, SameFoldersTwice) {
    struct twice_case {
        char const* name;
        char const* type;
        int conflict_policy;
        // The photos of the second run; the first run always files photo 6 alone.
        std::set<ImageId> second_photos;
        char const* failure;
        // What follows the seed's contents at the end, where album 8 is "a" and album 9 is "b"
        // inside it.
        char const* contents;
    };
    // For "event" the second run skips photo 6, which already lies in album 9, so no folder needs
    // an album and even policy 0 succeeds. Adding photo 8 makes a/b be looked up: policy 0 fails
    // with "album exists" and rolls back to "9:6", while policy 1 reuses both albums and gives
    // "9:6 9:8".
    twice_case const cases[] = {
        {"exclusive, policy 0, same photos", "event", 0, photos({6}), "none", "9:6"},
        {"exclusive, policy 1, same photos", "event", 1, photos({6}), "none", "9:6"},
        {"exclusive, policy 0, a new photo", "event", 0, photos({6, 8}), "album exists", "9:6"},
        {"exclusive, policy 1, a new photo", "event", 1, photos({6, 8}), "none", "9:6 9:8"},
        {"multi-membership, policy 0", "fixed", 0, photos({6}), "album exists", "9:6"},
        {"multi-membership, policy 1", "fixed", 1, photos({6, 8}), "none", "9:6 9:8"},
    };
    for (auto const& c : cases) {
        library_with_albums l;
        // Declared after the library, so it is destroyed first, while the connection still exists.
        Data::undo_state state;
        json::value undo;
        // Creates albums 8 and 9 and files photo 6 in the inner one. Policy 1 has no effect here,
        // as neither name exists yet.
        creator_case first{"first", c.type, std::nullopt, {{photos({6}), {"a", "b"}}}, 1, "", "", "", "", ""};
        EXPECT_EQ(run(l.lib.db, state, first, undo).failure, "none") << c.name;
        creator_case second{
            "second", c.type, std::nullopt, {{c.second_photos, {"a", "b"}}}, c.conflict_policy, "", "", "",
            "",       ""};
        outcome const o = run(l.lib.db, state, second, undo);
        EXPECT_EQ(o.failure, c.failure) << c.name;
        std::string const type = c.type;
        // The same albums are expected in every case: the second run either reuses them, skips its
        // photos or fails, and never adds a third.
        EXPECT_EQ(o.albums, seed_albums + " 8:-:" + type + ":a 9:8:" + type + ":b") << c.name;
        EXPECT_EQ(o.contents, seed_contents + " " + c.contents) << c.name;
    }
}

// Only the exclusive rule reads photo sets; its photos in ancestors of the parent leave every album of
// the type, not only the ancestor that held them.
TEST(AlbumCreator, MovedDownPhotosLeaveEveryAlbumOfTheType) {
    library_with_albums l;
    // Photo 9 now lies in event album 1 and in fixed album 7. The target parent is 3, below 2 and
    // 1, so album 1 is an ancestor: the row 1:9 has to go and 8:9 to appear, while 7:9 belongs to
    // another type and stays.
    lib_test::exec(l.lib.db, "INSERT INTO album_images(albumid, imageid) VALUES (1, 9), (7, 9)");
    Data::undo_state state;
    json::value undo;
    creator_case c{"", "event", 3, {{photos({9}), {"n"}}}, 0, "", "", "", "", ""};
    outcome const o = run(l.lib.db, state, c, undo);
    EXPECT_EQ(o.failure, "none");
    EXPECT_EQ(o.albums, seed_albums + " 8:3:event:n");
    EXPECT_EQ(o.contents, "1:1 2:2 3:3 4:4 7:5 7:9 8:9") << "the fixed album keeps its photo";
}

} // namespace album_creator_test

namespace album_creator_test {

// Without a parent album, photos of the empty path stay out of every album and the log says so.
TEST(AlbumCreator, RootPhotosWithoutParentAreLogged) {
    library_with_albums l;
    Data::undo_state state;
    json::value undo;
    // The capture has to exist before run is called, since it collects only what is logged during
    // its lifetime.
    db_test::captured_log log;
    creator_case c{"", "event", std::nullopt, {{photos({6, 7}), {}}}, 0, "", "", "", "", ""};
    EXPECT_EQ(run(l.lib.db, state, c, undo).contents, seed_contents);
    auto const lines = log.sink->lines_with("AlbumCreator::create_albums: not adding");
    // ASSERT rather than EXPECT, because the next check reads lines[0]. Both photos have to be
    // reported in a single line with their count, not in one line each.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("AlbumCreator::create_albums: not adding 2 images to root of event"),
              std::string::npos)
        << lines[0];
}

} // namespace album_creator_test
