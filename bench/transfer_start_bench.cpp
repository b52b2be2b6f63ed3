// The transfer start and the transfer list of the interface, in process on a local session.
//
// "transferStart" of 5,000 photos in five peer albums, with 10,000 faces and 1,000 persons, from replies
// of a peer scripted behind the monitor's link seam (each iteration with new file hashes and external
// ids, so that every photo and person is new), against inserting the same rows (images, persons with
// their external ids, faces, albums, album memberships, transfer rows) with prepared statements through
// the SQLite C API into tables of the same columns, in one transaction. Items are photos.
//
// "transferGet" over 50,000 transfer rows (10,000 photos in five transfers), against the same SELECT
// through the C API on the same rows. Items are rows.

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/PeerMonitor.hpp"
#include "applog/sink.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "session_call.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Photo p goes to album p % 5, so the five albums get 1,000 photos each. With two faces per photo
// there are 10,000 faces, and spread over 1,000 persons that is ten faces for each person.
constexpr int start_photos = 5000;
constexpr int start_faces_per_photo = 2;
constexpr int start_persons = 1000;
constexpr int start_albums = 5;
constexpr int list_photos = 10000;
constexpr int list_transfers = 5;

// Pads to 32 characters with leading 'A's: iteration 3, photo 4999 gives "3x4999" after 26 'A's.
// The "x" keeps pairs apart that would otherwise join to the same digits, such as (1, 11) and (11,
// 1). The joined text must not exceed 32 characters, or the unsigned subtraction wraps and the
// string constructor throws.
std::string hash_of(int iteration, int photo) {
    std::string h = std::to_string(iteration) + "x" + std::to_string(photo);
    return std::string(32 - h.size(), 'A') + h;
}

// Runs a whole batch of statements separated by semicolons and stops at the first that fails.
void exec(sqlite3* db, std::string const& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's buffer, because the
        // exception needs it afterwards. The fixed text covers a failure that leaves no message.
        std::string const text = error ? error : "sqlite3_exec failed";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// Settings, user database and library are reached through static calls, so one instance at a time
// is meant to be alive. The directory is declared first and is therefore destroyed last, after the
// destructor body has closed both databases.
struct engine_library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;

    engine_library() {
        // UserDB::create takes no path, so the directory settings have to be in place before it is
        // called.
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path / "thumbs");
        Data::UserDB::create();
        std::filesystem::create_directories(dir.path / "lib");
        lib = Data::LibDB::create(dir.path / "lib");
        // The handle is stored as JSON text, quotes included, and together with engine E1 it is
        // what the starts name as "LibraryId": ["E1", "h1"]. Temp tables belong to a single SQLite
        // connection, so these rows have to be written through the user database's own handle and
        // not through a second connection to the file.
        user_sql("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'acc1', 0);"
                 "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1);"
                 "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES ('E1', '\"h1\"', '{}');");
        // The cast is unchecked and relies on create returning a LocalUI. The benchmarks need that
        // type to call dispatch_call and transferGet directly.
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }
    // The link source goes first, which drops the lambda and its share of the replies. The session
    // and the library pointer are released before the databases are closed. In open_reference the
    // pointers are already empty and LibDB::close has already run, so close has to tolerate a
    // second call.
    ~engine_library() {
        Logic::PeerMonitor::set_peer_link_source({});
        session.reset();
        lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
    }
    static void user_sql(std::string const& sql) {
        dba::db_sqlite const db(*Data::UserDB::get());
        dba::unique_transaction t(db);
        t.read_handle().exec(sql);
        t.commit();
    }
    // Writes rows straight into the library, without passing through the session. The batch runs
    // in one transaction, so 60,000 list rows cost a single commit.
    void library_sql(std::string const& sql) {
        dba::db_sqlite const db(*lib);
        dba::unique_transaction t(db);
        t.read_handle().exec(sql);
        t.commit();
    }
};

