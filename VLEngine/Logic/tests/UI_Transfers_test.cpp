// Photo transfers from a peer's library, in process on a local session: the start with the peer's
// "multiQuery" and "people" replies scripted behind the monitor's link seam, the people and faces it
// brings (face boxes checked against tests/peer_face_reference.py, which computes them apart from the
// engine), and the list and state methods over transfer rows written by raw SQL.

#include "library_session_fixture.hpp"
#include "scripted_peer.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/UserDB.hpp"
#include "Logic/RegTime.hpp"
#include "comm/exception.hpp"
#include "cvext/image_transformation.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <opencv2/core/types_c.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ui_transfers_test {

using scripted_peer_support::scripted_peer;
using session_test::at;
using session_test::text_of;

// The text is wrapped in json::string before decoding. The scripted peer uses this for the replies
// it gives, and the tests use it for replies they read back, so both sides go through the same
// decoder.
json::value parse(std::string const& text) {
    return json::decode_json(json::string(text));
}

// A file hash of the Base64 form whose last two characters are `tail`.
std::string H(std::string const& tail) {
    // Thirty fill characters plus a two-character tail make 32. transfer_rows() relies on this:
    // its substr(file_hash, 31) counts from 1 and so returns exactly the tail. A longer tail would
    // still be shown there, but the hash would no longer have the length the accepted cases use.
    return std::string(30, 'A') + tail;
}

// A peer's photo record with the defaults of a photo without edits; `more` adds or replaces keys.
std::string photo(std::string const& id, std::string const& hash_tail, long long size, int w, int h,
                  std::string const& more = "") {
    // The record is assembled as text, with defaults first and `more` last. `more` must be a bare
    // list of key-value pairs, without a leading or trailing comma. A key given both here and in
    // `more`, such as "FileHash" in the hash cases, appears twice, and those cases depend on the
    // later one winning in the decoder.
    std::ostringstream o;
    o << R"({"ImageId":")" << id << R"(","FileHash":")" << H(hash_tail) << R"(","FileSize":)" << size
      << R"(,"Width":)" << w << R"(,"Height":)" << h;
    // A photo without edits has equal stored and shown sizes, so w and h serve for both. The
    // search is for the bare word RawWidth, so a caller who gives "RawWidth" must give "RawHeight"
    // too; neither default is written then.
    if (more.find("RawWidth") == std::string::npos) o << R"(,"RawWidth":)" << w << R"(,"RawHeight":)" << h;
    for (char const* key : {"ImageDate", "DatePrecision", "OriginalImageDate", "SN"}) {
        // The key is searched with its quotes. Without them, "OriginalImageDate" in `more` would
        // also count as "ImageDate" and suppress that default.
        if (more.find(std::string("\"") + key + "\"") != std::string::npos) continue;
        if (std::string(key) == "ImageDate") o << R"(,"ImageDate":"20130131T100001")";
        if (std::string(key) == "DatePrecision") o << R"(,"DatePrecision":6)";
        if (std::string(key) == "OriginalImageDate") o << R"(,"OriginalImageDate":null)";
        if (std::string(key) == "SN") o << R"(,"SN":3)";
    }
    if (!more.empty()) o << "," << more;
    o << "}";
    return o.str();
}

// What the scripted peer answers: "multiQuery" and "people" replies as JSON text.
struct peer_replies {
    // An empty array is the right answer to a multiQuery without queries. With queries the reply
    // needs two arrays for each, photos and then faces, so "[[...], []]" is one query whose photos
    // have no faces.
    std::string multi = "[]";
    std::string people = "[]";
};

// The local library: photo 1 (hash "l1", present, 100 x 80, 1000 bytes), photo 2 ("l2", not present,
// 100 x 80, 2000 bytes), photo 3 ("l3", present, stored 400 x 300 and turned a quarter); persons 1 Ann
// ("x:a") and 2 Bob ("x:b"); albums 1 "Existing" (event, top) and 2 "Tag" (keyword, top). The user
// database knows peer 1 (account "acc1") with engine E1 and its library "h1".
struct transfer_library : library_session_fixture::library_session {
    // The members below are initialised before this body runs, so the scripted peer already exists
    // when open_sessions() is called. The rows are written first, which means the sessions open on
    // a library that is already filled.
    transfer_library() {
        // Photo 3 keeps its unedited 400 x 300 beside a quarter turn, so a peer holding the same
        // file reports it as 300 x 400. The start cases use it to show which of the two sizes is
        // compared.
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
             " processed, present, manipulations) VALUES"
             " (1, 1000, '" + H("l1") + "', 100, 80, '20000101T000000', '20000101T000000', 2, 1, NULL),"
             " (2, 2000, '" + H("l2") + "', 100, 80, '20000101T000000', '20000101T000000', 2, 0, NULL),"
             " (3, 3000, '" + H("l3") + "', 400, 300, '20000101T000000', '20000101T000000', 2, 1,"
             " '[{\"rotate\":90}]');"
             "INSERT INTO persons(personid, first_name, thumb_auto, dirty_sem) VALUES (1, 'Ann', 1, 0),"
             " (2, 'Bob', 1, 0);"
             "INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('x:a', 1, 0), ('x:b', 2, 0);"
             "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
             " (1, NULL, 'event', 'Existing'), (2, NULL, 'keyword', 'Tag');");
        // The temp tables belong to one SQLite connection, so these rows must be written through
        // the connection the user database itself hands out. lib_handle holds JSON text, which is
        // why the handle h1 is stored with its double quotes.
        user_exec("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'acc1', 0);"
                  "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1);"
                  "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES ('E1', '\"h1\"', '{}');");
        open_sessions();
    }
    static void user_exec(std::string const& sql) {
        library_session_fixture::exec_sql(dba::db_sqlite(*Data::UserDB::get()), sql);
    }

    // The peer answers from `replies`, which the test may change between calls.
    std::shared_ptr<peer_replies> replies = std::make_shared<peer_replies>();
    // The lambda holds its own copy of the shared pointer, taken when `peer` is initialised, so
    // `replies` must be declared before `peer`. Tests change the strings behind the pointer;
    // giving `replies` a new object would not reach the peer. Any method besides these two raises
    // an error, so an unexpected call cannot pass as an empty reply.
    scripted_peer peer{[r = replies](std::string const& method, json::object const&) {
        if (method == "multiQuery") return parse(r->multi);
        if (method == "people") return parse(r->people);
        throw comm::method_not_found("method '" + method + "' was not found");
    }};

    // Every row count a start can change, and the transfer id counter.
    std::string counts() {
        // All counts come back as one line of text, so a test compares a single string before and
        // after. Counts do not notice a changed row, and the counter is counted as a row, not
        // read; a test that cares about an update has to read the column itself.
        return rows("SELECT (SELECT COUNT(*) FROM images), (SELECT COUNT(*) FROM persons),"
                    " (SELECT COUNT(*) FROM external_persons), (SELECT COUNT(*) FROM faces),"
                    " (SELECT COUNT(*) FROM albums), (SELECT COUNT(*) FROM album_images),"
                    " (SELECT COUNT(*) FROM transfers),"
                    " (SELECT COUNT(*) FROM config_vars WHERE name = 'db/prev_transfer_id')");
    }
    // The transfer rows: album name (or "-"), the photo's hash tail, state and peer account.
    std::string transfer_rows() {
        // The left join keeps transfers without an album, shown as "-", while the inner join needs
        // the image row to exist. Sorting by the printed columns makes the expected text
        // alphabetical: "Day" stands before "Trip" whatever order the rows were inserted in.
        return rows("SELECT COALESCE(a.album_name, '-'), substr(i.file_hash, 31), t.transfer_state,"
                    " t.transfer_peerid FROM transfers t JOIN images i ON i.imageid = t.transfer_imageid"
                    " LEFT JOIN albums a ON a.albumid = t.transfer_albumid ORDER BY 1, 2");
    }

    // What one start produced. A code of 0 means success, and text is then the reply as JSON;
    // otherwise text is the exception's message. The statuses are kept in the order they were
    // sent, also when the start fails later.
    struct outcome {
        int code = 0;
        std::string text;
        std::vector<json::value> statuses;
    };
    // Calls "transfer.start" directly on the local session and turns a comm::exception into an
    // outcome, so success and failure can be checked in the same way. An exception of another type
    // is not caught and fails the test.
    outcome start(std::string const& args) {
        outcome out;
        comm::state::status_function const status = [&out](json::value const& v) {
            out.statuses.push_back(v);
            return true;
        };
        try {
            json::value_puller p = local->dispatch_call(json::string("transfer.start"),
                                                        session_test::args_of(args), status);
            // The reply is pulled inside the try block, so an error raised while it is being
            // produced is recorded like one raised by the call itself.
            out.text = text_of(p.to_value());
        } catch (comm::exception const& e) {
            out.code = static_cast<int>(e.code());
            out.text = e.what();
        }
        return out;
    }
};

