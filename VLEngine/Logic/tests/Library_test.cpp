// The library worker on real files: a temporary library folder, the folder monitor with a short latency,
// photos drawn by PIL with Exif written by exiftool, and rows checked against libgcrypt's Tiger, PIL's
// size and the sqlite3 CLI.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include "Data/LibSchema.hpp"
#include "Data/Lib_ImagesNotPresent.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "LibraryDetail.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "applog/assert.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "library_session_fixture.hpp"
#include "memory_fs.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace library_test_cases {

namespace {

namespace fs = std::filesystem;
using Logic::Library;

std::string const fixture_tool = std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py";

std::string tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", fixture_tool});
    auto const r = db_test::run(args);
    EXPECT_EQ(r.status, 0) << args[2];
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The rows of a query, one "a|b|c" text per row (the CLI's list form; NULL as empty).
std::vector<std::string> rows_of(dba::db_sqlite const& db, std::string const& sql) {
    return library_session_fixture::row_texts(db, sql, "");
}

std::string data_test_bytes(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string one(dba::db_sqlite const& db, std::string const& sql) {
    auto const rows = rows_of(db, sql);
    return rows.empty() ? "<none>" : rows.front();
}

// The CLI's answer once the closed library's connection has let go of its lock (it closes on an EVENT
// thread shortly after the close).
std::string cli_when_free(std::string const& file, std::string const& query) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::string const out = db_test::cli(file, query);
        if (!out.empty()) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

class LibraryWorker : public testing::Test {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        library_session_fixture::create_user_database(dir.path());
        Library::detail::set_monitor_settings(library_session_fixture::quick_monitor_settings());
        detection = Logic::FaceDetection::start(1);
        fs::create_directories(library);
        subscription = comm::global_event_pool().register_callback<Data::Lib::ImagesNotPresent>(
            [this](Data::Lib::ImagesNotPresent const& e) {
                std::lock_guard<std::mutex> g(events_mutex);
                for (auto const& id : e.images)
                    not_present_events.push_back(id.value());
            });
    }
    void TearDown() override {
        // A failing case shows what the worker did.
        if (HasFailure())
            for (auto const& line : log.sink->lines_with("Lib["))
                std::cerr << line;
        Library::closeLibrary();
        subscription.reset();
        detection.reset();
        Data::UserDB::close();
    }

    boost::shared_ptr<Library::detail> worker() { return Logic::library_internal::current_worker(); }

    void create() { Library::createLibrary(library, detection).reset(); }

    // Waits, pass after pass of the worker over an empty queue, until the condition holds.
    bool settle(std::function<bool()> const& done) {
        for (int pass = 0; pass < 200; ++pass) {
            auto const w = worker();
            if (!w) return false;
            std::uint64_t const seen = w->idle_passes();
            if (done()) return true;
            if (!w->wait_idle_pass(seen, std::chrono::seconds(20)) && !done()) return false;
        }
        return done();
    }

    std::string sql(std::string const& q) { return one(worker()->db, q); }
    std::vector<std::string> sql_rows(std::string const& q) { return rows_of(worker()->db, q); }
    bool row_count_is(std::string const& table, int n) {
        return sql("SELECT count(*) FROM " + table) == std::to_string(n);
    }

    std::string photo(std::string const& rel, int seed, std::vector<std::string> exif = {}, int w = 40,
                      int h = 30, std::string const& kind = "jpeg") {
        fs::path const p = library / rel;
        fs::create_directories(p.parent_path());
        fs::path const staged = dir.path() / ("staged_" + std::to_string(seed) + "." + kind);
        std::vector<std::string> args{kind, staged.string(), std::to_string(w), std::to_string(h),
                                      std::to_string(seed)};
        args.insert(args.end(), exif.begin(), exif.end());
        tool(args);
        // Moved in whole, so the monitor never sees a half-written photo.
        fs::rename(staged, p);
        return p.string();
    }

    std::vector<long long> events() {
        std::lock_guard<std::mutex> g(events_mutex);
        return not_present_events;
    }

    db_test::temp_dir dir;
    fs::path library = dir.path() / "lib";
    boost::shared_ptr<Logic::FaceDetection> detection;
    db_test::captured_log log;
    boost::shared_ptr<void const> subscription;
    std::mutex events_mutex;
    std::vector<long long> not_present_events;
};

TEST_F(LibraryWorker, NewPhotoGetsItsRowsFromExifHashAndSize) {
    // Held so that the photo waits in the queue, where the check below finds it.
    boost::shared_ptr<void> const held_detection = detection->pause();
    create();
    std::string const a = photo("a.jpg", 1, {"--date", "2010:05:03 12:34:56", "--orientation", "6"});
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 1); }));

    std::string const expected_hash = tool({"tiger", a});
    std::string const size = std::to_string(fs::file_size(a));
    EXPECT_EQ(sql("SELECT file_hash, file_size, image_width || 'x' || image_height, image_date, "
                  "image_date_precision, manipulations, present FROM main.images"),
              expected_hash + "|" + size + "|" + tool({"size", a}) +
                  "|20100503T123456|6|[{\"rotate\":90}]|1");
    EXPECT_EQ(sql("SELECT file_path FROM main.image_files"), "a.jpg");
    long long const id = std::stoll(sql("SELECT imageid FROM main.images"));
    auto const queued = detection->queued_images();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().value(), id);
    EXPECT_FALSE(log.sink->lines_with("SetCounter: LibraryMonitor(0)").empty());
}