// The reference's database: with argument 1 a copy of a library file as the engine makes it (its
// indexes and the triggers that guard its references, which every insert of the engine pays too), with
// 0 tables of the same columns and nothing else. The file is closed by the engine before it is copied.
sqlite3* open_reference(db_bench::bench_dir const& dir, bool engine_schema, char const* plain_tables) {
    std::filesystem::path const file = dir.path / "ref.db";
    if (engine_schema) {
        // A complete engine is built just to obtain an empty library file with its schema. It
        // lives until the end of this block, so its databases are closed again before the
        // reference connection opens.
        engine_library made;
        // The owners are released before close, and close comes before the copy. copy_file takes
        // this one file, so content still sitting in a journal or write-ahead log beside it would
        // be missing from the copy.
        made.session.reset();
        made.lib.reset();
        Data::LibDB::close();
        std::filesystem::copy_file(made.dir.path / "lib" / Identity::library_data_folder /
                                       Identity::library_db_file,
                                   file);
    }
    sqlite3* db = nullptr;
    // Opens the copied library, or creates an empty file when there was no copy. Settings such as
    // foreign_keys and synchronous mostly belong to a connection and not to the file, so this one
    // runs with SQLite's defaults for them. The caller owns the handle and closes it.
    if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    if (!engine_schema) exec(db, plain_tables);
    return db;
}

// The peer's "multiQuery" and "people" replies of one iteration.
struct start_replies {
    // An array of two arrays, the photos first and the faces second.
    json::value multi;
    json::value people;
};

// Image, face and person ids start at 0 and repeat in every iteration; what makes the records new
// is the iteration number inside the file hashes and external ids. The text is built and decoded
// here so that callers can keep that work outside their timing.
start_replies make_replies(int iteration) {
    std::string photos = "[", faces = "[", people = "[";
    for (int p = 0; p < start_photos; ++p) {
        int const album = p % start_albums;
        if (p) photos += ",";
        photos += R"({"ImageId":)" + std::to_string(p) + R"(,"FileHash":")" + hash_of(iteration, p) +
                  R"(","FileSize":100000,"Width":640,"Height":480,"RawWidth":640,"RawHeight":480,)"
                  R"("ImageDate":"20130131T100001","DatePrecision":6,"OriginalImageDate":null,"SN":1,)"
                  R"("Caption":"caption","AlbumId":)" +
                  std::to_string(album) + R"(,"AlbumPath":["Trip","Day )" + std::to_string(album) + R"("]})";
        for (int f = 0; f < start_faces_per_photo; ++f) {
            // Numbers the faces through all photos: the second face of photo 600 is 600 * 2 + 1 =
            // 1201 and belongs to person 1201 % 1000 = 201. The raw reference uses the same
            // formula, so both sides link the same persons.
            int const face = p * start_faces_per_photo + f;
            if (face) faces += ",";
            faces += R"({"ImageId":)" + std::to_string(p) + R"(,"FaceId":)" + std::to_string(face) +
                     R"(,"PersonId":)" + std::to_string(face % start_persons) +
                     R"(,"ImageTopLeft":[100,100],"ImageTopRight":[160,102],"ImageBottomLeft":[98,160],)"
                     R"("ImageBottomRight":[158,162]})";
        }
    }
    for (int q = 0; q < start_persons; ++q) {
        if (q) people += ",";
        // Person 17 of iteration 3 gets the external id "ext:3:17".
        people += R"({"PersonId":)" + std::to_string(q) + R"(,"FirstName":"First","LastName":"Last",)"
                  R"("ExternalIds":["ext:)" +
                  std::to_string(iteration) + ":" + std::to_string(q) + R"("]})";
    }
    photos += "]";
    faces += "]";
    people += "]";
    return {json::decode_json(json::string("[" + photos + "," + faces + "]")),
            json::decode_json(json::string(people))};
}

// The peer that every start asks: it answers with what `replies` holds when asked.
void answer_with(std::shared_ptr<start_replies> const& replies) {
    // The lambda shares ownership of the replies and reads them when it is called, so a benchmark
    // can assign new content to *replies between iterations without installing the source again.
    Logic::PeerMonitor::set_peer_link_source([replies](std::string const&, bool) {
        Logic::PeerMonitor::peer_link link;
        // The asynchronous call drops its callback, so a start that waited for an answer this way
        // would never get one.
        link.call = [](std::string const&, json::object const&, boost::function<void(json::object const&)>) {};
        link.call_sync = [replies](std::string const& method, json::object const&) {
            // Whatever is not "multiQuery" gets the people reply. The value is returned as a copy,
            // which is made during the timed start.
            return method == "multiQuery" ? replies->multi : replies->people;
        };
        return link;
    });
}