// A fragment without braces: each test puts it in an object with its own arguments. The pair is
// the engine id and the library handle that the fixture stored in the user database.
std::string const library_arg = R"("LibraryId": ["E1", "h1"])";

// ----- time texts of peers' records ------------------------------------------------------------------

TEST(RegTime, BasicFormWithOptionalFraction) {
    struct case_type {
        char const* text;
        char const* parsed; // boost's extended ISO text, or nullptr when refused
    };
    // The accepted texts are the basic form with a "T", full seconds and an optional fraction
    // after a point or a comma. Boost prints a fraction with six digits, so ".25" is expected back
    // as ".250000". The refused ones include 29 February in a common year, month 13, missing
    // seconds, a point without digits, a zone letter and the extended form.
    std::vector<case_type> const cases{
        {"20130131T100001", "2013-01-31T10:00:01"},
        {"20130131T100001.25", "2013-01-31T10:00:01.250000"},
        {"20130131T100001,5", "2013-01-31T10:00:01.500000"},
        {"20240229T235959", "2024-02-29T23:59:59"},
        {"20230229T000000", nullptr},
        {"20131331T100001", nullptr},
        {"20130131 100001", nullptr},
        {"20130131T1000", nullptr},
        {"20130131T100001.", nullptr},
        {"20130131T100001Z", nullptr},
        {"2013-01-31T10:00:01", nullptr},
        {"", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        json::value const v{json::string(c.text)};
        if (c.parsed) {
            EXPECT_EQ(boost::posix_time::to_iso_extended_string(Logic::get_ptime(v)), c.parsed);
        } else {
            // A string that is no valid time raises std::invalid_argument. The checks after the
            // loop show the other kind of failure: a number or null is not a string at all and
            // raises json::bad_get.
            EXPECT_THROW(Logic::get_ptime(v), std::invalid_argument);
        }
    }
    EXPECT_THROW(Logic::get_ptime(json::value(5LL)), json::bad_get);
    EXPECT_THROW(Logic::get_ptime(json::value()), json::bad_get);
    // Null is an absent time for the optional variant, where get_ptime refuses it. Peers send it,
    // for instance, as the default "OriginalImageDate" of photo().
    EXPECT_FALSE(Logic::get_optional_ptime(json::value()));
    EXPECT_EQ(boost::posix_time::to_iso_string(*Logic::get_optional_ptime(json::value(json::string("20130131T100001")))),
              "20130131T100001");
}

// ----- starting a transfer ---------------------------------------------------------------------------

TEST(TransferStart, RowsOfEachKindOfStart) {
    // One start on a fresh library. `rows` is the text of transfer_rows() afterwards, so an album
    // name or "-", the hash tail, the state and the account. A case with an error leaves `rows`
    // empty, as the loop checks the counts instead.
    struct case_type {
        char const* name;
        std::string args;  // besides "LibraryId"
        std::string multi; // the peer's "multiQuery" reply
        char const* error; // nullptr: success
        std::string rows;  // transfer rows afterwards
        int new_images;
    };
    std::string const p1 = photo("pi1", "n1", 5000, 40, 30);
    std::string const p2 = photo("pi2", "n2", 6000, 50, 20);
    // State 4 is expected for a photo that is present and state 0 for one that has to be fetched.
    // Album ids in the arguments are in the interface's form, 16 times the row id plus 3: ParentId
    // 35 is album 2, "Tag", and 99 would be album 6, which does not exist. "type only" asks for
    // ids and a branch, two queries, so its reply has four arrays.
    std::vector<case_type> const cases{
        {"photos only", R"("PeerImageIds": ["pi1", "pi2"])", "[[" + p1 + "," + p2 + "], []]", nullptr,
         "-|n1|0|acc1\n-|n2|0|acc1\n", 2},
        {"present photo", R"("PeerImageIds": ["pi3"])", "[[" + photo("pi3", "l1", 1000, 100, 80) + "], []]",
         nullptr, "-|l1|4|acc1\n", 0},
        {"in the library, not present", R"("PeerImageIds": ["pi4"])",
         "[[" + photo("pi4", "l2", 2000, 100, 80) + "], []]", nullptr, "-|l2|0|acc1\n", 0},
        // The peer reports the size after the edits; the stored size of the same file matches.
        {"turned photo matched by its stored size", R"("PeerImageIds": ["pi5"])",
         "[[" + photo("pi5", "l3", 3000, 300, 400, R"("RawWidth":400,"RawHeight":300)") + "], []]", nullptr,
         "-|l3|4|acc1\n", 0},
        {"size mismatch", R"("PeerImageIds": ["pi1", "pi3"])",
         "[[" + p1 + "," + photo("pi3", "l1", 1001, 100, 80) + "], []]",
         "image from peer does not match local record", "", 0},
        {"dimension mismatch", R"("PeerImageIds": ["pi3"])", "[[" + photo("pi3", "l1", 1000, 100, 81) + "], []]",
         "image from peer does not match local record", "", 0},
        {"one photo in two albums", R"("PeerAlbumIds": ["pa1", "pa2"], "Name": "From A")",
         "[[" + photo("pi1", "n1", 5000, 40, 30, R"("AlbumId":"pa1","AlbumPath":["Trip"])") + "," +
             photo("pi1", "n1", 5000, 40, 30, R"("AlbumId":"pa2","AlbumPath":["Trip","Day"])") + "], []]",
         nullptr, "Day|n1|0|acc1\nTrip|n1|0|acc1\n", 1},
        {"type only", R"("PeerImageIds": ["pi2"], "PeerBranchIds": ["pa1"], "Type": "event")",
         "[[" + p2 + "], [], [" + photo("pi1", "n1", 5000, 40, 30, R"("AlbumId":"pa1","AlbumPath":["Trip"])") +
             "], []]",
         nullptr, "-|n2|0|acc1\nTrip|n1|0|acc1\n", 2},
        {"photos into a non-hierarchy target", R"("PeerImageIds": ["pi1"], "ParentId": 35)",
         "[[" + p1 + "], []]", nullptr, "Tag|n1|0|acc1\n", 1},
        {"albums below a non-hierarchy target", R"("PeerAlbumIds": ["pa1"], "ParentId": 35)",
         "[[" + photo("pi1", "n1", 5000, 40, 30, R"("AlbumId":"pa1","AlbumPath":["Trip"])") + "], []]",
         "cannot create sub album in non-hierarchy", "", 0},
        {"existing name reused", R"("PeerImageIds": ["pi1"], "Name": "Existing", "Type": "event", "ConflictPolicy": 1)",
         "[[" + p1 + "], []]", nullptr, "Existing|n1|0|acc1\n", 1},
        {"existing name refused", R"("PeerImageIds": ["pi1"], "Name": "Existing", "Type": "event")",
         "[[" + p1 + "], []]", "album exists", "", 0},
        {"unknown type", R"("PeerImageIds": ["pi1"], "Type": "nope")", "[[" + p1 + "], []]", "type not found",
         "", 0},
        {"missing target", R"("PeerImageIds": ["pi1"], "ParentId": 99)", "[[" + p1 + "], []]",
         "album not found", "", 0},
        {"file hash of another form", R"("PeerImageIds": ["pi1"])",
         "[[" + photo("pi1", "n1", 5000, 40, 30, R"("FileHash":"../../etc/passwd")") + "], []]",
         "invalid file hash", "", 0},
        {"file hash outside the alphabet", R"("PeerImageIds": ["pi1"])",
         "[[" + photo("pi1", "n1", 5000, 40, 30, R"("FileHash":")" + std::string(31, 'A') + "=\"") + "], []]",
         "invalid file hash", "", 0},
        {"odd number of results", R"("PeerImageIds": ["pi1"])", "[[" + p1 + "]]",
         "(photos_array.size()&1) == 0", "", 0},
        {"bad date", R"("PeerImageIds": ["pi1"])",
         "[[" + photo("pi1", "n1", 5000, 40, 30, R"("ImageDate":"2013-01-31")") + "], []]", "invalid date-time",
         "", 0},
    };
    // Every case gets its own library, because a successful start adds images, albums and the
    // transfer counter, which would shift the counts and ids of the next case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transfer_library f;
        std::string const before = f.counts();
        f.replies->multi = c.multi;
        auto const out = f.start("{" + library_arg + ", " + c.args + "}");
        // The counts must equal those taken before the start. In the size mismatch case a new
        // photo is listed beside the mismatching one, so this also shows that no record of the new
        // photo remains.
        if (c.error) {
            EXPECT_NE(out.code, 0);
            EXPECT_NE(out.text.find(c.error), std::string::npos) << out.text;
            EXPECT_EQ(f.counts(), before) << "a failed start leaves nothing behind";
            // An update leaves the counts alone, so it needs its own check: a successful start
            // sets the add date of a present photo to the start time, and a failed one must leave
            // the fixture's date.
            EXPECT_EQ(f.rows("SELECT add_date FROM images WHERE imageid = 1"), "20000101T000000\n");
            continue;
        }
        ASSERT_EQ(out.code, 0) << out.text;
        EXPECT_EQ(f.transfer_rows(), c.rows);
        // The fixture brings three images. Photos it already holds are matched by their hash and
        // add nothing, so new_images counts just the hashes the library did not know.
        EXPECT_EQ(f.rows("SELECT COUNT(*) FROM images"), std::to_string(3 + c.new_images) + "\n");
        json::object const reply = parse(out.text).get<json::object>();
        // The reply has "ImagesNotCopied" when the arguments name a target in some way, by name,
        // type or parent. The search runs over the argument text, so a new case must not use one
        // of these words inside another value.
        bool const albums_built = c.args.find("Name") != std::string::npos ||
                                  c.args.find("Type") != std::string::npos ||
                                  c.args.find("ParentId") != std::string::npos;
        EXPECT_EQ(reply.count(json::string("ImagesNotCopied")), albums_built ? 1u : 0u);
        // Its undo takes the transfer rows back and leaves the albums that were there before.
        f.undo(at(reply, "undo"));
        EXPECT_EQ(f.rows("SELECT COUNT(*) FROM transfers"), "0\n");
        // Undo may leave an album row behind with _df set, so such rows are filtered out. The
        // limit of 3 selects the fixture's own two albums, which must survive even where the start
        // put a photo into one of them.
        EXPECT_EQ(f.rows("SELECT albumid, album_name FROM albums WHERE _df IS NULL AND albumid < 3"),
                  "1|Existing\n2|Tag\n");
    }
}