// Orientation and date keys, as one table: each photo imported into one library.
TEST_F(LibraryWorker, ExifOrientationsAndDates) {
    struct scenario {
        std::string file;
        std::vector<std::string> exif;
        std::string manipulations; // empty: NULL
        std::string precision;
    };
    std::vector<scenario> const cases{
        {"o8.jpg", {"--orientation", "8"}, "[{\"rotate\":270}]", "0"},
        {"o3.jpg", {"--orientation", "3"}, "[{\"rotate\":180}]", "0"},
        {"o1.jpg", {"--orientation", "1"}, "", "0"},
        {"dated.jpg", {"--date", "2001:02:03 04:05:06"}, "", "6"},
        {"zero.jpg", {"--date", "0000:00:00 00:00:00", "--orientation", "6"}, "", "0"},
    };
    create();
    int seed = 10;
    for (auto const& c : cases)
        photo(c.file, seed++, c.exif);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", static_cast<int>(cases.size())); }));
    for (auto const& c : cases) {
        EXPECT_EQ(sql("SELECT i.manipulations || '', i.image_date_precision FROM main.images i JOIN "
                      "main.image_files f USING (imageid) WHERE f.file_path = '" +
                      c.file + "'"),
                  c.manipulations + "|" + c.precision)
            << c.file;
    }
    // A date from the file's own time carries precision 0; the all-zero date is refused with a WARNING.
    EXPECT_EQ(sql("SELECT image_date FROM main.images i JOIN main.image_files f USING (imageid) WHERE "
                  "f.file_path = 'dated.jpg'"),
              "20010203T040506");
    EXPECT_FALSE(log.sink->lines_with("exception while processing exif data").empty());
}