void BM_transfer_start_handler(benchmark::State& state) {
    // One library serves all iterations and keeps their rows, so the second start finds 5,000
    // photos in the tables and the third 10,000. The raw reference grows in the same way.
    engine_library library;
    auto replies = std::make_shared<start_replies>();
    answer_with(replies);
    // The statuses split each start into its phases: the peer's photo and face replies read (130 to 131),
    // the people reply read and the transaction opened (131 to 132), the records written: persons,
    // images, faces, albums and transfer rows (132 to 133), and the commit (133 to 134).
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> marks;
    // Takes nothing but a time stamp, to add little to the start it measures. It holds marks by
    // reference, so marks must outlive the call.
    auto const statuses = [&marks](json::value const&) {
        marks.push_back(clock::now());
        return true;
    };
    double phase_seconds[4] = {0, 0, 0, 0};
    int iteration = 0;
    for (auto _ : state) {
        // Building and decoding replies for 5,000 photos would otherwise be counted as part of the
        // start.
        state.PauseTiming();
        *replies = make_replies(++iteration);
        std::string const args = R"({"LibraryId": ["E1", "h1"], "PeerBranchIds": ["top"], "Name": "From peer )" +
                                 std::to_string(iteration) + "\"}";
        json::object const decoded = json::decode_json(json::string(args)).get<json::object>();
        // The marks must come from the current start alone, since they are read by position below.
        marks.clear();
        state.ResumeTiming();
        // Turning the result into a value is inside the timed part too.
        benchmark::DoNotOptimize(
            library.session->dispatch_call(json::string("transferStart"), decoded, statuses).to_value());
        state.PauseTiming();
        // The loop below reads marks[0] to marks[4], so a start that failed or reported
        // differently must not reach it. SkipWithError does not leave a range-based loop by
        // itself, hence the break.
        if (marks.size() != 5) {
            state.SkipWithError("a start without its five statuses");
            break;
        }
        for (int i = 0; i < 4; ++i)
            phase_seconds[i] += std::chrono::duration<double>(marks[i + 1] - marks[i]).count();
        state.ResumeTiming();
    }
    // The order must follow the gaps between the marks: entry i names the time from marks[i] to
    // marks[i + 1].
    char const* const names[4] = {"photos_faces_ms", "people_ms", "records_ms", "commit_ms"};
    // Gives the mean per start: 1.5 seconds summed over three starts is reported as 500 ms. The
    // lower bound of 1 avoids a division by zero when no start ran.
    for (int i = 0; i < 4; ++i)
        state.counters[names[i]] = benchmark::Counter(1000.0 * phase_seconds[i] / std::max<double>(1, iteration));
    state.SetItemsProcessed(state.iterations() * start_photos);
}

// The start's own INFO lines, timed as they are logged (a sink is called by the logging thread).
class phase_sink : public applog::filter_sink {
  public:
    using clock = std::chrono::steady_clock;
    phase_sink() : applog::filter_sink(applog::log_level::info) {}
    void write(std::string const& text, bool partial, bool) override {
        // Unfinished text is passed over, so phrases are looked for in complete lines.
        if (partial) return;
        for (char const* phrase : phrases)
            if (text.find(phrase) != std::string::npos) {
                // Guards seen against lines logged by several threads. The benchmark clears and
                // reads seen without this lock, so it must do so while no start is running.
                std::lock_guard<std::mutex> lock(mutex_);
                seen.emplace_back(phrase, clock::now());
            }
    }
    // These must match wording in the engine's own log lines; a reworded line would leave seen
    // short and the phases benchmark would report an error.
    static constexpr char const* phrases[] = {"person records to create", "creating image records",
                                              "create and populate albums", "create transfer records"};
    // Entries stand in the order the lines were logged, not in the order of phrases.
    std::vector<std::pair<std::string, clock::time_point>> seen;

  private:
    std::mutex mutex_;
};