TEST(TransferStart, StatusesQueriesAndNewRecords) {
    transfer_library f;
    // pi1 overrides the default precision, original date and serial number, so the row read below
    // cannot pass on defaults. pi3 is the present photo 1 and gets no new record.
    f.replies->multi = "[[" +
                       photo("pi1", "n1", 5000, 40, 30,
                             R"("Caption":"cap","Manipulations":[{"rotate":180}],"DatePrecision":3,)"
                             R"("OriginalImageDate":"20120101T010203.5","SN":7)") +
                       "," + photo("pi3", "l1", 1000, 100, 80) + "], []]";
    // The clock is cut to whole seconds, like the stored add date. A start time with a fraction,
    // say 10:00:01.7, would compare as later than an add date of 10:00:01 from the same second.
    boost::posix_time::ptime const started = boost::posix_time::second_clock::universal_time();
    // The ids are unsorted and pi1 is given twice; the query checked below holds them once and in
    // order. A negative delay is accepted and the start succeeds, while 61 is refused in the next
    // test.
    auto const out =
        f.start("{" + library_arg + R"(, "PeerImageIds": ["pi3", "pi1", "pi1"], "delay": -5})");
    ASSERT_EQ(out.code, 0) << out.text;
    json::object const reply = parse(out.text).get<json::object>();
    json::value const transfer = at(reply, "TransferId");
    // The library has had no transfer yet, so the first id is 1.
    EXPECT_EQ(Data::Lib::TransferId(transfer).value(), 1);

    // Five statuses; the third on carry the transfer id of the reply.
    ASSERT_EQ(out.statuses.size(), 5u);
    char const* steps[] = {"fetching photos", "fetching people", "creating records", "commit", "complete"};
    // "complete" counts from 0 to the total of 4, and the localization ids run beside it from 130
    // to 134. The id appears from i = 2 on, "creating records", so a listener of the first two
    // statuses cannot yet tell which transfer they belong to.
    for (long long i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        json::object const& s = out.statuses[i].get<json::object>();
        EXPECT_EQ(text_of(at(s, "action")), R"("TransferStart")");
        EXPECT_EQ(at(s, "complete").get<long long>(), i);
        EXPECT_EQ(at(s, "step").get<json::string>().str(), steps[i]);
        EXPECT_EQ(at(s, "localizationId").get<long long>(), 130 + i);
        EXPECT_EQ(at(s, "total").get<long long>(), 4);
        EXPECT_EQ(s.count(json::string("TransferId")), i >= 2 ? 1u : 0u);
        if (i >= 2) {
            EXPECT_EQ(at(s, "TransferId"), transfer);
        }
    }

    // One multiQuery with the photo and face queries of the set of ids, then one "people" call.
    auto const calls = f.peer.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "multiQuery");
    // The arguments are compared as encoded text, so key order counts: the keys come out sorted,
    // "args" before "method". The "faces" query repeats the photo query's ids and adds
    // IncludeUnknown.
    EXPECT_EQ(calls[0].args, R"({"LibraryId":"h1","queries":[{"args":{"Query":[{"imageids":["pi1","pi3"]}]},)"
                             R"("method":"photos"},{"args":{"IncludeUnknown":true,"Query":[{"imageids":)"
                             R"(["pi1","pi3"]}]},"method":"faces"}]})");
    EXPECT_EQ(calls[1].method, "people");
    // No face came back, so there is no person to ask for, yet the "people" call is still made
    // with an empty list. A scripted peer therefore has to answer it in every start that gets this
    // far.
    EXPECT_EQ(calls[1].args, R"({"LibraryId":"h1","PersonIds":[]})");

    // The new record carries the peer's values and is not present; the present photo's add date is the
    // start time, like the new record's.
    EXPECT_EQ(f.rows("SELECT file_size, image_width, image_height, image_date, image_date_precision,"
                     " image_date_orig, caption, manipulations, serial_number, present, processed"
                     " FROM images WHERE file_hash = '" + H("n1") + "'"),
              "5000|40|30|20130131T100001|3|20120101T010203|cap|[{\"rotate\":180}]|7|0|0\n");
    std::string const new_add = f.rows("SELECT add_date FROM images WHERE file_hash = '" + H("n1") + "'");
    EXPECT_EQ(f.rows("SELECT add_date FROM images WHERE imageid = 1"), new_add);
    // rows() ends each line with a newline, which get_ptime would refuse. The first 15 characters
    // are exactly YYYYMMDDTHHMMSS.
    boost::posix_time::ptime const added = Logic::get_ptime(json::value(json::string(new_add.substr(0, 15))));
    EXPECT_LE(started, added);
    EXPECT_LE(added, boost::posix_time::second_clock::universal_time());
    // Two photos were asked for, but the log counts the one that has to be fetched.
    EXPECT_EQ(f.logged().find("transferStart: 1 images to transfer") != std::string::npos, true);
}