// The life of one photo's files, step by step; each step states the rows it must leave.
TEST_F(LibraryWorker, FilesFollowCopiesRemovalsRewritesAndMoves) {
    create();
    photo("a.jpg", 1);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 1); }));
    long long const first = std::stoll(sql("SELECT imageid FROM main.images"));

    struct step {
        std::string name;
        std::function<void()> act;
        std::function<bool()> done;
    };
    fs::path const lib = library;
    std::uint64_t fingerprints_before_moves = 0;
    std::string second;
    std::vector<step> const steps{
        {"second copy under another name", [&] { fs::copy_file(lib / "a.jpg", lib / "b.jpg"); },
         [&] {
             return sql("SELECT count(*), count(DISTINCT imageid) FROM main.image_files") == "2|1" &&
                    row_count_is("main.images", 1);
         }},
        {"both files removed",
         [&] {
             fs::remove(lib / "a.jpg");
             fs::remove(lib / "b.jpg");
         },
         [&] {
             return row_count_is("main.image_files", 0) && sql("SELECT present FROM main.images") == "0";
         }},
        {"copied back under a new name", [&] { photo("c.jpg", 1); },
         [&] {
             return sql("SELECT present, restore_flag FROM main.images") == "1|0" &&
                    sql("SELECT file_path, imageid FROM main.image_files") ==
                        "c.jpg|" + std::to_string(first);
         }},
        {"new content under the same name", [&] { photo("c.jpg", 2); },
         [&] {
             return sql("SELECT count(*) FROM main.images WHERE parentid = " + std::to_string(first) +
                        " AND present = 1") == "1" &&
                    sql("SELECT present FROM main.images WHERE imageid = " + std::to_string(first)) == "0";
         }},
        {"same size, new bytes, time set back into the stored second",
         [&] {
             second = sql("SELECT imageid FROM main.images WHERE present = 1");
             fs::path const c = lib / "c.jpg";
             auto const before = fs::last_write_time(c);
             std::string bytes = data_test_bytes(c);
             bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 0x55);
             std::ofstream(c, std::ios::binary | std::ios::trunc)
                 .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             // Another instant within the same second: the stored whole-second date still matches.
             auto const second_start = std::chrono::floor<std::chrono::seconds>(before);
             auto after = second_start + std::chrono::nanoseconds(123456789);
             if (after == before) after += std::chrono::nanoseconds(1);
             fs::last_write_time(c, after);
         },
         [&] {
             return sql("SELECT count(*) FROM main.images WHERE present = 1 AND parentid = " + second) == "1";
         }},
        {"file moved into a new folder (seen as a removal and a new file)",
         [&] {
             fs::create_directories(lib / "x_y" / "sub");
             fs::rename(lib / "c.jpg", lib / "x_y" / "sub" / "c.jpg");
         },
         [&] {
             return sql("SELECT group_concat(f.file_path) || ':' || group_concat(i.present) FROM "
                        "main.image_files f "
                        "JOIN main.images i USING (imageid)") == "x_y/sub/c.jpg:1";
         }},
        {"file renamed within its folder",
         [&] {
             fingerprints_before_moves = Library::detail::fingerprints_taken();
             fs::rename(lib / "x_y" / "sub" / "c.jpg", lib / "x_y" / "sub" / "d.jpg");
         },
         [&] { return sql("SELECT group_concat(file_path) FROM main.image_files") == "x_y/sub/d.jpg"; }},
        {"folder with a sub-folder renamed", [&] { fs::rename(lib / "x_y", lib / "moved"); },
         [&] { return sql("SELECT group_concat(file_path) FROM main.image_files") == "moved/sub/d.jpg"; }},
    };
    for (auto const& s : steps) {
        s.act();
        EXPECT_TRUE(settle(s.done)) << s.name << ": rows "
                                    << testing::PrintToString(sql_rows(
                                           "SELECT f.file_path, i.imageid, i.present FROM main.images i LEFT "
                                           "JOIN main.image_files f USING (imageid)"));
    }
    EXPECT_EQ(Library::detail::fingerprints_taken(), fingerprints_before_moves) << "a move read a photo file";
    // Events for the photo whose last file went and for each photo replaced in place (the move into a
    // new folder adds one more: the file went before it came back).
    ASSERT_TRUE(settle([&] { return events().size() >= 3; }));
    EXPECT_EQ(events().front(), first);
    std::size_t const before_removal = events().size();
    long long const last = std::stoll(sql("SELECT imageid FROM main.images WHERE present = 1"));

    fs::remove_all(lib / "moved");
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 0); }));
    EXPECT_EQ(sql("SELECT count(*) FROM main.images WHERE present = 1"), "0");
    ASSERT_TRUE(settle([&] { return events().size() == before_removal + 1; }));
    EXPECT_EQ(events().back(), last);
}