// One start split into all its phases, from its statuses and its INFO lines. The INFO sink makes the
// start log a line for each face too, so this start is slower than the measured ones: its figures
// tell only where the time goes.
void BM_transfer_start_phases(benchmark::State& state) {
    engine_library library;
    auto replies = std::make_shared<start_replies>();
    answer_with(replies);
    using clock = phase_sink::clock;
    std::vector<clock::time_point> marks;
    auto const statuses = [&marks](json::value const&) {
        marks.push_back(clock::now());
        return true;
    };
    auto const sink = std::make_shared<phase_sink>();
    // Registered after the library is built, so that lines logged during setup are not recorded.
    applog::register_sink(sink);
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        *replies = make_replies(++iteration);
        json::object const args =
            json::decode_json(json::string(R"({"LibraryId": ["E1", "h1"], "PeerBranchIds": ["top"], "Name": "P)" +
                                           std::to_string(iteration) + "\"}"))
                .get<json::object>();
        marks.clear();
        sink->seen.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            library.session->dispatch_call(json::string("transferStart"), args, statuses).to_value());
    }
    // Removed before the check, so the early return does not leave the sink registered for later
    // benchmarks.
    applog::remove_sink(sink);
    // Guards the fixed indexes below. It checks the counts alone; the phases also depend on the
    // four lines being logged in the expected order.
    if (marks.size() != 5 || sink->seen.size() != 4) {
        state.SkipWithError("a start without its statuses or its INFO lines");
        return;
    }
    auto const ms = [](clock::time_point a, clock::time_point b) {
        return benchmark::Counter(std::chrono::duration<double, std::milli>(b - a).count());
    };
    // Counters are kept in a map sorted by name, so the leading digits list the phases in the
    // order they run. Phases 3 to 7 together cover marks[2] to marks[3], the span that the handler
    // benchmark reports as records_ms.
    state.counters["1_replies_ms"] = ms(marks[0], marks[1]);
    state.counters["2_people_reply_ms"] = ms(marks[1], marks[2]);
    state.counters["3_target_ms"] = ms(marks[2], sink->seen[0].second);
    state.counters["4_persons_ms"] = ms(sink->seen[0].second, sink->seen[1].second);
    state.counters["5_images_faces_ms"] = ms(sink->seen[1].second, sink->seen[2].second);
    state.counters["6_albums_ms"] = ms(sink->seen[2].second, sink->seen[3].second);
    state.counters["7_transfer_rows_ms"] = ms(sink->seen[3].second, marks[3]);
    state.counters["8_commit_ms"] = ms(marks[3], marks[4]);
}

// Compiles the first statement of the text and ignores whatever follows it. The caller has to
// finalize the statement.
void prepare(sqlite3* db, sqlite3_stmt** s, char const* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// For statements that return no rows. The reset is what allows new values to be bound for the next
// run; it does not clear the old ones.
void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("step failed");
    sqlite3_reset(s);
}

