// Whole-library checks against independent python3 programs: the derived columns of a generated
// library after random committed edits (tools/library_summaries.py), and an album edit sequence with
// photos replayed backwards, compared row by row with the file from before (tools/compare_library_rows.py).

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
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
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"

namespace album_oracle_test_cases {

namespace {

using lib_test::exec;

using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImages;
using Data::Lib::GroupId;
using Data::Lib::Groups;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::PersonsGroups;

std::string tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

// The sizes are large enough for deep trees and for albums with several photos: about 16000 photos
// get two album draws each over 2000 albums, roughly 16 per album.
constexpr int album_count = 2000;
constexpr int photo_count = 20000;
// Photos above this one carry no faces: only their dates and marks change freely, since a group is
// refreshed for a changed photo only when the photo is its thumbnail.
constexpr int photos_with_faces = 15000;
// Few persons and groups for 25000 faces, so that each group has many candidate photos for its
// thumbnail.
constexpr int person_count = 60;
constexpr int group_count = 15;

// Rows of one table as INSERT statements of up to 500 rows each.
struct inserts {
    std::string head;
    std::vector<std::string> rows;
    // Every 500th row starts a new statement and closes the one before it, so 1200 rows give
    // statements of 500, 500 and 200. With no rows the result is empty, because a head without
    // VALUES would not be valid SQL.
    std::string sql() const {
        std::string out;
        for (std::size_t i = 0; i < rows.size(); ++i)
            out += (i % 500 == 0 ? (i ? ";" : "") + head + " VALUES " : std::string(",")) + rows[i];
        return rows.empty() ? out : out + ";";
    }
};

// Random tree, flags, distinct dates, contents, files, faces, memberships and some user thumbnails.
std::string generated_library(std::mt19937& rng) {
    auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The draw runs from 1 to 100 inclusive, so 0 never succeeds and 100 always does.
    auto const chance = [&](int percent) { return pick(1, 100) <= percent; };
    auto const n = [](int v) { return std::to_string(v); };
    inserts albums{"INSERT INTO albums(albumid, album_parentid, album_name, thumb_auto)", {}};
    inserts images{"INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                   "image_date_precision, image_date_orig, add_date, present, hidden)",
                   {}};
    inserts files{"INSERT INTO image_files(file_path, imageid)", {}};
    inserts contents{"INSERT OR IGNORE INTO album_images", {}};
    inserts persons{"INSERT INTO persons(personid)", {}};
    inserts faces{"INSERT INTO faces(faceid, imageid, personid)", {}};
    inserts groups{"INSERT INTO groups(groupid, group_name, thumbid, thumb_auto)", {}};
    inserts members{"INSERT OR IGNORE INTO person_groups", {}};
    // A parent is drawn only from smaller ids, so the tree cannot contain a cycle; albums 1 to 20
    // are always at the top. Albums given thumb_auto 0 receive their thumbnail in the UPDATE at
    // the very end, which needs the contents inserted before it: the smallest photo id of the
    // album, or photo 1 if it is empty.
    for (int a = 1; a <= album_count; ++a)
        albums.rows.push_back("(" + n(a) + ", " + (a > 20 && chance(90) ? n(pick(1, a - 1)) : "NULL") +
                              ", 'a" + n(a) + "', " + (chance(10) ? "0" : "1") + ")");
    // A shuffled run of 0 to 19999 gives each photo a day of its own, so no two generated dates
    // tie and the choice of a thumbnail by date stays unambiguous.
    std::vector<int> days(photo_count);
    std::iota(days.begin(), days.end(), 0);
    std::shuffle(days.begin(), days.end(), rng);
    boost::gregorian::date const start(1980, 1, 1);
    for (int i = 1; i <= photo_count; ++i) {
        // Written as in 19800101T120000, a form in which text order is also date order. The last
        // possible day is 3 October 2034.
        std::string const date =
            boost::gregorian::to_iso_string(start + boost::gregorian::days(days[i - 1])) + "T120000";
        images.rows.push_back("(" + n(i) + ", 1, 'h" + n(i) + "', 1, 1, '" + date + "', " + n(pick(0, 6)) +
                              ", " + (chance(10) ? "'19700101T000000'" : "NULL") + ", '20200101T000000', " +
                              (chance(90) ? "1" : "0") + ", " + (chance(15) ? "1" : "0") + ")");
        if (chance(95)) files.rows.push_back("('p" + n(i) + "', " + n(i) + ")");
        // Both draws may hit the same album; INSERT OR IGNORE then keeps one row instead of
        // failing the whole script.
        if (chance(80)) {
            contents.rows.push_back("(" + n(pick(1, album_count)) + ", " + n(i) + ", NULL)");
            contents.rows.push_back("(" + n(pick(1, album_count)) + ", " + n(i) + ", NULL)");
        }
    }
    for (int p = 1; p <= person_count; ++p)
        persons.rows.push_back("(" + n(p) + ")");
    // Faces go only to photos up to photos_with_faces, which the edits of dates and marks in the
    // test rely on. About a fifth of them have no person.
    for (int f = 1; f <= 25000; ++f)
        faces.rows.push_back("(" + n(f) + ", " + n(pick(1, photos_with_faces)) + ", " +
                             (chance(80) ? n(pick(1, person_count)) : "NULL") + ")");
    // Groups start with thumb_auto 0, and some with any photo as thumbnail, whether or not it
    // shows a member. Repeated member draws are ignored, so a group has between one and five
    // persons.
    for (int g = 1; g <= group_count; ++g) {
        groups.rows.push_back("(" + n(g) + ", 'g', " + (chance(30) ? n(pick(1, photo_count)) : "NULL") +
                              ", 0)");
        for (int m = pick(1, 5); m > 0; --m)
            members.rows.push_back("(" + n(g) + ", " + n(pick(1, person_count)) + ")");
    }
    // Some user thumbnails of albums: a photo of the album itself, or any photo.
    return "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');" + albums.sql() + images.sql() +
           files.sql() + contents.sql() + persons.sql() + faces.sql() + groups.sql() + members.sql() +
           "UPDATE albums SET thumbid = coalesce((SELECT min(imageid) FROM album_images ai WHERE ai.albumid "
           "= "
           "albums.albumid), 1) WHERE thumb_auto = 0;";
}

std::string run_tool(std::vector<std::string> const& argv) {
    return db_test::run(argv, "", true).out;
}

TEST(LibrarySummaries, GeneratedLibraryAgreesWithPython) {
    lib_test::library lib;
    // A fixed seed makes the run repeatable, but only with the same standard library: the engine's
    // numbers are fixed by the standard, the results of the distributions and of shuffle are not.
    std::mt19937 rng(20261217);
    auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    exec(lib.db, generated_library(rng));
    {
        // The generated rows carry no summaries, so these are computed in full once. From here on
        // the edits themselves have to keep them current, and that is what the script checks at
        // the end.
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        Groups(lib.db).update_all_thumbnails();
        t.commit();
    }
    // Held by pointer so that the session can be ended before the library is closed.
    auto state = std::make_unique<Data::undo_state>();
    std::vector<json::value> records;
    int failed = 0;
    // Draws n times into a set, so repeated ids make the result smaller than n but never empty for
    // n of at least 1.
    auto const photos = [&](int n, int lo, int hi) {
        std::set<ImageId> out;
        while (n-- > 0)
            out.insert(ImageId(pick(lo, hi)));
        return out;
    };
    for (int step = 0; step < 50; ++step) {
        // One record for each step, declared outside the try block so that it is still available
        // after the transaction has ended.
        Data::undo_state::record r(*state);
        try {
            dba::unique_transaction t(lib.db);
            Albums a(lib.db);
            AlbumsImages ai(lib.db);
            // Nothing keeps the two albums apart or live: they may be equal, related, or deleted
            // by an earlier step. Requests that are refused throw and end in the catch below.
            AlbumId const x(pick(1, album_count)), y(pick(1, album_count));
            switch (pick(0, 13)) {
            case 0:
                a.set_parents(r, x, {y});
                break;
            case 1:
                a.clear_parents(r, {x});
                break;
            case 2:
                a.delete_albums(r, {x});
                break;
            case 3:
                a.merge_into(r, x, y);
                break;
            case 4:
                ai.add_images(r, x, photos(pick(1, 20), 1, photo_count));
                break;
            case 5:
                ai.remove_images(r, x, photos(pick(1, 200), 1, photo_count));
                break;
            case 6:
                ai.moveImages(r, x, y);
                break;
            case 7: {
                // Worse for every group: hidden, or gone from the library.
                Images i(lib.db);
                if (pick(0, 1))
                    i.hidden.set(true);
                else
                    i.present.set(false);
                i.updateWhere(i.imageid.in(photos(pick(1, 30), 1, photo_count)));
                break;
            }
            case 8: {
                // Photos without faces: anything goes.
                Images i(lib.db);
                // These dates begin in 2040, after the last generated day in 2034, so a changed
                // photo cannot tie with an untouched one.
                i.image_date.set(boost::posix_time::ptime(boost::gregorian::date(2040, 1, 1) +
                                                          boost::gregorian::days(pick(0, 100000))));
                i.hidden.set(pick(0, 1) == 1);
                i.present.set(pick(0, 3) != 0);
                i.updateWhere(i.imageid.in(photos(1, photos_with_faces + 1, photo_count)));
                break;
            }
            case 9: {
                // Photos that lie in an album (a photo in none is cleared from groups, not refreshed).
                Images i(lib.db);
                AlbumsImages held(lib.db);
                i.deleteWhere(i.imageid.in(photos(pick(1, 5), 1, photo_count)) &&
                              i.imageid.in(dba::subquery(dba::select(held.imageid))));
                break;
            }
            case 10: {
                PersonsGroups m(lib.db);
                m.groupid.set(GroupId(pick(1, group_count)));
                m.personid.set(PersonId(pick(1, person_count)));
                // The pair may already be a member, in which case nothing changes.
                m.insertOrIgnore();
                break;
            }
            case 11: {
                PersonsGroups m(lib.db);
                m.deleteWhere(m.groupid == GroupId(pick(1, group_count)) &&
                              m.personid == PersonId(pick(1, person_count)));
                break;
            }
            case 12:
                Groups(lib.db).delete_groups(r, {GroupId(pick(1, group_count))});
                break;
            case 13:
                // Replays a randomly chosen earlier record, not necessarily the latest, so it may
                // no longer fit the library and be refused. The empty transaction is committed
                // first so that execute does not run inside it, and continue keeps the replay from
                // being stored as a record of its own. While no record exists yet, the step does
                // nothing.
                if (!records.empty()) {
                    json::value const earlier =
                        records[static_cast<std::size_t>(pick(0, int(records.size()) - 1))];
                    t.commit();
                    state->execute(earlier);
                    continue;
                }
                break;
            }
            t.commit();
        } catch (std::exception const&) {
            ++failed; // refused moves and replays roll back as a whole
        }
        // Also reached after a caught exception, so the list holds the records of refused steps
        // too, and a later replay may pick one of them.
        records.push_back(r.to_json());
    }
    // More than half of the 50 steps have to go through; otherwise the final check would say
    // little about the edits.
    EXPECT_LT(failed, 25);
    state.reset(); // its held rows are purged, and the connection goes with the library
    std::filesystem::path const file = lib.data / "library.db";
    // The connection is closed before the script opens the same file.
    lib.close();
    std::string const out = run_tool({"python3", tool("library_summaries.py"), file.string()});
    // Only output that starts with "ok " passes; anything else is shown as the failure message.
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
}

// An album edit sequence with photos, replayed backwards; once the session ends its held rows are purged
// and every row equals the row from before, but the thumbnail counters of albums.
TEST(LibrarySummaries, AlbumEditsWithPhotosRoundTrip) {
    lib_test::library lib;
    std::string sql =
        "INSERT INTO config_vars VALUES ('db/soft_delete_count', '0');"
        "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'Trip'),"
        " (2, 1, 'Day one'), (3, 2, 'Morning'), (4, NULL, 'Other'), (5, 4, 'a'), (6, NULL, 'S'),"
        " (7, 6, 'a'), (8, 7, 'deep'), (9, 6, 'b');";
    // Photo 1 is dated 20010101 and photo 12 is dated 20120101, so dates rise with the ids. Photos
    // 4, 8 and 12 are hidden.
    for (int i = 1; i <= 12; ++i)
        sql += "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
               "add_date, "
               "present, hidden) VALUES (" +
               std::to_string(i) + ", 1, 'h" + std::to_string(i) + "', 1, 1, '20" + (i < 10 ? "0" : "") +
               std::to_string(i) + "0101T000000', '20200101T000000', 1, " + (i % 4 == 0 ? "1" : "0") +
               "); INSERT INTO image_files(file_path, imageid) VALUES ('p" + std::to_string(i) + "', " +
               std::to_string(i) + ");";
    // Photo 1 lies in albums 1 and 9, and photo 12 in none. The third column mixes numbers and
    // NULL, so the replay has to bring back both kinds.
    sql += "INSERT INTO album_images VALUES (1,1,512),(1,2,256),(1,3,NULL),(2,4,NULL),(3,5,7),(4,6,NULL),"
           "(5,7,NULL),(6,8,NULL),(7,9,3),(8,10,NULL),(9,11,NULL),(9,1,NULL);";
    exec(lib.db, sql);
    {
        // Summaries are brought up to date before the copy is taken, so that only the edits and
        // their replay can cause a difference.
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        t.commit();
    }
    lib.close();
    std::filesystem::path const before = lib.dir.path() / "before.db";
    std::filesystem::copy_file(lib.data / "library.db", before);
    lib.reopen();
    {
        // The block ends the session before the library is closed and compared, so the rows it
        // holds are purged while the connection is still open.
        Data::undo_state session;
        std::vector<json::value> done;
        // Runs one edit in a transaction and a record of its own. The record is kept only after
        // the commit, and an exception leaves the test at once, so done lists exactly the
        // committed edits in order.
        auto const act =
            [&](std::function<void(Data::undo_state::record&, Albums&, AlbumsImages&)> const& f) {
                Data::undo_state::record r(session);
                dba::unique_transaction t(lib.db);
                Albums a(lib.db);
                AlbumsImages ai(lib.db);
                f(r, a, ai);
                t.commit();
                done.push_back(r.to_json());
            };
        // Uses a separate Albums object on the same connection, because the values being set are
        // kept in the object and should not linger in the caller's. The insert writes the new key
        // into n.albumid, which has to happen before record_delete_row can note which row the undo
        // removes.
        auto const create = [](Data::undo_state::record& r, Albums& a, char const* name,
                               std::optional<long long> parent) {
            Albums n(a.connection());
            n.album_name.set(std::string(name));
            if (parent) n.album_parentid.set(AlbumId(*parent));
            n.insert(&n.albumid);
            n.record_delete_row(r, n.albumid.get());
            return n.albumid.get();
        };
        // Filled in by the first two edits and used by later ones, which is why the lambdas
        // capture by reference.
        AlbumId top, middle;
        act([&](auto& r, Albums& a, auto&) { top = create(r, a, "Top", std::nullopt); });
        act([&](auto& r, Albums& a, auto&) { middle = create(r, a, "Middle", top.value()); });
        act([&](auto& r, Albums& a, auto&) { create(r, a, "Bottom", middle.value()); });
        act([&](auto& r, auto&, AlbumsImages& ai) { ai.add_images(r, middle, {ImageId(2), ImageId(12)}); });
        // A rename that changes only the case of a letter, from "Trip" to "trip".
        act([&](auto& r, Albums& a, auto&) { a.set_name(r, AlbumId(1), "trip"); });
        act([&](auto& r, Albums& a, auto&) { a.set_name(r, AlbumId(3), "Evening"); });
        act([&](auto& r, Albums& a, auto&) { a.set_parents(r, AlbumId(4), {AlbumId(2)}); });
        act([&](auto& r, Albums& a, auto&) { a.clear_parents(r, {AlbumId(2), AlbumId(5)}); });
        act([&](auto& r, auto&, AlbumsImages& ai) { ai.remove_images(r, AlbumId(1), {ImageId(2)}); });
        act([&](auto& r, auto&, AlbumsImages& ai) { ai.moveImages(r, AlbumId(4), AlbumId(1)); });
        // The seed has photos 1 and 3 in album 1 and photo 6 in album 4, so the move above has to
        // come first.
        act([&](auto& r, auto&, AlbumsImages& ai) {
            ai.reorderImages(r, AlbumId(4), ImageId(6), {ImageId(1), ImageId(3)});
        });
        // The same call without a reference photo, on the only photo given.
        act([&](auto& r, auto&, AlbumsImages& ai) {
            ai.reorderImages(r, AlbumId(9), std::nullopt, {ImageId(11)});
        });
        act([&](auto& r, Albums& a, auto&) { a.merge_into(r, AlbumId(4), AlbumId(6)); });
        // Top still has Middle and Bottom below it, so this deletes a branch and not a single
        // empty album.
        act([&](auto& r, Albums& a, auto&) { a.delete_albums(r, {top}); });
        act([&](auto& r, Albums& a, auto&) { a.delete_albums(r, {AlbumId(2)}); });
        // Newest first, because each record expects the library as its own edit left it: the
        // deletion of Top, for example, has to be taken back before the record that removes the
        // newly created Top can run.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            session.execute(*it);
    }
    lib.close();
    // The ignored columns are given as one comma-separated argument; besides the counters,
    // thumb_auto is left out of the comparison.
    std::string const out =
        run_tool({"python3", tool("compare_library_rows.py"), before.string(),
                  (lib.data / "library.db").string(), "--ignore", "albums.serial_number,albums.thumb_auto"});
    EXPECT_EQ(out.rfind("equal ", 0), 0u) << out;
    lib.reopen();
}

} // namespace

} // namespace album_oracle_test_cases