TEST(TransferStart, ArgumentsCheckedBeforeTheFirstStatus) {
    struct case_type {
        std::string args;
        char const* error;
    };
    // Each case fails in a different check: the delay's upper limit, the delay's type, a list that
    // is no array, a library id with one part, an unknown handle on a known engine, an unknown
    // engine, and no library id at all.
    std::vector<case_type> const cases{
        {"{" + library_arg + R"(, "delay": 61})", "invalid delay"},
        {"{" + library_arg + R"(, "delay": "2"})", "bad_get"},
        {"{" + library_arg + R"(, "PeerImageIds": "pi1"})", "bad_get"},
        {R"({"LibraryId": ["E1"]})", "invalid library id"},
        {R"({"LibraryId": ["E1", "h2"]})", "library not found"},
        {R"({"LibraryId": ["E2", "h1"]})", "library not found"},
        {"{}", "bad_get"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        transfer_library f;
        auto const out = f.start(c.args);
        EXPECT_NE(out.code, 0);
        EXPECT_NE(out.text.find(c.error), std::string::npos) << out.text;
        // Neither a status nor a request to the peer may precede these errors, so a start with bad
        // arguments has no effect outside the call.
        EXPECT_TRUE(out.statuses.empty());
        EXPECT_TRUE(f.peer.calls().empty());
    }
}

TEST(TransferStart, NoIdListsWritesNothing) {
    transfer_library f;
    std::string const before = f.counts();
    // Without id lists there are no queries, yet the start sends its first status and an empty
    // multiQuery. It then ends with a null reply: no people call, no transfer row and no transfer
    // id counter, which counts() covers.
    auto const out = f.start("{" + library_arg + "}");
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(out.text, "null");
    EXPECT_EQ(out.statuses.size(), 1u);
    EXPECT_EQ(f.counts(), before);
    auto const calls = f.peer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, R"({"LibraryId":"h1","queries":[]})");
}

// A start that fails after it made a target album, persons, an image record and faces leaves none of
// them, as the sqlite3 tool reading the library file shows.
TEST(TransferStart, FailureMidwayRollsEverythingBack) {
    transfer_library f;
    std::string const before = f.counts();
    // pi3 carries the hash of photo 1 but a height of 99 instead of 80, which refuses the whole
    // start. Beside it pi1 asks for a new image, a new person and a tagged face, and "Name" asks
    // for an album, so there is something of each kind to roll back.
    f.replies->multi =
        "[[" + photo("pi1", "n1", 5000, 40, 30) + "," + photo("pi3", "l1", 1000, 100, 99) + "]," +
        R"([{"ImageId":"pi1","FaceId":"f1","PersonId":"pp1","ImageTag":[1,2]}])" + "]";
    f.replies->people = R"([{"PersonId":"pp1","FirstName":"New","ExternalIds":["x:new"]}])";
    auto const out = f.start("{" + library_arg + R"(, "PeerImageIds": ["pi1", "pi3"], "Name": "Made"})");
    EXPECT_NE(out.text.find("image from peer does not match local record"), std::string::npos) << out.text;
    // The third status, "creating records", has gone out, so the failure lies after it and before
    // the commit status. Listeners must therefore not take a status with a transfer id as proof
    // that the transfer exists.
    EXPECT_EQ(out.statuses.size(), 3u) << "the statuses sent stay sent";
    EXPECT_EQ(f.counts(), before);
    std::string const log = f.logged();
    EXPECT_NE(log.find("transferStart: image metadata mismatch: " + H("l1") + "\n\tremove: 100x99 1000\n"
                       "\tlocal: 100x80 1000"),
              std::string::npos)
        << log;

    // A copy of the file: the open library keeps its own locked, and every commit is in it.
    std::filesystem::path const copy = f.folder.path() / "copy.db";
    std::filesystem::copy_file(f.folder.path() / "lib" / "Vellumo Data" / "library.db", copy);
    // A separate process reads the copy, so it sees what is really in the file and nothing held by
    // the engine's own connection. The numbers follow the order of the statements: no album
    // "Made", 2 persons, 0 faces, 2 external ids, 3 images and 0 transfers, all as the fixture
    // left them.
    EXPECT_EQ(db_test::cli(copy.string(), "SELECT COUNT(*) FROM albums WHERE album_name = 'Made';"
                                 "SELECT COUNT(*) FROM persons; SELECT COUNT(*) FROM faces;"
                                 "SELECT COUNT(*) FROM external_persons; SELECT COUNT(*) FROM images;"
                                 "SELECT COUNT(*) FROM transfers;"),
              "0\n2\n0\n2\n3\n0");
}