void BM_transfer_start_raw_sql(benchmark::State& state) {
    db_bench::bench_dir dir;
    // Argument 1 runs on the engine's schema and ignores the tables given here; argument 0 creates
    // them in an empty file.
    sqlite3* db = open_reference(dir, state.range(0) == 1, "CREATE TABLE images(imageid INTEGER PRIMARY KEY, file_size INTEGER NOT NULL, file_hash TEXT NOT NULL"
             " UNIQUE, image_width INTEGER, image_height INTEGER, image_date TEXT, image_date_precision INTEGER,"
             " image_date_orig TEXT, caption TEXT, present INTEGER DEFAULT 0, processed INTEGER DEFAULT 0,"
             " manipulations TEXT, serial_number INTEGER, add_date TEXT);"
             "CREATE TABLE persons(personid INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT);"
             "CREATE TABLE external_persons(externalid TEXT PRIMARY KEY, personid INTEGER, local_flag INTEGER);"
             "CREATE TABLE faces(faceid INTEGER PRIMARY KEY, imageid INTEGER, personid INTEGER, bbox_x INTEGER,"
             " bbox_y INTEGER, bbox_w INTEGER, bbox_h INTEGER, bbox_rotate REAL);"
             "CREATE TABLE albums(albumid INTEGER PRIMARY KEY, album_parentid INTEGER, album_type TEXT,"
             " album_name TEXT);"
             "CREATE TABLE album_images(albumid INTEGER, imageid INTEGER, image_position INTEGER,"
             " PRIMARY KEY(albumid, imageid));"
             "CREATE TABLE transfers(transferid INTEGER, transfer_albumid INTEGER, transfer_imageid INTEGER,"
             " transfer_peerid TEXT, transfer_state INTEGER, PRIMARY KEY(transferid, transfer_albumid,"
             " transfer_imageid));");
    sqlite3_stmt *image, *person, *external, *face, *album, *member, *transfer;
    // Nine placeholders for eleven columns: image_date_orig is fixed to NULL and processed to 1,
    // so the caption is parameter 7, serial_number 8 and add_date 9.
    prepare(db, &image,
            "INSERT INTO images(file_size, file_hash, image_width, image_height, image_date, image_date_precision,"
            " image_date_orig, caption, processed, serial_number, add_date) VALUES (?,?,?,?,?,?,NULL,?,1,?,?)");
    prepare(db, &person, "INSERT INTO persons(first_name, last_name) VALUES (?,?)");
    prepare(db, &external, "INSERT INTO external_persons(externalid, personid, local_flag) VALUES (?,?,?)");
    prepare(db, &face,
            "INSERT INTO faces(imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) VALUES (?,?,?,?,?,?,?)");
    prepare(db, &album, "INSERT INTO albums(album_parentid, album_type, album_name) VALUES (?,'fixed',?)");
    prepare(db, &member, "INSERT INTO album_images(albumid, imageid, image_position) VALUES (?,?,?)");
    prepare(db, &transfer,
            "INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid, transfer_state)"
            " VALUES (?,?,?,'acc1',0)");
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        // Takes the write lock at once and puts the whole iteration into one transaction. Without
        // it each insert would commit by itself, and commits would dominate the time.
        exec(db, "BEGIN IMMEDIATE");
        std::vector<sqlite3_int64> persons(start_persons);
        for (int q = 0; q < start_persons; ++q) {
            sqlite3_bind_text(person, 1, "First", -1, SQLITE_STATIC);
            sqlite3_bind_text(person, 2, "Last", -1, SQLITE_STATIC);
            step(person);
            // Must be read before the external ids are inserted, because those inserts change the
            // last rowid as well.
            persons[q] = sqlite3_last_insert_rowid(db);
            // Two external ids per person, 2,000 rows in all: "ext:" with no local flag and "vl:"
            // with the flag set to 1.
            for (int k = 0; k < 2; ++k) {
                std::string const id = (k ? "vl:" : "ext:") + std::to_string(iteration) + ":" + std::to_string(q);
                // SQLite is told to copy the text, because the binding outlasts the string, which
                // ends with this pass of the loop. The literals bound elsewhere live on and need
                // no copy.
                sqlite3_bind_text(external, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(external, 2, persons[q]);
                if (k)
                    sqlite3_bind_int(external, 3, 1);
                else
                    sqlite3_bind_null(external, 3);
                step(external);
            }
        }
        std::string const top = "From peer " + std::to_string(iteration);
        // Builds seven albums per iteration: the top one without a parent, "Trip" below it, and
        // "Day 0" to "Day 4" below "Trip". Each parent's rowid is read before the next insert,
        // since the children need it.
        sqlite3_bind_null(album, 1);
        sqlite3_bind_text(album, 2, top.c_str(), -1, SQLITE_TRANSIENT);
        step(album);
        sqlite3_int64 const top_id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(album, 1, top_id);
        sqlite3_bind_text(album, 2, "Trip", -1, SQLITE_STATIC);
        step(album);
        sqlite3_int64 const trip = sqlite3_last_insert_rowid(db);
        std::vector<sqlite3_int64> days(start_albums);
        for (int a = 0; a < start_albums; ++a) {
            std::string const name = "Day " + std::to_string(a);
            sqlite3_bind_int64(album, 1, trip);
            sqlite3_bind_text(album, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            step(album);
            days[a] = sqlite3_last_insert_rowid(db);
        }
        for (int p = 0; p < start_photos; ++p) {
            std::string const hash = hash_of(iteration, p);
            sqlite3_bind_int(image, 1, 100000);
            sqlite3_bind_text(image, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(image, 3, 640);
            sqlite3_bind_int(image, 4, 480);
            sqlite3_bind_text(image, 5, "20130131T100001", -1, SQLITE_STATIC);
            sqlite3_bind_int(image, 6, 6);
            sqlite3_bind_text(image, 7, "caption", -1, SQLITE_STATIC);
            sqlite3_bind_int(image, 8, 1);
            sqlite3_bind_text(image, 9, "20261219T000000", -1, SQLITE_STATIC);
            step(image);
            // Saved now, because the face inserts below replace the last rowid while the album and
            // transfer rows still need the photo's.
            sqlite3_int64 const id = sqlite3_last_insert_rowid(db);
            for (int f = 0; f < start_faces_per_photo; ++f) {
                sqlite3_bind_int64(face, 1, id);
                sqlite3_bind_int64(face, 2, persons[(p * start_faces_per_photo + f) % start_persons]);
                // The box equivalent to the four corners in the peer's replies. Their mean is the
                // centre: (100 + 160 + 98 + 158) / 4 = 129 and (100 + 102 + 160 + 162) / 4 = 131.
                // The sides are about 60 long, and the top edge rises by 2 over 60, which is about
                // 1.9 degrees.
                sqlite3_bind_int(face, 3, 129);
                sqlite3_bind_int(face, 4, 131);
                sqlite3_bind_int(face, 5, 60);
                sqlite3_bind_int(face, 6, 60);
                sqlite3_bind_double(face, 7, 1.9);
                step(face);
            }
            sqlite3_int64 const day = days[p % start_albums];
            sqlite3_bind_int64(member, 1, day);
            sqlite3_bind_int64(member, 2, id);
            // Positions rise within an album but leave gaps: Day 2 holds 2, 7, 12 and so on.
            sqlite3_bind_int(member, 3, p);
            step(member);
            // The iteration serves as transfer id, so the keys of later iterations stay distinct.
            sqlite3_bind_int(transfer, 1, iteration);
            sqlite3_bind_int64(transfer, 2, day);
            sqlite3_bind_int64(transfer, 3, id);
            step(transfer);
        }
        exec(db, "COMMIT");
    }
    // Statements have to be finalized first: sqlite3_close refuses to close a connection that
    // still has some.
    for (sqlite3_stmt* s : {image, person, external, face, album, member, transfer})
        sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * start_photos);
}

// 10,000 photos, each in five transfers, one of them into an album.
std::string list_rows_sql() {
    // Builds two multi-row inserts as one text, images before the transfers that name them. The
    // text ends without a semicolon, so a caller that appends more SQL has to add one.
    std::string sql = "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                      " add_date, present) VALUES ";
    for (int i = 1; i <= list_photos; ++i)
        sql += (i > 1 ? ",(" : "(") + std::to_string(i) + ",1000,'" + hash_of(0, i) +
               "',100,100,'20200101T000000','20200101T000000',0)";
    sql += ";INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid, transfer_state)"
           " VALUES ";
    bool first = true;
    // Photo 7 in transfer 2 becomes (2, NULL, 7, 'acc1', 1): transfer 1 alone names album 1, and
    // the state cycles through 0, 1 and 2 with the photo number. SQLite accepts NULL in such a
    // composite primary key.
    for (int t = 1; t <= list_transfers; ++t)
        for (int i = 1; i <= list_photos; ++i) {
            sql += first ? "(" : ",(";
            first = false;
            sql += std::to_string(t) + "," + (t == 1 ? std::string("1") : std::string("NULL")) + "," +
                   std::to_string(i) + ",'acc1'," + std::to_string(i % 3) + ")";
        }
    return sql;
}