// What gets no row: other formats, hidden files, the data folder, links, and non-images.
TEST_F(LibraryWorker, FilesThatAreNotPhotosGetNoRow) {
    create();
    photo("p.png", 3, {}, 20, 10, "png");
    photo("t.tif", 4, {}, 20, 10, "tiff");
    std::ofstream(library / "fake.jpg") << "not an image";
    std::ofstream(library / "anim.gif") << "GIF89a";
    std::ofstream(library / ".hidden.jpg") << "x";
    photo("real.jpg", 5);
    fs::create_symlink(library / "real.jpg", library / "link.jpg");
    fs::create_directories(library / "Vellumo Data" / "x");
    photo("Vellumo Data/x/inside.jpg", 6);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 3); }));
    EXPECT_EQ(sql("SELECT group_concat(file_path || ':' || image_width || 'x' || image_height, ' ') FROM "
                  "(SELECT * FROM main.image_files JOIN main.images USING (imageid) ORDER BY file_path)"),
              "p.png:20x10 real.jpg:40x30 t.tif:20x10");
    EXPECT_FALSE(log.sink->lines_with("failed to get jpeg dimensions the fast way for \"p.png\"").empty());
    EXPECT_FALSE(log.sink->lines_with("failed to load image \"fake.jpg\"").empty());

    // A link that takes the place of a recorded file: the file row goes.
    fs::remove(library / "real.jpg");
    fs::create_symlink(library / "p.png", library / "real.jpg");
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 2); }));
}

TEST_F(LibraryWorker, RequestedAlbumAndCaptionApplyToTheArrivingPhoto) {
    create();
    auto const w = worker();
    std::string event_album, keyword_album, other_event;
    {
        dba::unique_transaction t(w->db);
        t.read_handle().exec(
            "INSERT INTO main.albums (album_type, album_name, thumb_auto, serial_number) VALUES "
            "('event', 'E1', 0, 0), ('event', 'E2', 0, 0), ('keyword', 'K', 0, 0)");
        t.commit();
    }
    auto const albums = sql_rows("SELECT albumid FROM main.albums ORDER BY albumid");
    ASSERT_EQ(albums.size(), 3u);
    Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(std::stoll(albums[1]))); // replaced below
    Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(std::stoll(albums[0])));
    Library::setImageCaption("a.jpg", "hello");
    photo("a.jpg", 1);
    ASSERT_TRUE(settle([&] { return row_count_is("main.album_images", 1); }));
    EXPECT_EQ(sql("SELECT albumid FROM main.album_images"), albums[0]);
    EXPECT_EQ(sql("SELECT caption FROM main.images"), "hello");

    // A second "event" album is refused, a "keyword" album is not; each request is used once.
    Library::putImageInAlbum("b.jpg", Data::Lib::AlbumId(std::stoll(albums[1])));
    fs::copy_file(library / "a.jpg", library / "b.jpg");
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 2); }));
    EXPECT_FALSE(
        log.sink->lines_with("not added to album " + albums[1] + " (already present in event)").empty());
    Library::putImageInAlbum("c.jpg", Data::Lib::AlbumId(std::stoll(albums[2])));
    fs::copy_file(library / "a.jpg", library / "c.jpg");
    ASSERT_TRUE(settle([&] { return row_count_is("main.album_images", 2); }));
    EXPECT_TRUE(w->pending_albums.empty());
}