// ----- people and faces ------------------------------------------------------------------------------

TEST(TransferPeople, PersonsMappedOnceAndFacesKeptByRule) {
    transfer_library f;
    // pp1 shares ids with both local persons, pp2 with Ann only, pp3 with nobody; pp4 is only on a photo
    // the library holds, so it is not created.
    f.replies->people = R"([{"PersonId":"pp1","FirstName":"Two","LastName":"Ids","ExternalIds":["x:a","x:b","x:c"]},)"
                        R"({"PersonId":"pp2","FirstName":"Ann2","ExternalIds":["x:a","x:d"]},)"
                        R"({"PersonId":"pp1","FirstName":"Again","ExternalIds":["x:e"]},)"
                        R"({"PersonId":"pp3","FirstName":"New","ExternalIds":[]},)"
                        R"({"PersonId":"pp4","FirstName":"Skip","ExternalIds":["x:f"]}])";
    // A 10 x 10 square at the origin, shared by f2, f3 and f6. Its stored box is 5|5|10|10 with
    // rotation 0, so bbox_x and bbox_y are the centre and not a corner.
    std::string const corners = R"("ImageTopLeft":[0,0],"ImageTopRight":[10,0],"ImageBottomLeft":[0,10],)"
                                R"("ImageBottomRight":[10,10])";
    // The faces differ in what they carry, because that decides what is kept. f7 lies on the photo
    // the library already holds and the last entry has a null FaceId; neither leads to a face row,
    // but both name pp4, which is therefore still asked for below.
    f.replies->multi =
        "[[" + photo("pi1", "n1", 5000, 100, 80) + "," + photo("pi3", "l1", 1000, 100, 80) + "], [" +
        R"({"ImageId":"pi1","FaceId":"f1","PersonId":"pp1"},)"
        R"({"ImageId":"pi1","FaceId":"f2","PersonId":"pp1","ImageLeftEye":[20.5,30],"ImageRightEye":[40,30.25],)" +
        corners + "}," + R"({"ImageId":"pi1","FaceId":"f3","ImageLeftEye":[1,1],)" + corners + "}," +
        R"({"ImageId":"pi1","FaceId":"f4","PersonId":"pp2","ImageTag":[10,20]},)"
        R"({"ImageId":"pi1","FaceId":"f5","PersonId":null,"ImageLeftEye":[5,6],"ImageRightEye":[7,8]},)"
        R"({"ImageId":"pi1","FaceId":"f6","PersonId":"pp3",)" +
        corners + "}," + R"({"ImageId":"pi3","FaceId":"f7","PersonId":"pp4","ImageTag":[1,1]},)" +
        R"({"ImageId":"pi1","FaceId":null,"PersonId":"pp4"}]])";
    auto const out = f.start("{" + library_arg + R"(, "PeerImageIds": ["pi1", "pi3"]})");
    ASSERT_EQ(out.code, 0) << out.text;
    // The person ids go out once each and in order. The list is built before faces are sorted out,
    // so it includes pp4, for whom no record is made.
    EXPECT_EQ(f.peer.calls()[1].args, R"({"LibraryId":"h1","PersonIds":["pp1","pp2","pp3","pp4"]})");

    // rows() prints NULL as "-". Ann keeps her name although the peer calls the same person Ann2:
    // a mapped person is not renamed.
    EXPECT_EQ(f.rows("SELECT personid, first_name, last_name FROM persons ORDER BY personid"),
              "1|Ann|-\n2|Bob|-\n3|Two|Ids\n4|New|-\n");
    EXPECT_EQ(f.rows("SELECT externalid, personid, local_flag FROM external_persons WHERE externalid LIKE 'x:%'"
                     " ORDER BY externalid"),
              "x:a|1|0\nx:b|2|0\nx:c|3|-\nx:d|1|-\n");
    // Each person made here has one further external id with local_flag 1, outside the x: ids of
    // the peer. Ann and Bob were not made by the start and have none.
    EXPECT_EQ(f.rows("SELECT personid, COUNT(*) FROM external_persons WHERE local_flag = 1 GROUP BY personid"),
              "3|1\n4|1\n");
    // f1: person only; f2: eyes, no box; f3: dropped; f4: tag; f5: eyes without person; f6: the box.
    EXPECT_EQ(f.rows("SELECT personid, tag_x, tag_y, left_eye_x, left_eye_y, right_eye_x, right_eye_y,"
                     " bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate FROM faces ORDER BY faceid"),
              "3|-|-|-|-|-|-|-|-|-|-|-\n"
              "3|-|-|20.5|30.0|40.0|30.25|-|-|-|-|-\n"
              "1|10|20|-|-|-|-|-|-|-|-|-\n"
              "-|-|-|5.0|6.0|7.0|8.0|-|-|-|-|-\n"
              "4|-|-|-|-|-|-|5|5|10|10|0.0\n");
    EXPECT_EQ(f.rows("SELECT processed FROM images WHERE file_hash = '" + H("n1") + "'"), "1\n");
    // The number logged is 3 while the table gains two persons, so the log line must not be read
    // as the count of rows written.
    EXPECT_NE(f.logged().find("transferStart: 3 person records to create"), std::string::npos);
}