void BM_transfer_get_handler(benchmark::State& state) {
    engine_library library;
    // Album 1 is inserted first because the rows of transfer 1 refer to it.
    library.library_sql("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                        " (1, NULL, 'fixed', 'A');" +
                        list_rows_sql());
    std::size_t rows = 0;
    for (auto _ : state) {
        // The reply is created and destroyed inside the loop, so releasing its 50,000 rows is
        // timed too.
        json::value const reply = bench_session::call(*library.session, "transferGet", "{}");
        rows = reply.get<json::array>().size();
    }
    // Keeps a figure from being reported for a list that came back empty or incomplete.
    if (rows != static_cast<std::size_t>(list_photos * list_transfers)) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * list_photos * list_transfers);
}

// The same handler called as a member, without the call boundary that hands its reply back through a
// stream: what the boundary costs is the difference.
void BM_transfer_get_member(benchmark::State& state) {
    engine_library library;
    library.library_sql("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                        " (1, NULL, 'fixed', 'A');" +
                        list_rows_sql());
    std::size_t rows = 0;
    for (auto _ : state) {
        // The arguments are an empty object here as well, so the two benchmarks ask for the same
        // list.
        json::value const reply = library.session->transferGet({});
        rows = reply.get<json::array>().size();
    }
    if (rows != static_cast<std::size_t>(list_photos * list_transfers)) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * list_photos * list_transfers);
}