// What a removal leaves behind and how a photo that comes back or cannot be loaded is examined again.
TEST_F(LibraryWorker, RemovalNotesAndPhotosThatComeBack) {
    create();
    photo("a.jpg", 1);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 1); }));
    std::string const id = sql("SELECT imageid FROM main.images");
    std::string const date = sql("SELECT file_date FROM main.image_files");
    {
        dba::unique_transaction t(worker()->db);
        t.read_handle().exec(
            "INSERT INTO main.persons (first_name, thumb_auto, dirty_sem) VALUES ('P', 0, 5)");
        t.read_handle().exec("INSERT INTO main.faces (imageid, personid, dirty_sem, serial_number) VALUES (" +
                             id + ", (SELECT max(personid) FROM main.persons), 3, 0)");
        t.read_handle().exec(
            "INSERT INTO main.image_fragments (imageid, frag_num, frag_size, frag_hash, enc_hash) "
            "VALUES (" +
            id + ", 0, 1, 'h', 'e'), (" + id + ", 1, 1, 'h2', 'e2')");
        t.commit();
    }
    fs::rename(library / "a.jpg", dir.path() / "kept.jpg");
    ASSERT_TRUE(settle([&] { return sql("SELECT present FROM main.images") == "0"; }));
    // The restore note on fragment 0 only: the last path and its date in the compact form.
    EXPECT_EQ(sql_rows("SELECT frag_num, restore_files FROM main.image_fragments ORDER BY frag_num"),
              (std::vector<std::string>{"0|[{\"date\":\"" + date + "\",\"path\":\"a.jpg\"}]", "1|"}));

    // Back under another name: present again; its face and person are one step dirtier.
    fs::rename(dir.path() / "kept.jpg", library / "b.jpg");
    ASSERT_TRUE(settle([&] { return sql("SELECT present FROM main.images") == "1"; }));
    EXPECT_EQ(sql("SELECT f.dirty_sem, p.dirty_sem FROM main.faces f JOIN main.persons p USING (personid)"),
              "4|6");

    // Pixels that could not be loaded: the files are examined again; this one is still a photo.
    std::size_t const events_before = events().size();
    Library::imageLoadFailed(Data::Lib::ImageId(std::stoll(id)));
    ASSERT_TRUE(settle([&] { return sql("SELECT present FROM main.images") == "1"; }));
    EXPECT_EQ(sql("SELECT file_path, imageid FROM main.image_files"), "b.jpg|" + id);
    ASSERT_TRUE(settle([&] { return events().size() == events_before + 1; }));

    // A row without a date is fingerprinted once at the next opening, and gets the file's date.
    Library::closeLibrary();
    std::string const db_file = (library / "Vellumo Data" / "library.db").string();
    ASSERT_EQ(cli_when_free(db_file, "UPDATE main.image_files SET file_date = NULL; SELECT changes()"), "1");
    std::uint64_t const before = Library::detail::fingerprints_taken();
    Library::openLibrary(library, detection).reset();
    ASSERT_TRUE(settle([&] { return sql("SELECT file_date IS NOT NULL FROM main.image_files") == "1"; }));
    EXPECT_EQ(Library::detail::fingerprints_taken(), before + 1);
    EXPECT_EQ(sql("SELECT count(*) FROM main.images"), "1");
}

// A photo edited in place: the new photo takes over the old one's hidden flag, caption and albums, and a
// caption requested for the path does not replace the inherited one.
TEST_F(LibraryWorker, EditedPhotoInheritsFromTheOldOne) {
    create();
    photo("a.jpg", 1);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 1); }));
    std::string const old_id = sql("SELECT imageid FROM main.images");
    {
        dba::unique_transaction t(worker()->db);
        t.read_handle().exec("UPDATE main.images SET hidden = 1, caption = 'old'");
        t.read_handle().exec(
            "INSERT INTO main.albums (album_type, album_name, thumb_auto, serial_number) VALUES "
            "('fixed', 'F', 0, 0)");
        t.read_handle().exec(
            "INSERT INTO main.album_images (albumid, imageid) VALUES ((SELECT max(albumid) FROM "
            "main.albums), " +
            old_id + ")");
        t.commit();
    }
    Library::setImageCaption("a.jpg", "requested");
    photo("a.jpg", 2);
    ASSERT_TRUE(
        settle([&] { return row_count_is("main.images", 2) && row_count_is("main.album_images", 2); }));
    EXPECT_EQ(sql("SELECT parentid, hidden, caption, present FROM main.images WHERE imageid <> " + old_id),
              old_id + "|1|old|1");
    EXPECT_EQ(sql("SELECT present FROM main.images WHERE imageid = " + old_id), "0");
}