// Boxes on edited photos against the reference's transcription of the box formulas and of the point
// mapping; the stored size is the unedited one.
TEST(TransferPeople, BoxesOnEditedPhotosMatchTheReference) {
    // Corners are given in the coordinates of the edited photo, while the box is stored for the
    // unedited one of raw_w x raw_h. The corner texts are JSON and go unchanged into both the
    // reference's input and the peer's reply, so both sides work on the same numbers.
    struct case_type {
        char const* edits;
        int raw_w, raw_h;
        char const* tl;
        char const* tr;
        char const* bl;
        char const* br;
    };
    std::vector<case_type> const cases{
        {"[]", 10, 10, "[0,0]", "[10,0]", "[0,10]", "[10,10]"},
        {R"([{"rotate":90}])", 400, 300, "[100,50]", "[140,50]", "[100,100]", "[140,100]"},
        {R"([{"rcrop":[200,150,100,80,30]}])", 400, 300, "[20,10]", "[60,12]", "[18,50]", "[58,52]"},
        {R"([{"rotate":90},{"rcrop":[150,200,120,90,10]}])", 400, 300, "[30,20]", "[70,25]", "[25,60]",
         "[65,65]"},
        {R"([{"rotate":270},{"mirror":true}])", 400, 300, "[10,10]", "[50,30]", "[-10,50]", "[30,70]"},
        // Turned about half a round: the edges straddle +-180 degrees.
        {"[]", 100, 100, "[60,60]", "[40,60.5]", "[60.5,40]", "[40,40]"},
        {"[]", 100, 100, "[60,60]", "[40,59.5]", "[59.5,40]", "[40,40]"},
    };
    std::string reference_input = "[";
    std::string records, faces;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        std::string const id = "pi" + std::to_string(i);
        json::array const edits = parse(c.edits).get<json::array>();
        // The peer reports the size after the edits as "Width" and "Height". With a 90 degree
        // turn, 400 x 300 becomes 300 x 400; the raw size goes in separately below.
        CvSize const shown = processed_size(cvSize(c.raw_w, c.raw_h), edits);
        if (i) {
            reference_input += ",";
            records += ",";
            faces += ",";
        }
        reference_input += R"({"size":[)" + std::to_string(c.raw_w) + "," + std::to_string(c.raw_h) +
                           R"(],"edits":)" + c.edits + R"(,"tl":)" + c.tl + R"(,"tr":)" + c.tr + R"(,"bl":)" +
                           c.bl + R"(,"br":)" + c.br + "}";
        // The tail is "n" and the case number, two characters for up to ten cases. An eleventh
        // would make the hash 33 characters long.
        records += photo(id, "n" + std::to_string(i), 5000, shown.width, shown.height,
                         R"("RawWidth":)" + std::to_string(c.raw_w) + R"(,"RawHeight":)" +
                             std::to_string(c.raw_h) + R"(,"Manipulations":)" + c.edits);
        // All faces belong to pp1, since a face with corners but neither a person nor both eyes
        // would be dropped. They also share FaceId 1, so a face is told apart by its photo
        // together with its id.
        faces += R"({"ImageId":")" + id + R"(","FaceId":1,"PersonId":"pp1","ImageTopLeft":)" + c.tl +
                 R"(,"ImageTopRight":)" + c.tr + R"(,"ImageBottomLeft":)" + c.bl + R"(,"ImageBottomRight":)" +
                 c.br + "}";
    }
    reference_input += "]";
    // The reference gets all cases at once and prints one line for each in the same order. Its
    // output is useful only if it ran to the end, so a bad exit status stops the test and shows
    // what it printed.
    db_test::run_result const reference = db_test::run(
        {"python3", VL_SOURCE_DIR "/VLEngine/Logic/tests/peer_face_reference.py"}, reference_input, true);
    ASSERT_EQ(reference.status, 0) << reference.out;

    transfer_library f;
    f.replies->people = R"([{"PersonId":"pp1","ExternalIds":[]}])";
    f.replies->multi = "[[" + records + "], [" + faces + "]]";
    std::string ids;
    for (std::size_t i = 0; i < cases.size(); ++i)
        ids += (i ? ",\"pi" : "\"pi") + std::to_string(i) + "\"";
    auto const out = f.start("{" + library_arg + R"(, "PeerImageIds": [)" + ids + "]}");
    ASSERT_EQ(out.code, 0) << out.text;

    std::string stored;
    // Reads the boxes photo by photo in the order of the cases, which is the order of the
    // reference's lines, since row order in the table is not guaranteed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string const where = " WHERE file_hash = '" + H("n" + std::to_string(i)) + "'";
        // The raw size must be stored, not the edited one: the second case is reported as 300 x
        // 400 and has to be stored as 400|300.
        EXPECT_EQ(f.rows("SELECT image_width, image_height FROM images" + where),
                  std::to_string(cases[i].raw_w) + "|" + std::to_string(cases[i].raw_h) + "\n");
        // The rotation is printed by SQLite with three decimals, so the comparison is one of text
        // and small differences in floating point do not matter. The separators are then changed
        // to spaces to match the reference's lines.
        std::string const row =
            f.rows("SELECT bbox_x, bbox_y, bbox_w, bbox_h, printf('%.3f', bbox_rotate) FROM faces"
                   " JOIN images USING (imageid)" + where);
        std::string line = row;
        for (char& ch : line)
            if (ch == '|') ch = ' ';
        stored += line;
    }
    EXPECT_EQ(stored, reference.out);
    // Pins one line by value, so that the engine and the reference cannot agree on a wrong answer
    // here. In the last two cases the top edge runs by (-20, 0.5) and (-20, -0.5), at about 178.6
    // and -178.6 degrees; averaging angles of such opposite signs as plain numbers gives about 0
    // instead of 180.
    EXPECT_NE(reference.out.find("50 50 20 20 180.000"), std::string::npos) << reference.out;
}

// ----- the background start and its undo ------------------------------------------------------------

namespace {

// The stored background calls, after every call of `method` has ended (code not null).
json::array ended_calls(transfer_library& f, std::string const& method, std::size_t expected) {
    // Polls with 1 ms pauses, at least 20 seconds in all, until enough ended calls are stored.
    // Ended calls stay listed until bgEnd, so `expected` is the total for the method and not the
    // number since the last wait. On a timeout the failure is recorded and an empty array
    // returned, so the caller goes on.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        json::value const rows = f.ok("bgGet", R"({"complete": true, "method": ")" + method + "\"}");
        if (rows.get<json::array>().size() >= expected) return rows.get<json::array>();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "background calls of " << method << " did not end";
    return {};
}

void end_all_calls(transfer_library& f) {
    // Without arguments bgGet lists the stored calls of all methods. The result of bgEnd is not
    // looked at, so a call that cannot be ended does not fail the test here. Tests use this first,
    // so that calls already stored do not enter their counts.
    json::value const rows = f.ok("bgGet");
    for (json::value const& row : rows.get<json::array>())
        f.call("bgEnd", R"({"id":)" + text_of(at(row.get<json::object>(), "id")) + "}");
}

} // namespace