void BM_transfer_get_raw_sql(benchmark::State& state) {
    db_bench::bench_dir dir;
    // serial_number needs its default here because list_rows_sql does not set that column, while
    // the query below reads it.
    sqlite3* db = open_reference(dir, state.range(0) == 1, "CREATE TABLE images(imageid INTEGER PRIMARY KEY, file_size INTEGER NOT NULL, file_hash TEXT NOT NULL"
             " UNIQUE, image_width INTEGER, image_height INTEGER, image_date TEXT, add_date TEXT, present INTEGER,"
             " serial_number INTEGER NOT NULL DEFAULT 0);"
             "CREATE TABLE transfers(transferid INTEGER, transfer_albumid INTEGER, transfer_imageid INTEGER,"
             " transfer_peerid TEXT, transfer_state INTEGER, PRIMARY KEY(transferid, transfer_albumid,"
             " transfer_imageid));");
    // The engine's transfer rows name their album, which its tables check.
    exec(db, std::string("BEGIN;") +
                 (state.range(0) == 1 ? "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                                        " (1, NULL, 'fixed', 'A');"
                                      : "") +
                 list_rows_sql() + ";COMMIT;");
    sqlite3_stmt* s = nullptr;
    // Prepared once outside the loop, so the timing covers running the query and reading its rows,
    // not compiling it.
    prepare(db, &s,
            "SELECT transferid, transfer_albumid, transfer_imageid, transfer_peerid, transfer_state, file_size,"
            " serial_number FROM transfers JOIN images ON imageid = transfer_imageid WHERE transfer_peerid IS NOT"
            " NULL ORDER BY transferid, transfer_albumid, transfer_imageid");
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        long long sum = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            // Columns are read and summed, and the sum is handed to DoNotOptimize, so the compiler
            // cannot drop the reads.
            sum += sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 2) + sqlite3_column_int64(s, 4) +
                   sqlite3_column_int64(s, 5) + sqlite3_column_int64(s, 6);
            // Reading a NULL as an integer would give 0 and leave the sum unchanged; the type is
            // tested because a reader that has to tell a missing album from a number pays for that
            // test.
            if (sqlite3_column_type(s, 1) != SQLITE_NULL) sum += sqlite3_column_int64(s, 1);
            benchmark::DoNotOptimize(sqlite3_column_text(s, 3));
            ++rows;
        }
        // Rewinds the query, so the next iteration starts again at the first row.
        sqlite3_reset(s);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (rows != static_cast<std::size_t>(list_photos * list_transfers)) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * list_photos * list_transfers);
}

} // namespace

// The fixed count keeps the library from searching for one by running the function repeatedly,
// which would build a new engine each time and let its tables grow by a varying number of photos.
BENCHMARK(BM_transfer_start_handler)->Unit(benchmark::kMillisecond)->Iterations(3);
// The arguments become the suffixes "/1" and "/0" that the comparison rows below use to name the
// engine's schema and the bare tables.
BENCHMARK(BM_transfer_start_raw_sql)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
// One start is enough, as marks and seen are cleared in each iteration and the counters describe
// the last one.
BENCHMARK(BM_transfer_start_phases)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_transfer_get_handler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_transfer_get_member)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_transfer_get_raw_sql)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The goals compare with the same rows written into (and read from) the engine's own tables; the rows
// against bare tables show what the library's indexes and reference triggers cost on top.
VL_BENCH_ROW("transferStart, 5,000 photos, 10,000 faces", "BM_transfer_start_handler",
             "BM_transfer_start_raw_sql/1", "time", "within 3");
VL_BENCH_ROW("transferStart, against bare tables", "BM_transfer_start_handler", "BM_transfer_start_raw_sql/0",
             "time", "");
VL_BENCH_ROW("transferGet, 50,000 rows", "BM_transfer_get_handler", "BM_transfer_get_raw_sql/1", "time",
             "within 2");
VL_BENCH_ROW("transferGet, the handler without the call boundary", "BM_transfer_get_member",
             "BM_transfer_get_raw_sql/1", "time", "");
VL_BENCH_ROW("transferGet, against bare tables", "BM_transfer_get_handler", "BM_transfer_get_raw_sql/0", "time",
             "");

BENCHMARK_MAIN();