// Rows that the folder's LIKE pattern selects outside the folder stay where they are.
TEST_F(LibraryWorker, FolderRenameLeavesLookalikeRowsAlone) {
    create();
    photo("x_y/a.jpg", 1);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 1); }));
    std::string const id = sql("SELECT imageid FROM main.images");
    {
        dba::unique_transaction t(worker()->db);
        t.read_handle().exec("INSERT INTO main.image_files (file_path, imageid) VALUES ('xzy/b.jpg', " + id +
                             "), ('X_Y/c.jpg', " + id + ")");
        t.commit();
    }
    fs::rename(library / "x_y", library / "moved");
    ASSERT_TRUE(settle([&] {
        return sql("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM main.image_files ORDER "
                   "BY "
                   "file_path)") == "X_Y/c.jpg moved/a.jpg xzy/b.jpg";
    }));
    EXPECT_EQ(log.sink->lines_with("found in db does not have required base").size(), 2u);
}

// A write batch whose COMMIT fails (the file system refuses the sync) is found again: the worker logs it,
// compares the folder with the rows once more and records the photos when the file system works again.
TEST_F(LibraryWorker, LostWriteBatchIsRecordedAgain) {
    struct lost_batch_tag {};
    auto const fs_in_memory = boost::make_shared<db_test::memory_fs>();
    auto const store = fs_in_memory->store("library.db");
    dba::db_sqlite db;
    db.open("library.db", fs_in_memory, typeid(dba::db_sqlite::transaction_mutex<lost_batch_tag>));
    Data::Lib::register_tables(db, true);
    {
        dba::unique_transaction t(db);
        Data::Lib::create_schema(db);
        t.commit();
    }
    auto const w = Library::detail::construct(library, db, detection);
    w->start();
    boost::shared_ptr<void> const stop = w->stop_handle();
    ASSERT_TRUE(w->wait_idle_pass(0, std::chrono::seconds(20)));

    store->fail_sync = true;
    photo("a.jpg", 1);
    photo("b.jpg", 2);
    for (int i = 0; i < 400 && log.sink->lines_with("write batch lost").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(log.sink->lines_with("write batch lost: SQLITE_IOERR_FSYNC").empty());
    store->fail_sync = false;

    bool recorded = false;
    for (int pass = 0; pass < 100 && !recorded; ++pass) {
        std::uint64_t const seen = w->idle_passes();
        recorded = one(db, "SELECT count(*) FROM main.image_files") == "2";
        if (!recorded) w->wait_idle_pass(seen, std::chrono::seconds(20));
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(one(db,
                  "SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM main.image_files ORDER BY "
                  "file_path)"),
              "a.jpg b.jpg");
}

// Entry points called from another thread while the library opens and closes: each call either reaches
// a worker that stays alive for the call or fails its assertion (the sanitizers watch the rest).
TEST_F(LibraryWorker, EntryPointsDuringOpenAndClose) {
    create();
    std::atomic<bool> done{false};
    std::atomic<int> reached{0}, refused{0};
    std::thread caller([&] {
        while (!done) {
            try {
                // Each refusal logs an ERROR line: a few are enough, then calls wait for a running library.
                bool const running = !Library::currentLibraryPath().empty();
                if (!running && refused > 20) continue;
                Library::setImageCaption("x.jpg", "c");
                Library::putImageInAlbum("x.jpg", Data::Lib::AlbumId(1));
                ++reached;
            } catch (applog::assertion_failure const&) {
                ++refused;
            }
        }
    });
    for (int round = 0; round < 3; ++round) {
        // Not an ASSERT: the caller thread must be joined whatever happens.
        EXPECT_TRUE(worker()->wait_idle_pass(0, std::chrono::seconds(20)));
        Library::closeLibrary();
        Library::openLibrary(library, detection).reset();
    }
    done = true;
    caller.join();
    EXPECT_GT(reached.load(), 0);
}

// A burst of changes after the first drain: the progress counters, the batch commits and the pause.
TEST_F(LibraryWorker, BurstOfChangesPublishesProgress) {
    create();
    ASSERT_TRUE(worker()->wait_idle_pass(0, std::chrono::seconds(20)));
    fs::path const staging = dir.path() / "burst";
    fs::create_directories(staging);
    std::string const one_photo = photo("../one.jpg", 1);
    for (int i = 0; i < 120; ++i)
        fs::copy_file(one_photo, staging / ("p" + std::to_string(i) + ".jpg"));
    // The changes waiting at each commit, as a commit listener of the connection sees them. The
    // listener runs on the worker's thread inside the batch's commit, once per transaction the batch
    // kept; it lets go once the worker has gone.
    struct commits_seen {
        std::mutex mutex;
        std::vector<std::size_t> waiting;
    };
    auto const commits = std::make_shared<commits_seen>();
    // Only the worker's own commits count: the idle ANALYZE commits on an event thread.
    boost::thread::id const worker_thread = worker()->thread->get_id();
    worker()->db.add_commit_listener(
        [commits, worker_thread, weak = boost::weak_ptr<Library::detail>(worker())](
            dba::db_sqlite const&, std::set<std::string> const&) {
            auto const w = weak.lock();
            if (!w) return false;
            if (boost::this_thread::get_id() != worker_thread) return true;
            std::lock_guard<std::mutex> g(commits->mutex);
            if (commits->waiting.empty() || commits->waiting.back() != w->changes.size())
                commits->waiting.push_back(w->changes.size());
            return true;
        });
    log.sink->clear();
    fs::rename(staging, library / "burst");
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 120); }));

    auto counter_values = [&](std::string const& name) {
        std::vector<long long> out;
        std::string const key = "SetCounter: " + name + "(";
        for (auto const& line : log.sink->lines_with(key)) {
            auto const at = line.find(key) + key.size();
            out.push_back(std::stoll(line.substr(at, line.find(')', at) - at)));
        }
        return out;
    };
    auto const monitor = counter_values("LibraryMonitor");
    ASSERT_FALSE(monitor.empty());
    EXPECT_EQ(monitor.front(), 1);
    EXPECT_EQ(monitor.back(), 0);
    // The monitor may hand the burst over while it still walks the folder: the maximum can rise in steps.
    auto const total = counter_values("FilesTotal");
    ASSERT_GE(total.size(), 2u) << testing::PrintToString(total);
    long long const burst = *std::max_element(total.begin(), total.end());
    EXPECT_GE(burst, 100);
    EXPECT_EQ(total.back(), 0);
    // "FilesInQueue" falls from the maximum through every multiple of 10 to 10, then 0.
    auto const in_queue = counter_values("FilesInQueue");
    auto const top = std::find(in_queue.begin(), in_queue.end(), burst);
    ASSERT_NE(top, in_queue.end()) << testing::PrintToString(in_queue);
    std::vector<long long> expected{burst};
    for (long long n = burst / 10 * 10; n >= 10; n -= 10)
        if (n != burst) expected.push_back(n);
    expected.push_back(0);
    EXPECT_EQ(std::vector<long long>(top, in_queue.end()), expected);
    EXPECT_FALSE(log.sink->lines_with("pausing face detection").empty());
    EXPECT_TRUE(settle([&] { return !log.sink->lines_with("resuming face detection").empty(); }));
    // The batch commits at 100 and at 50 waiting and when the queue runs empty; any commit before the
    // burst's maximum came while the monitor was still handing the burst over.
    std::lock_guard<std::mutex> g(commits->mutex);
    auto const& waiting = commits->waiting;
    ASSERT_GE(waiting.size(), 3u) << testing::PrintToString(waiting);
    EXPECT_EQ(std::vector<std::size_t>(waiting.end() - 3, waiting.end()),
              (std::vector<std::size_t>{100, 50, 0}))
        << testing::PrintToString(waiting);
    EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](std::size_t n) { return n > 0 && n < 100; }),
              1)
        << testing::PrintToString(waiting);
}