TEST(TransferStart, BackgroundEndRollsTheOpenTransactionBack) {
    transfer_library f;
    end_all_calls(f);
    std::string const before = f.counts();
    f.replies->multi = "[[" + photo("pi1", "n1", 5000, 40, 30) + "], []]";
    // The start runs as a stored background call with its own arguments nested under "args".
    // bgCall returns the call's id at once, and the test needs it to end the call while it is
    // still running.
    json::value const id = f.ok("bgCall", R"({"method": "transfer.start", "args": {)" + library_arg +
                                              R"(, "PeerImageIds": ["pi1"], "Name": "Made", "delay": 2}})");
    // Wait for the third status: the transaction is open, and the call sleeps at an interruption point
    // after this status and the next, four seconds in all, before it commits.
    bool inside = false;
    // Polls the call's last status, which bgGet returns as "data". Before the first status this
    // need not be an object with "complete", so both are checked before the value is read. The
    // wait must see the value 2 itself; the 2 second delay after that status leaves ample time for
    // polls 1 ms apart.
    for (int attempt = 0; attempt < 20000 && !inside; ++attempt) {
        json::value const rows = f.ok("bgGet", R"({"method": "transfer.start"})");
        for (json::value const& row : rows.get<json::array>()) {
            json::value const& data = session_test::at(row.get<json::object>(), "data");
            if (data.is_type<json::object>() &&
                data.get<json::object>().count(json::string("complete")) &&
                at(data.get<json::object>(), "complete").get<long long>() == 2)
                inside = true;
        }
        if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the third status was never seen, ending the call would prove nothing about an open
    // transaction, so the test stops here.
    ASSERT_TRUE(inside);
    // The counts are read right after this, so the test depends on bgEnd returning once the call
    // has stopped and its transaction is gone, not merely once the stop was requested.
    f.ok("bgEnd", R"({"id":)" + text_of(id) + "}");
    EXPECT_EQ(f.counts(), before);
    // The write lock is free again.
    f.exec("UPDATE images SET caption = 'after' WHERE imageid = 1");
    end_all_calls(f);
}

TEST(TransferStart, UndoRemovesWhatTheStartMade) {
    transfer_library f;
    // The peer's person shares x:a with Ann and so maps to her: the start adds x:z to an existing
    // person and makes no new one. Undo then has to remove a single id from a person that stays.
    f.replies->multi = "[[" + photo("pi1", "n1", 5000, 40, 30, R"("AlbumId":"pa1","AlbumPath":["Trip"])") + "], [" +
                       R"({"ImageId":"pi1","FaceId":1,"PersonId":"pp1"}])" + "]";
    f.replies->people = R"([{"PersonId":"pp1","FirstName":"New","ExternalIds":["x:a","x:z"]}])";
    auto const out = f.start("{" + library_arg + R"(, "PeerAlbumIds": ["pa1"], "Name": "From A"})");
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(f.transfer_rows(), "Trip|n1|0|acc1\n");
    // The join lists albums that have a parent, so it shows that the peer's path was built below
    // the album named in the arguments.
    EXPECT_EQ(f.rows("SELECT a.album_name, p.album_name FROM albums a JOIN albums p ON p.albumid = a.album_parentid"),
              "Trip|From A\n");
    f.undo(at(parse(out.text).get<json::object>(), "undo"));
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM transfers"), "0\n");
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM albums WHERE album_name IN ('Trip', 'From A') AND _df IS NULL"), "0\n");
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM album_images"), "0\n");
    // x:z is gone again, while x:a, which the peer also sent but the library already had, is still
    // there.
    EXPECT_EQ(f.rows("SELECT externalid FROM external_persons WHERE externalid LIKE 'x:%' ORDER BY 1"),
              "x:a\nx:b\n");
}

// ----- the transfer list -----------------------------------------------------------------------------

// Transfer 1: photo 1 done, photo 2 to fetch (no album) and held at 1 (album 1); transfer 2: no peer
// account; transfer 3: an account no peer has; transfer 4: photo 2 held at 2 in album 1. Photo 2 has
// received 5000 bytes.
struct list_library : transfer_library {
    list_library() { reset(); }
    void reset() {
        // Empties both tables first, so it can be called between cases to get the same six rows
        // back. The received bytes are kept per photo and account, not per transfer, so one row
        // covers all transfers of photo 2 from acc1.
        exec("DELETE FROM transfers;"
             "INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid, transfer_state)"
             " VALUES (1, NULL, 1, 'acc1', 4), (1, NULL, 2, 'acc1', 0), (1, 1, 2, 'acc1', 1), (2, NULL, 1, NULL, 0),"
             " (3, NULL, 2, 'other', 3), (4, 1, 2, 'acc1', 2);"
             "DELETE FROM temp.transfers_current;"
             "INSERT INTO temp.transfers_current(imageid, engineid, accountid, available, transfer_bytes)"
             " VALUES (2, 'E1', 'acc1', 1, 5000);");
    }
    std::string states() {
        // SQLite sorts NULL before other values and the order uses the column itself, not the
        // printed "-", so rows without an album come first within their transfer.
        return rows("SELECT transferid, COALESCE(transfer_albumid, '-'), transfer_imageid, transfer_state FROM"
                    " transfers ORDER BY transferid, transfer_albumid, transfer_imageid");
    }
};

// The text states() gives right after reset(). Both must be changed together, since every refused
// change below is compared with it.
std::string const initial_states = "1|-|1|4\n1|-|2|0\n1|1|2|1\n2|-|1|0\n3|-|2|3\n4|1|2|2\n";

std::string T(long long n) {
    // The JSON text of a transfer id as the interface hands it out, ready to be placed in a
    // RecordIds list.
    return text_of(Data::Lib::TransferId::to_json(Data::Lib::TransferId(n)));
}

TEST(TransferList, EntriesOfKnownPeers) {
    list_library f;
    // Four of the six rows are expected: transfer 2 has no account and the account of transfer 3
    // belongs to no known peer, so there is no PeerId to give for them.
    json::value const list = f.ok("transferGet");
    std::string summary;
    for (json::value const& e : list.get<json::array>()) {
        json::object const& o = e.get<json::object>();
        EXPECT_EQ(at(o, "PeerId"), Data::User::PeerId::to_json(Data::User::PeerId(1)));
        // "Downloaded" is present for the rows of photo 2 in states 0 and 1 but not for the one in
        // state 2, although the same received bytes apply to it. The value is passed on as it is:
        // 5000 stays 5000 for a file of 2000 bytes.
        summary += std::to_string(Data::Lib::TransferId(at(o, "TransferId")).value()) + " " +
                   text_of(at(o, "AlbumId")) + " " + text_of(at(o, "ImageId")) + " " + text_of(at(o, "FileSize")) +
                   " " + text_of(at(o, "State")) + " " +
                   (o.count(json::string("Downloaded")) ? text_of(at(o, "Downloaded")) : "-") + "\n";
    }
    // Album 1 is 19 and photos 1 and 2 are 21 and 37 in the interface's integer form.
    EXPECT_EQ(summary, "1 null 21 1000 4 -\n"
                       "1 null 37 2000 0 5000\n"
                       "1 19 37 2000 1 5000\n"
                       "4 19 37 2000 2 -\n");

    // The values handed out select their own rows again.
    for (json::value const& e : list.get<json::array>()) {
        json::object const& o = e.get<json::object>();
        std::string const record = "[" + text_of(at(o, "TransferId")) + "," + text_of(at(o, "AlbumId")) + "," +
                                   text_of(at(o, "ImageId")) + "]";
        SCOPED_TRACE(record);
        // The list was read before the loop and the removals do not touch it, but the table has to
        // be refilled so that each record is tried against all six rows.
        f.reset();
        f.ok("transferRemove", R"({"RecordIds": [)" + record + "]}");
        // One row of six must go and no more. Transfer 1 holds photo 2 twice, with and without
        // album 1, so a record that ignored the album would remove two and leave 4.
        EXPECT_EQ(f.rows("SELECT COUNT(*) FROM transfers"), "5\n");
        EXPECT_EQ(f.rows("SELECT COUNT(*) FROM transfers WHERE transferid = " +
                         std::to_string(Data::Lib::TransferId(at(o, "TransferId")).value()) +
                         " AND transfer_imageid = " +
                         std::to_string((at(o, "ImageId").get<long long>() - 5) / 16) +
                         (at(o, "AlbumId").is_null() ? " AND transfer_albumid IS NULL" : " AND transfer_albumid = 1")),
                  "0\n");
    }

    f.exec("DELETE FROM transfers");
    // transferAll lists stored background starts besides the rows, so these have to be ended as
    // well before its list can be empty.
    end_all_calls(f);
    EXPECT_EQ(text_of(f.ok("transferGet")), "[]");
    EXPECT_EQ(text_of(f.ok("transferAll")), "[]");
}

TEST(TransferList, ChangeStateAndRemove) {
    struct case_type {
        char const* method;
        std::string args;
        char const* error;  // nullptr: success
        std::string states; // afterwards
    };
    // A record is [transfer, album, photo], and trailing parts may be left out. [T] and [T, null]
    // select the whole transfer, but with a photo given, null means the row without an album. A
    // record that matches nothing is no error. Rows in state 4 keep it, while state 3 can be
    // changed. States 0 to 2 may be set; 4294967296 is 2 to the 32nd and would pass as 0 if cut to
    // 32 bits.
    std::vector<case_type> const cases{
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]], "State": 2})", nullptr,
         "1|-|1|4\n1|-|2|2\n1|1|2|2\n2|-|1|0\n3|-|2|3\n4|1|2|2\n"},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(, null]], "State": 1})", nullptr,
         "1|-|1|4\n1|-|2|1\n1|1|2|1\n2|-|1|0\n3|-|2|3\n4|1|2|2\n"},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(, 19, 37]], "State": 0})", nullptr,
         "1|-|1|4\n1|-|2|0\n1|1|2|0\n2|-|1|0\n3|-|2|3\n4|1|2|2\n"},
        {"transferChangeState", R"({"RecordIds": [[)" + T(2) + "], [" + T(3) + R"(]], "State": 1})", nullptr,
         "1|-|1|4\n1|-|2|0\n1|1|2|1\n2|-|1|1\n3|-|2|1\n4|1|2|2\n"},
        {"transferChangeState", R"({"RecordIds": [], "State": 1})", nullptr, initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(4) + R"(, -5]], "State": 0})", nullptr, initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]], "State": 3})", "invalid state argument",
         initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]], "State": 4})", "invalid state argument",
         initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]], "State": -1})", "invalid state argument",
         initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]], "State": 4294967296})",
         "invalid state argument", initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(]]})", "bad_get", initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + "], [], [" + T(2) + R"(]], "State": 2})",
         "invalid RecordId", initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(, null, 37, 1]], "State": 2})",
         "invalid RecordId", initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(], ["x"]], "State": 2})", "invalid id",
         initial_states},
        {"transferChangeState", R"({"RecordIds": [[)" + T(1) + R"(, 20]], "State": 2})", "invalid id",
         initial_states},
        {"transferChangeState", R"({"RecordIds": [7], "State": 2})", "bad_get", initial_states},
        {"transferRemove", R"({"RecordIds": [[)" + T(1) + R"(, null, 21]]})", nullptr,
         "1|-|2|0\n1|1|2|1\n2|-|1|0\n3|-|2|3\n4|1|2|2\n"},
        {"transferRemove", R"({"RecordIds": [[)" + T(3) + "], [" + T(2) + "]]}", nullptr,
         "1|-|1|4\n1|-|2|0\n1|1|2|1\n4|1|2|2\n"},
        {"transferRemove", R"({"RecordIds": [[)" + T(1) + "], [], [" + T(2) + "]]}", "invalid RecordId",
         initial_states},
        {"transferRemove", "{}", "bad_get", initial_states},
    };
    // One library serves all cases, because reset() restores the rows these methods change.
    list_library f;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args);
        f.reset();
        auto const [code, text] = f.call(c.method, c.args);
        // In several refused cases a valid record stands before the bad one. The states checked
        // below must still be the initial ones, so a request takes effect as a whole or not at
        // all.
        if (c.error) {
            EXPECT_NE(code, 0);
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        } else {
            EXPECT_EQ(code, 0) << text;
            EXPECT_EQ(text, "null");
        }
        EXPECT_EQ(f.states(), c.states);
    }
    // A removed row leaves its photo.
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM images"), "3\n");
    // These methods belong to the local session. Called on the remote one they must be unknown,
    // not merely refused for their empty arguments, so the exact code is compared.
    for (char const* method : {"transferStart", "transferGet", "transferAll", "transferChangeState", "transferRemove"}) {
        auto const [code, text] = session_test::run(*f.remote, method, "{}");
        EXPECT_EQ(code, comm::exception::METHOD_NOT_FOUND) << method << ": " << text;
    }
}

TEST(TransferList, BackgroundStartsStandForTheirRows) {
    list_library f;
    end_all_calls(f);
    f.replies->multi = "[[" + photo("pi1", "n1", 5000, 40, 30) + "], []]";
    // A stored call of "transfer.start": its entry stands for the rows of its transfer (5).
    json::value const call = f.ok("bgCall", R"({"method": "transfer.start", "args": {)" + library_arg +
                                                R"(, "PeerImageIds": ["pi1"]}, "extra": {"Label": "mine"}})");
    // The call must have ended before the next one starts, or the two could take their ids 5 and 6
    // in the other order.
    ended_calls(f, "transfer.start", 1);
    // A call under the other name is not recognised, so the rows of its transfer (6) show.
    f.ok("bgCall", R"({"method": "transferStart", "args": {)" + library_arg + R"(, "PeerImageIds": ["pi1"]}})");
    ended_calls(f, "transferStart", 1);
    // Two failing calls with equal keys: the first listed stays.
    f.ok("bgCall", R"({"method": "transfer.start", "args": {"LibraryId": 1}, "extra": {"PeerId": "r7", "n": 1}})");
    f.ok("bgCall", R"({"method": "transfer.start", "args": {"LibraryId": 1}, "extra": {"PeerId": "r7", "n": 2}})");
    // Three ended calls under this name: the successful one from above and the two failures.
    json::array const listed = ended_calls(f, "transfer.start", 3);

    json::value const all = f.ok("transferAll");
    std::string summary;
    for (json::value const& e : all.get<json::array>()) {
        json::object const& o = e.get<json::object>();
        // An entry with a "CallId" stands for a background call and is written out whole; the
        // others come from transfer rows and are reduced to their transfer number.
        if (o.count(json::string("CallId"))) {
            summary += "call " + text_of(at(o, "TransferId")) + " " + text_of(e) + "\n";
            continue;
        }
        summary += "row " + std::to_string(Data::Lib::TransferId(at(o, "TransferId")).value()) + "\n";
    }
    std::string first_failed;
    // Finds the failed call that bgGet lists first, since which one comes first is decided by that
    // list and not by this test. The expected entry below carries n = 1, so that call has to be
    // the one listed first.
    for (json::value const& row : listed) {
        json::object const& o = row.get<json::object>();
        if (at(o, "extra").is_type<json::object>() && at(o, "extra").get<json::object>().count(json::string("n"))) {
            first_failed = text_of(at(o, "id"));
            break;
        }
    }
    // The keys of "extra" are merged with CallId and TransferId into one object, encoded in sorted
    // order.
    EXPECT_NE(summary.find("call null {\"CallId\":" + first_failed +
                           ",\"PeerId\":\"r7\",\"TransferId\":null,\"n\":1}\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("call " + T(5) + " {\"CallId\":" + text_of(call) + ",\"Label\":\"mine\",\"TransferId\":" +
                           T(5) + "}\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("row 6\n"), std::string::npos) << summary;
    // Transfer 5 is already represented by its call, so showing its row as well would list it
    // twice. Row 2 is missing for another reason: as in transferGet, it has no peer account.
    EXPECT_EQ(summary.find("row 5\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"n\":1"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"n\":2"), std::string::npos) << summary;
    EXPECT_NE(summary.find("row 1\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("row 2\n"), std::string::npos) << summary;
    end_all_calls(f);
}

} // namespace ui_transfers_test