TEST_F(LibraryWorker, ClosedLibraryCatchesUpAtTheNextOpening) {
    create();
    photo("keep.jpg", 1);
    photo("gone.jpg", 2);
    photo("dir/moved.jpg", 3);
    ASSERT_TRUE(settle([&] { return row_count_is("main.image_files", 3); }));
    Library::closeLibrary();

    fs::remove(library / "gone.jpg");
    fs::rename(library / "dir" / "moved.jpg", library / "renamed.jpg");
    fs::remove_all(library / "dir");
    photo("new.jpg", 4);
    Library::openLibrary(library, detection).reset();
    ASSERT_TRUE(settle([&] {
        return sql("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM main.image_files ORDER "
                   "BY "
                   "file_path)") == "keep.jpg new.jpg renamed.jpg";
    }));
    EXPECT_EQ(sql("SELECT count(*) FROM main.images WHERE present = 0"), "1");
    // During the catch-up "LibraryMonitor" stays 2 and detection waits.
    EXPECT_TRUE(log.sink->lines_with("SetCounter: LibraryMonitor(1)").empty());
    EXPECT_TRUE(settle([&] { return !log.sink->lines_with("resuming face detection").empty(); }));

    // The files, read by the CLI once the library is closed.
    Library::closeLibrary();
    std::string const db_file = (library / "Vellumo Data" / "library.db").string();
    EXPECT_EQ(cli_when_free(db_file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(cli_when_free(db_file,
                            "SELECT file_hash FROM main.images JOIN main.image_files USING (imageid) "
                            "WHERE file_path = 'new.jpg'"),
              tool({"tiger", (library / "new.jpg").string()}));
}

TEST_F(LibraryWorker, Lifecycle) {
    // Before any opening every per-photo entry point fails its assertion.
    std::vector<std::pair<std::string, std::function<void()>>> const entry_points{
        {"putImageInAlbum", [] { Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(1)); }},
        {"setImageCaption", [] { Library::setImageCaption("a.jpg", "c"); }},
        {"processImageNow", [] { Library::processImageNow(Data::Lib::ImageId(1)); }},
        {"imageLoadFailed", [] { Library::imageLoadFailed(Data::Lib::ImageId(1)); }},
        {"backupConfigChanged", [] { Library::backupConfigChanged(); }},
        {"getBackupServerConnection", [] { Library::getBackupServerConnection(); }},
    };
    for (auto const& [name, call] : entry_points) {
        try {
            call();
            ADD_FAILURE() << name << " did not fail";
        } catch (applog::assertion_failure const& e) {
            EXPECT_NE(std::string(e.what()).find("ptr"), std::string::npos) << name << ": " << e.what();
        }
    }
    EXPECT_EQ(Library::currentLibraryPath(), fs::path());

    // Nothing configured, an empty value, a value that is not text: nothing opens.
    for (json::value const& stored : {json::value(), json::value(std::string()), json::value(7LL)}) {
        {
            auto const user = Data::UserDB::get();
            dba::unique_transaction t(*user);
            Data::User::Config(*user).setValue("library_basepath", stored);
            t.commit();
        }
        EXPECT_FALSE(Library::openConfiguredLibrary(detection));
    }

    create();
    EXPECT_EQ(Library::currentLibraryPath(), library);
    EXPECT_THROW(Library::getBackupServerConnection(), std::runtime_error);
    fs::path const other = dir.path() / "other";
    fs::create_directories(other);
    try {
        Library::createLibrary(other, detection);
        ADD_FAILURE() << "second library opened";
    } catch (std::logic_error const& e) {
        EXPECT_EQ(std::string(e.what()), "library is already open");
    }
    EXPECT_FALSE(log.sink->lines_with("while library").empty());
    EXPECT_FALSE(Library::openConfiguredLibrary(detection));
    {
        auto const user = Data::UserDB::get();
        dba::shared_transaction t(*user);
        EXPECT_EQ(Data::User::Config(*user).getValue("library_basepath", json::value()).to_string().str(),
                  library.string());
    }

    // The library folder itself goes: the worker ends, and another library opens afterwards.
    auto const w = worker();
    fs::path const moved_away = dir.path() / "away";
    fs::rename(library, moved_away);
    w->wait_idle_pass(w->idle_passes() + 1000, std::chrono::seconds(20));
    EXPECT_FALSE(log.sink->lines_with("library base directory removed").empty());
    EXPECT_EQ(Library::currentLibraryPath(), fs::path());
    Library::createLibrary(other, detection).reset();
    EXPECT_EQ(Library::currentLibraryPath(), other);
}

} // namespace

} // namespace library_test_cases
