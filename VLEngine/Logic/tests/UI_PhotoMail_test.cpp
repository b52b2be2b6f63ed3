// The photo-mail interface methods in process: the listing, thumbnails and deletion of received mail on a
// library of the library session fixture; the acceptance of files into a library that a worker runs;
// the sending of photos to a scripted service behind the monitor's link source.

#include "LibraryDetail.hpp"
#include "library_session_fixture.hpp"
#include "run_program.hpp"
#include "session_test_support.hpp"

#include "Data/Identity.hpp"
#include "Data/Keys.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/PeerMonitor.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/ssl.hpp"
#include "cvext/Image.hpp"
#include "icache/tiger.hpp"
#include "json/amf3.hpp"

#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ui_photo_mail_test {

namespace {

namespace fs = std::filesystem;
using session_test::text_of;

// Wraps a plain name for lookups, since the JSON objects here are indexed by json::string.
json::string key(char const* k) {
    return json::string(k);
}

// Copies by explicit length, so zero bytes inside ciphertext or image data survive the conversion.
std::string as_string(stdx::binary const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// Gives the Base64 text of the Tiger hash, the form in which receive and add_photo store
// file_hash. The length is narrowed to 32 bits, so an input has to stay below 4 GiB.
std::string tiger_text(std::string const& bytes) {
    tiger_ctx ctx;
    tiger_init(ctx);
    tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return tiger_base64(tiger_final(ctx));
}

// Makes a flat image with one grey level in the three channels. Two calls with the same size but
// different levels serve as different photos with different hashes, as with levels 10 and 20
// below.
std::string jpeg(int width, int height, int level) {
    boost::shared_ptr<IplImage> img = cvCreateSharedImage(width, height, 8, 3);
    cvSet(img.get(), cvScalarAll(level));
    return as_string(Image(img).SaveJPEGData(85));
}

// A JPEG of noise, which compresses badly: large for its size.
std::string noisy_jpeg(int width, int height) {
    boost::shared_ptr<IplImage> img = cvCreateSharedImage(width, height, 8, 3);
    // The fixed seed makes the noise, and so the JPEG and its hash, the same in each run.
    std::uint32_t x = 12345;
    for (int row = 0; row < height; ++row)
        for (int i = 0; i < width * 3; ++i) {
            // Unsigned arithmetic wraps modulo 2^32 by definition. The pixel is taken from the top
            // byte because the low bits of such a generator repeat after short periods and would
            // compress better.
            x = x * 1103515245u + 12345u;
            // Rows are addressed through widthStep because an IplImage may pad its rows beyond
            // width * 3 bytes.
            img->imageData[row * img->widthStep + i] = static_cast<char>(x >> 24);
        }
    return as_string(Image(img).SaveJPEGData(95));
}

// Lets the JSON writer do the quoting and escaping, so that a name such as "Trip: 2020/summer" can
// be spliced into an argument text.
std::string quoted(std::string const& s) {
    return text_of(json::value(s));
}

// Ids as the local session reads them.
std::string email_id(long long n) {
    // Goes through the id type's own conversion, so the expected texts and the call arguments
    // follow the form the interface uses and no test spells it out.
    return text_of(Data::Lib::EmailId::to_json(Data::Lib::EmailId(n)));
}
std::string image_id(long long n) {
    return text_of(Data::Lib::ImageId(n).as_integer());
}
std::string peer_id(long long n) {
    return text_of(Data::User::PeerId::to_json(Data::User::PeerId(n)));
}

// An SQL string literal.
std::string sql_text(std::string const& s) {
    // Doubles each single quote, as SQL requires: it's becomes 'it''s'. Metadata documents pass
    // through here because a caption or name may contain a quote.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The code and text of a call's failure (1000 for an error outside the RPC layer's own), or 0 and the
// result as JSON.
std::pair<int, std::string> run(comm::state& s, std::string const& method, std::string const& args,
                                std::vector<std::string>* statuses = nullptr) {
    try {
        // Status values sent during the call are collected as JSON text when the caller asks for
        // them. The callback returns true whether or not they are kept.
        json::value_puller p =
            s.dispatch_call(json::string(method), session_test::args_of(args), [&](json::value const& v) {
                if (statuses) statuses->push_back(text_of(v));
                return true;
            });
        // The result is pulled inside the try block, so an error raised while the reply is being
        // produced is reported in the same way as one raised by the dispatch.
        return {0, text_of(p.to_value())};
    } catch (comm::exception const& e) {
        // This handler stands before the general one so that an RPC error keeps its own code and
        // is not reported as 1000.
        return {static_cast<int>(e.code()), e.what()};
    } catch (std::exception const& e) {
        return {1000, e.what()};
    }
}

// What find(1) sees below a folder, the library's data folder aside.
std::vector<std::string> listing(fs::path const& folder) {
    // Prints a type letter and the path relative to the folder, so the folder itself appears as "d
    // " with an empty path. Links show as "l" and are not followed. The doubled backslash leaves
    // the newline escape for find to interpret.
    auto const r = db_test::run(
        {"find", folder.string(), "-name", "Vellumo Data", "-prune", "-o", "-printf", "%y %P\\n"});
    std::vector<std::string> lines;
    std::string line;
    for (char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    // find reports entries in directory order, which is not fixed; sorting lets two listings be
    // compared for equality.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// fails when the file is absent.
std::string file_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the listing, thumbnails and deletion

struct mailbox : library_session_fixture::library_session {
    mailbox() {
        // The rows cover the cases of the listing: hash-a is shared by mails 1 and 2, hash-b
        // belongs to mail 1 alone and has NULL metadata, hash-c has a photo but state 3, mail 3
        // has no file rows, and hash-lone belongs to no mail. The "State":9 inside the metadata of
        // hash-a is there to collide with the state that the listing reports.
        exec("INSERT INTO quiverly_emails (emailid, email_hash, header, date_received) VALUES "
             "(1, '\"m1\"', '{\"from_account\":\"acct-ann\",\"subject\":\"one\"}', '20200101T000000'),"
             "(2, '\"m2\"', '{\"subject\":\"two\"}', '20200102T000000'),"
             "(3, '\"m3\"', '{}', '20200103T000000');"
             "INSERT INTO quiverly_files (file_hash, file_size, file_state) VALUES "
             "('hash-a', 10, 1), ('hash-b', 20, 1), ('hash-c', 30, 3), ('hash-lone', 5, 1);"
             "INSERT INTO quiverly_email_files (emailid, file_hash, file_metadata) VALUES "
             "(1, 'hash-a', '{\"caption\":\"a in one\",\"State\":9}'), (1, 'hash-b', NULL),"
             "(2, 'hash-a', '{\"caption\":\"a in two\"}'), (2, 'hash-c', '{}');"
             "INSERT INTO quiverly_thumbs (file_hash, file_thumbnail) VALUES ('hash-a', X'FFD80102FFD9');"
             // hash-a and hash-c have present photos in the library
             "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
             "present, "
             "add_date) VALUES (1, 10, 'hash-a', 1, 1, '20200101T000000', 1, '20200101T000000'),"
             "(2, 30, 'hash-c', 1, 1, '20200101T000000', 1, '20200101T000000');");
        // The rows are in place before the sessions open, so the first call already sees the whole
        // mailbox.
        open_sessions();
    }
    // "EmailId: file id state caption" per file, mails and files in a stable order.
    std::vector<std::string> summary(json::value const& mails) {
        // Flattens the reply to one line per file. Name and size are appended just where the file
        // entry has a name, which in these tests marks the placeholder of a mail without files.
        std::vector<std::string> out;
        for (auto const& m : mails.get<json::array>()) {
            json::object const& mail = m.get<json::object>();
            for (auto const& f : mail[key("Files")].get<json::array>()) {
                json::object const& file = f.get<json::object>();
                out.push_back(text_of(mail[key("EmailId")]) + ": " + text_of(file[key("FileId")]) + " " +
                              text_of(file[key("State")]) + " " + text_of(file[key("caption")]) +
                              (file.count(key("name"))
                                   ? " " + text_of(file[key("name")]) + " " + text_of(file[key("size")])
                                   : ""));
            }
        }
        // Sorting frees the expected list from the order in which the reply gives mails and files.
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace

// Each pair of file and mail once, with that mail's meta; state 0 for a usable file whose photo the
// library holds, the stored state otherwise; the placeholder for a mail without file rows.
TEST(PhotoMailInterface, ListsMailsWithTheirFiles) {
    mailbox f;
    json::value const mails = f.ok("quiverlyEmails");
    std::string const e1 = email_id(1), e2 = email_id(2), e3 = email_id(3);
    // hash-a shows 0 in both mails although its metadata says "State":9, so the document cannot
    // override the computed state. hash-b has no photo and keeps its stored 1. hash-c keeps 3 even
    // though its photo is present, because state 3 does not count as usable. Mail 3 yields the
    // placeholder, whose FileId is the mail's own id. hash-lone does not appear.
    EXPECT_EQ(f.summary(mails), (std::vector<std::string>{
                                    e1 + R"(: ["hash-a",)" + e1 + R"(] 0 "a in one")",
                                    e1 + R"(: ["hash-b",)" + e1 + R"(] 1 null)",
                                    e2 + R"(: ["hash-a",)" + e2 + R"(] 0 "a in two")",
                                    e2 + R"(: ["hash-c",)" + e2 + R"(] 3 null)",
                                    e3 + ": " + e3 + R"( 2 null "N/A" 0)",
                                }));
    // The header as stored; the same on a remote session, whose ids are typed.
    auto const& first = mails.get<json::array>()[0].get<json::object>();
    // Reads element 0 of the unsorted reply, so this also expects mail 1 to come first.
    EXPECT_EQ(text_of(first[key("Header")]), R"({"from_account":"acct-ann","subject":"one"})");
    auto const [code, text] = session_test::run(*f.remote, "quiverlyEmails");
    EXPECT_EQ(code, 0) << text;
}

TEST(PhotoMailInterface, ThumbnailsAndTheirRefusals) {
    mailbox f;
    // The id here holds just the hash, without the mail id that the listing puts beside it. The
    // stored blob FFD80102FFD9 is 6 bytes, which Base64 turns into the 8 characters "/9gBAv/Z";
    // Content-Length counts the 6 raw bytes.
    json::value const t = f.ok("quiverlyGetThumbnail", R"({"FileId":["hash-a"]})");
    // Key order is the RPC layer's business when it writes the reply.
    EXPECT_EQ(text_of(t),
              R"({"Cache-Control":"max-age=36000, public","Content":"/9gBAv/Z","Content-Length":6,)"
              R"("Content-Type":"image/jpeg"})");
    struct row {
        char const* args;
        char const* error;
    };
    // An empty id and a file without a thumbnail row are both answered as not found, while a value
    // of the wrong JSON type, a bare string or a number inside the array, fails while the
    // arguments are read.
    for (row const r :
         {row{R"({"FileId":[]})", "file not found"}, row{R"({"FileId":["hash-b"]})", "file not found"},
          row{R"({"FileId":"hash-a"})", "json::bad_get"}, row{R"({"FileId":[5]})", "json::bad_get"}}) {
        auto const [code, text] = run(*f.local, "quiverlyGetThumbnail", r.args);
        EXPECT_NE(code, 0) << r.args;
        EXPECT_NE(text.find(r.error), std::string::npos) << r.args << ": " << text;
    }
}

// Deleted mails leave the listing and come back with "undo"; once the undo record is let go, the files
// that only they used leave the table and the folder.
TEST(PhotoMailInterface, DeletionUndoAndPurge) {
    mailbox f;
    fs::path const folder = f.folder.path() / "lib" / Identity::library_data_folder / "quiverly";
    // The folder is made by hand because std::ofstream creates a file but not its parent folders.
    fs::create_directories(folder);
    // A stored file for hash-b, which only mail 1 uses; a Base64 hash text names it.
    std::string const b_text = tiger_text("b");
    // The hash is changed in both tables, since quiverly_email_files refers to the file by its
    // hash; changing one alone would detach the file from mail 1.
    f.exec("UPDATE quiverly_files SET file_hash = '" + b_text +
           "' WHERE file_hash = 'hash-b';"
           "UPDATE quiverly_email_files SET file_hash = '" +
           b_text + "' WHERE file_hash = 'hash-b';");
    fs::path const stored = folder / Data::Lib::QuiverlyFiles::file_name(b_text);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the deletion is tried.
    std::ofstream(stored) << "b";

    // Mail 1 is listed twice to show that a repeated id is accepted. The reply is the undo record
    // that is handed back below.
    json::value const record = f.ok("quiverlyDeleteEmails", R"({"EmailIds":[)" + email_id(1) + "," +
                                                                email_id(1) + "," + email_id(3) + "]}");
    std::vector<std::string> left;
    json::value const listed = f.ok("quiverlyEmails");
    for (auto const& m : listed.get<json::array>())
        left.push_back(text_of(m.get<json::object>()[key("EmailId")]));
    EXPECT_EQ(left, std::vector<std::string>{email_id(2)});
    f.undo(record);
    EXPECT_EQ(f.ok("quiverlyEmails").get<json::array>().size(), 3u);

    // The valid id of mail 2 stands before the bad one. The count of 3 afterwards shows that the
    // call did not delete mail 2 on its way to the refusal.
    auto const [code, text] =
        run(*f.local, "quiverlyDeleteEmails", R"({"EmailIds":[)" + email_id(2) + R"(,"x"]})");
    EXPECT_NE(code, 0);
    EXPECT_EQ(f.ok("quiverlyEmails").get<json::array>().size(), 3u) << "a refused id deletes nothing";

    // The session's undo state lets go of the deletion when the session goes.
    f.ok("quiverlyDeleteEmails", R"({"EmailIds":[)" + email_id(1) + "]}");
    // While the session still holds the undo record the file has to stay on disk, because an undo
    // would need it again.
    EXPECT_TRUE(fs::exists(stored));
    f.local.reset();
    EXPECT_FALSE(fs::exists(stored));
    // The row of the renamed hash-b is gone with its file. hash-a stays because mail 2 still uses
    // it, and hash-lone stays although no mail uses it, so the purge is limited to files of the
    // deleted mails.
    EXPECT_EQ(f.rows("SELECT file_hash FROM quiverly_files ORDER BY 1"), "hash-a\nhash-c\nhash-lone\n");
}

namespace {

// ---- acceptance into a library that a worker runs

struct PhotoMailAccepting : testing::Test {
    // The user database and the monitor settings are set up before the library is created, and the
    // library exists before the session that works on it.
    void SetUp() override {
        library_session_fixture::start_event_threads();
        comm::local_id_string = "VLEngine/test";
        library_session_fixture::create_user_database(dir.path());
        Logic::Library::detail::set_monitor_settings(library_session_fixture::quick_monitor_settings());
        detection = library_session_fixture::queue_only_detection();
        fs::create_directories(library);
        fs::create_directories(outside);
        // The returned handle is dropped at once. From here on the tests reach the open library
        // through the current worker and close it explicitly in TearDown.
        Logic::Library::createLibrary(library, detection).reset();
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
        // receive writes straight into this folder, and its stream would fail without an error if
        // the folder were missing.
        fs::create_directories(store());
    }
    void TearDown() override {
        // Releases in the reverse order of SetUp: the session before the library it uses, then the
        // detection object given to the library, and the user database last.
        session.reset();
        Logic::Library::closeLibrary();
        detection.reset();
        Data::UserDB::close();
    }

    fs::path store() const { return library / Identity::library_data_folder / "quiverly"; }
    // Uses the worker's own database handle, so it must be called while a library is open; without
    // a current worker the pointer would be null.
    dba::db_sqlite db() const { return Logic::library_internal::current_worker()->db; }
    void exec(std::string const& sql) { library_session_fixture::exec_sql(db(), sql); }
    // Ends each row with a newline. In the expected texts below columns are separated by "|" and a
    // NULL reads as "-".
    std::string rows(std::string const& sql) {
        std::string out;
        for (auto const& row : library_session_fixture::row_texts(db(), sql))
            out += row + "\n";
        return out;
    }

    // A received file in the store, its rows, and the mail it came in with its meta document.
    std::string receive(std::string const& bytes, int email, json::object const& meta) {
        // The hash is computed from the bytes and also names the stored file, so the copy matches
        // its row until a test alters it on purpose.
        std::string const hash = tiger_text(bytes);
        std::ofstream(store() / Data::Lib::QuiverlyFiles::file_name(hash), std::ios::binary) << bytes;
        // OR IGNORE lets several files arrive in the same mail: the second call for mail 1 keeps
        // the existing mail row and adds just the file. file_state is left to the column's
        // default, which later checks read back as 1.
        exec("INSERT OR IGNORE INTO quiverly_emails (emailid, email_hash, header, date_received) VALUES (" +
             std::to_string(email) + ", '\"m" + std::to_string(email) +
             "\"', '{}', '20200101T000000');"
             "INSERT INTO quiverly_files (file_hash, file_size) VALUES ('" +
             hash + "', " + std::to_string(bytes.size()) +
             ");"
             "INSERT INTO quiverly_email_files (emailid, file_hash, file_metadata) VALUES (" +
             std::to_string(email) + ", '" + hash + "', " + sql_text(text_of(json::value(meta))) + ");");
        return hash;
    }
    // Builds the FileIds argument as a list of [hash, mail id] pairs, the same shape the listing
    // returns as FileId.
    static std::string file_ids(std::vector<std::pair<std::string, int>> const& ids) {
        json::array a;
        for (auto const& [h, e] : ids) {
            json::array p;
            p.push_back(json::value(h));
            p.push_back(Data::Lib::EmailId::to_json(Data::Lib::EmailId(e)));
            a.push_back(json::value(std::move(p)));
        }
        return text_of(json::value(a));
    }

    // Waits for work that the library's worker does on its own time, by testing the condition
    // again after each idle pass. It returns false when there is no worker or a wait times out
    // with the condition still unmet, and gives up after 200 passes.
    bool settle(std::function<bool()> const& done) {
        for (int pass = 0; pass < 200; ++pass) {
            auto const w = Logic::library_internal::current_worker();
            if (!w) return false;
            // The pass counter is read before the condition is tested. A pass that finishes
            // between the test and the wait then ends the wait at once; read the other way round,
            // that pass would be missed and the wait could run to its limit.
            std::uint64_t const seen = w->idle_passes();
            if (done()) return true;
            // After a timeout of 20 seconds the condition gets one last test, in case it came true
            // without a further idle pass.
            if (!w->wait_idle_pass(seen, std::chrono::seconds(20)) && !done()) return false;
        }
        return done();
    }

    std::pair<int, std::string> call(std::string const& method, std::string const& args) {
        return run(*session, method, args);
    }
    // Returns the reply text unchanged, which is the new album's id as JSON and can be spliced
    // directly into an AlbumId argument.
    std::string album(std::string const& name) {
        auto const [code, text] = call("newAlbum", R"({"Name":)" + quoted(name) + "}");
        EXPECT_EQ(code, 0) << text;
        return text;
    }

    // Declared before the members that use it: library and outside are initialised from its path,
    // and members are destroyed in reverse order, so the folder outlives them.
    db_test::temp_dir dir;
    fs::path library = dir.path() / "lib";
    fs::path outside = dir.path() / "outside";
    boost::shared_ptr<Logic::FaceDetection> detection;
    boost::shared_ptr<Logic::LocalUI> session;
};

// Throws when the text is not a JSON object, which ends the test at that point.
json::object parse(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

} // namespace

// An accepted photo lands in the folder named after the album, carries the sender's date, caption, edits
// and faces, and the worker files it into the album; the listing then reports it as taken in.
TEST_F(PhotoMailAccepting, WritesIntoTheAlbumFolderWithTheSendersMetadata) {
    // The name contains a colon and a slash. Both become underscores in the folder name expected
    // below, so the slash does not create a second folder level.
    std::string const id = album("Trip: 2020/summer");
    // The four faces differ in what identifies and places them: eyes with a point, a point with a
    // size and angle, an external id without a name, and a bare point.
    json::object const meta = parse(
        R"({"date":"20190704T123000","date_precision":3,"caption":"fireworks","manipulations":[{"Rotate":90}],)"
        R"("faces":[{"name":[" Ann ","Lee"],"ids":["ext-ann"],"eye_left":[1.5,2],"eye_right":[3,4],"point":[9,9]},)"
        R"({"name":["Bob"],"ids":["ext-bob"],"point":[10,20],"size":[30,40],"angle":5},)"
        R"({"ids":["ext-ann"],"point":[7,8]},{"point":[1,2]}]})");
    std::string const photo = jpeg(32, 24, 80);
    std::string const hash = receive(photo, 1, meta);
    auto const [code, text] =
        call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{hash, 1}}) + R"(,"AlbumId":)" + id + "}");
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(text, "null");
    fs::path const written =
        library / "Trip_ 2020_summer" / (Data::Lib::QuiverlyFiles::file_name(hash) + ".jpg");
    EXPECT_EQ(file_bytes(written), photo);
    // The call can return before the worker has registered the file, so the test waits until the
    // image row is marked present before it reads the other columns.
    ASSERT_TRUE(
        settle([&] { return rows("SELECT present FROM images WHERE file_hash = '" + hash + "'") == "1\n"; }));
    EXPECT_EQ(
        rows("SELECT image_date_precision, caption, manipulations, processed, image_date_orig IS NOT NULL "
             "FROM images WHERE file_hash = '" +
             hash + "'"),
        "3|fireworks|[{\"Rotate\":90}]|1|1\n");
    // Compares just the day, the first eight characters of the stored date.
    EXPECT_EQ(rows("SELECT substr(image_date, 1, 8) FROM images"), "20190704\n");
    // Face 1 has eyes, so its point [9,9] is not stored as a tag, and " Ann " is trimmed. Face 2
    // has a size, so its point becomes the corner of a box: x 10, height 40, rotation 5. Face 3
    // has no name but resolves to Ann Lee through "ext-ann", which face 1 introduced. Face 4 has
    // neither and goes to the person named Unknown.
    EXPECT_EQ(
        rows("SELECT p.first_name, p.last_name, f.left_eye_x, f.right_eye_y, f.bbox_x, f.bbox_h, "
             "f.bbox_rotate, "
             "f.tag_x, f.tag_y FROM faces f JOIN persons p ON p.personid = f.personid ORDER BY f.faceid"),
        "Ann|Lee|1.5|4.0|-|-|-|-|-\n"
        "Bob|-|-|-|10|40|5.0|-|-\n"
        "Ann|Lee|-|-|-|-|-|7|8\n"
        "-|Unknown|-|-|-|-|-|1|2\n");
    EXPECT_EQ(rows("SELECT externalid FROM external_persons WHERE externalid LIKE 'ext-%' ORDER BY 1"),
              "ext-ann\next-bob\n");
    // Album membership is waited for separately, because the image row can be marked present
    // before the worker has filed it into the album.
    ASSERT_TRUE(settle([&] {
        return rows("SELECT count(*) FROM album_images ai JOIN images i ON i.imageid = ai.imageid WHERE "
                    "i.file_hash = '" +
                    hash + "'") == "1\n";
    }));
    json::value const mails = json::decode_json(json::string(call("quiverlyEmails", "{}").second));
    EXPECT_NE(text_of(mails).find(R"("State":0)"), std::string::npos) << text_of(mails);
    // Accepting it again does nothing: its photo is in the library.
    auto const again = call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{hash, 1}}) + "}");
    // This call names no album or folder, so a second copy would have landed in the library's top
    // folder; the check below looks there.
    EXPECT_EQ(again.first, 0) << again.second;
    EXPECT_FALSE(fs::exists(library / (Data::Lib::QuiverlyFiles::file_name(hash) + ".jpg")));
}

// Stored copies that are empty or changed are marked, logged with both hashes, and not written.
TEST_F(PhotoMailAccepting, MissingAndChangedCopiesAreMarked) {
    // Both photos come in the same mail and differ just in grey level, which gives them different
    // hashes and so separate rows.
    std::string const a = receive(jpeg(8, 8, 10), 1, {});
    std::string const b = receive(jpeg(8, 8, 20), 1, {});
    // Opening with trunc empties the first copy, while the next line appends one byte to the
    // second, so that its content no longer matches the hash that names it.
    std::ofstream(store() / Data::Lib::QuiverlyFiles::file_name(a), std::ios::trunc);
    std::ofstream(store() / Data::Lib::QuiverlyFiles::file_name(b), std::ios::binary | std::ios::app) << "x";
    auto const [code, text] =
        call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{a, 1}, {b, 1}}) + "}");
    ASSERT_EQ(code, 0) << text;
    // The first column tells whether the row is file a. Sorted by state, the changed copy b comes
    // first with 3 and the emptied copy a follows with 4.
    EXPECT_EQ(rows("SELECT file_hash = '" + a + "', file_state FROM quiverly_files ORDER BY 2"),
              "0|3\n1|4\n");
    // The single entry is the library folder itself. No destination was given, so a written file
    // would have shown up here.
    EXPECT_EQ(listing(library), std::vector<std::string>{"d "});
}

// Destinations that would leave the library are refused before anything is made: "..", an absolute
// path, and a folder reached through a link that leads out. A file in the way of a folder gives way to
// the name followed by a number.
TEST_F(PhotoMailAccepting, DestinationsStayInsideTheLibrary) {
    std::string const hash = receive(jpeg(8, 8, 30), 1, {});
    fs::create_directories(outside / "target");
    fs::create_directory_symlink(outside / "target", library / "out");
    std::ofstream(library / "busy") << "a file";
    fs::create_directory_symlink(outside / "target", library / "busy0");
    std::vector<std::string> const before = listing(library);
    std::vector<std::string> const outside_before = listing(outside);
    // "a/../../x" climbs out after first entering a folder, and "./a" is refused although it would
    // stay inside. "busy/x" cannot use the file "busy", moves on to "busy0", and is refused
    // because that link leads out, so the check has to cover the substituted name as well.
    for (char const* destination : {"../x", "a/../../x", "/tmp/x", "out", "out/deeper", "./a", "busy/x"}) {
        auto const [code, text] =
            call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{hash, 1}}) +
                                            R"(,"DestinationFolder":)" + quoted(destination) + "}");
        EXPECT_EQ(code, static_cast<int>(comm::exception::MALFORMED_CALL)) << destination << ": " << text;
        // Comparing the whole tree shows that no leading folder, such as "a" in "a/../../x", was
        // created before the refusal.
        EXPECT_EQ(listing(library), before) << destination;
        EXPECT_EQ(listing(outside), outside_before) << destination;
    }
    // A folder made from an album's name follows the same rule.
    std::string const out_album = album("out");
    {
        // The album is named "out", so its folder name meets the link made above and has to be
        // refused just like an explicit destination.
        auto const [code, text] = call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{hash, 1}}) +
                                                                  R"(,"AlbumId":)" + out_album + "}");
        EXPECT_EQ(code, static_cast<int>(comm::exception::MALFORMED_CALL)) << text;
        EXPECT_EQ(listing(outside), outside_before);
    }
    // The refusals leave the file's state as it was, which is why the same hash can be accepted
    // again at the end of this test.
    EXPECT_EQ(rows("SELECT file_state FROM quiverly_files"), "1\n");

    // A link at the target's name is taken like a file: nothing is written through it.
    std::string const second = receive(jpeg(8, 8, 31), 1, {});
    std::string const name = Data::Lib::QuiverlyFiles::file_name(second);
    fs::create_directories(library / "in");
    // The link points at a file that does not exist. An existence test that follows links would
    // call the name free, and opening it for writing would create the file outside the library.
    fs::create_symlink(outside / "target" / "written-through", library / "in" / (name + ".jpg"));
    {
        auto const [code, text] = call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{second, 1}}) +
                                                                  R"(,"DestinationFolder":"in"})");
        ASSERT_EQ(code, 0) << text;
    }
    EXPECT_FALSE(fs::exists(outside / "target" / "written-through"));
    // The number goes between the name and the extension, so the file still ends in ".jpg".
    EXPECT_TRUE(fs::exists(library / "in" / (name + "0.jpg")));

    // A file in the way of a folder, with a plain folder next to it.
    fs::remove(library / "busy0");
    // With the link "busy0" removed, that name is free, so the path "busy/in" is created as
    // "busy0/in" beside the file that blocks it.
    auto const [code, text] = call("quiverlyAcceptFiles", R"({"FileIds":)" + file_ids({{hash, 1}}) +
                                                              R"(,"DestinationFolder":"busy/in"})");
    ASSERT_EQ(code, 0) << text;
    EXPECT_TRUE(fs::exists(library / "busy0" / "in" / (Data::Lib::QuiverlyFiles::file_name(hash) + ".jpg")));
}

// The call's refusals of its arguments.
TEST_F(PhotoMailAccepting, ArgumentRefusals) {
    struct row {
        std::string args;
        char const* error;
    };
    // A one-element id without its mail id reads as an unknown file and not as a malformed
    // argument. An unknown album is refused even when the list of files is empty, so the album is
    // checked regardless of whether there is anything to write.
    row const rows_[] = {
        {R"({"FileIds":[["h"]]})", "file not found"},
        {R"({"FileIds":[],"AlbumId":)" + text_of(Data::Lib::AlbumId(999).as_integer()) + "}",
         "album not found"},
        {R"({"FileIds":"h"})", "json::bad_get"},
        {R"({"FileIds":[[5,)" + email_id(1) + "]]}", "json::bad_get"},
        {R"({"FileIds":[],"DestinationFolder":5})", "json::bad_get"},
    };
    for (auto const& r : rows_) {
        auto const [code, text] = call("quiverlyAcceptFiles", r.args);
        EXPECT_NE(code, 0) << r.args;
        EXPECT_NE(text.find(r.error), std::string::npos) << r.args << ": " << text;
    }
}

// A write that fails (a destination on a full file system) fails the call naming it, leaves no partial
// file, and does not keep the other files from being written; the failed file keeps its state and its
// prepared record, so that accepting it again writes it. Runs in a child process of this binary in a
// private mount namespace, where the test mounts a small tmpfs of its own.
TEST(PhotoMailAcceptingFull, RunsInAPrivateMountNamespace) {
    char const* const variable = "VL_PHOTO_MAIL_IN_NAMESPACE";
    // The variable marks the child process. Without this check a child that ran this test would
    // start another child in turn.
    if (std::getenv(variable)) GTEST_SKIP() << "already inside the namespace";
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    // The link is resolved here, in this process. Passed on as it is, /proc/self/exe would name
    // the unshare program by the time it was followed.
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env{std::string(variable) + "=1"};
    // Settings of the outer run, such as a filter, sharding or a report file, come in GTEST_
    // variables. They are dropped so that the child follows just the filter on its command line.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("GTEST_", 0) != 0) env.push_back(*e);
    // Private propagation keeps the mount made by the child from appearing in the namespace of
    // this process, and the mount disappears with the child's namespace.
    std::vector<std::string> const argv{
        "unshare",         "--mount", "--propagation",
        "private",         self,      "--gtest_filter=PhotoMailAccepting.FailedWriteLeavesNoPartialFile",
        "--gtest_color=no"};
    auto const [code, output] = json_test::run_program(argv, {.env = env, .with_stderr = true});
    EXPECT_EQ(code, 0) << output;
    // A zero exit code is not enough, because a skipped test or a filter that matches nothing also
    // exits with 0. The output has to show that one test ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

TEST_F(PhotoMailAccepting, FailedWriteLeavesNoPartialFile) {
    // In an ordinary run of the binary the test stops here, before it mounts anything. SetUp and
    // TearDown still run.
    if (!std::getenv("VL_PHOTO_MAIL_IN_NAMESPACE")) GTEST_SKIP() << "runs inside a private mount namespace";
    fs::path const small = library / "small";
    fs::create_directories(small);
    // A 64 KiB file system is too small for the photo of more than 100000 bytes checked below, yet
    // has room for the two short files.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
    std::string const big = noisy_jpeg(300, 300);
    ASSERT_GT(big.size(), 100000u);
    // The file that fails is listed between two that fit, so the checks on a and c cover files on
    // both sides of it. The contents are plain text, which the acceptance writes without needing a
    // decodable image.
    std::string const a = receive("small photo a", 1, {});
    std::string const b = receive(big, 1, parse(R"({"caption":"too big"})"));
    std::string const c = receive("small photo c", 1, {});
    auto const [code, text] =
        call("quiverlyAcceptFiles",
             R"({"FileIds":)" + file_ids({{a, 1}, {b, 1}, {c, 1}}) + R"(,"DestinationFolder":"small"})");
    fs::path const b_target = small / (Data::Lib::QuiverlyFiles::file_name(b) + ".jpg");
    EXPECT_NE(code, 0);
    // The message has to contain the full path of the target, which tells the caller which of the
    // three files failed.
    EXPECT_EQ(text.find("error while writing to: " + b_target.string()) != std::string::npos, true) << text;
    EXPECT_FALSE(fs::exists(b_target));
    EXPECT_EQ(file_bytes(small / (Data::Lib::QuiverlyFiles::file_name(a) + ".jpg")), "small photo a");
    EXPECT_EQ(file_bytes(small / (Data::Lib::QuiverlyFiles::file_name(c) + ".jpg")), "small photo c");
    EXPECT_EQ(rows("SELECT file_state FROM quiverly_files WHERE file_hash = '" + b + "'"), "1\n");
    // The row with the sender's caption was made before the write and stays with present 0, the
    // record that a later acceptance can build on.
    EXPECT_EQ(rows("SELECT caption, present FROM images WHERE file_hash = '" + b + "'"), "too big|0\n");
    ::umount2(small.c_str(), MNT_DETACH);
}

namespace {

// ---- sending

// The photo-mail service of a sender: synchronous calls recorded in order, "fileSend" answering null for
// a cipher hash it already holds.
struct sending_service {
    // Held while a call is recorded and answered. The tests read the recorded calls without it,
    // after the interface method has returned.
    std::mutex m;
    std::vector<std::pair<std::string, json::object>> calls;
    // Keeps the cipher hashes seen so far. It is separate from the list of calls, so a test can
    // clear the calls and the service still remembers the uploads.
    std::set<std::string> held;
    int handles = 0;

    // The returned functions refer to this object, so it has to outlive the links it hands out.
    Logic::PeerMonitor::peer_link link() {
        Logic::PeerMonitor::peer_link l;
        // The asynchronous call is a stub that neither records nor answers; what the tests examine
        // goes through call_sync.
        l.call = [](std::string const&, json::object const&, boost::function<void(json::object const&)>) {};
        l.call_sync = [this](std::string const& method, json::object const& args) {
            std::lock_guard<std::mutex> g(m);
            calls.emplace_back(method, args);
            if (method == "fileSend") {
                std::string const hash = args[key("hash")].get<json::string>().str();
                // insert reports false for a hash that is already held, and the null answer tells
                // the sender to skip the blocks. A new hash gets the next handle, beginning with
                // "upload-1".
                if (!held.insert(hash).second) return json::value();
                return json::value("upload-" + std::to_string(++handles));
            }
            return json::value();
        };
        return l;
    }
};

struct sender : library_session_fixture::library_session {
    sending_service service;
    // Set when the code under test asks for a link, so a test can show that a call was refused
    // before it reached for the service.
    bool connected = false;
    dba::db_sqlite user;

    sender() {
        user = *Data::UserDB::get();
        // Peers 1 and 2 have state 0 and serve as valid recipients. Peer 3 exists with state 1 and
        // is there to be refused.
        user_sql("INSERT INTO config_vars (name, val) VALUES ('reg/user/Email', '\"me@x.org\"'),"
                 "('reg/user/AccountId', '\"acct-me\"');"
                 "INSERT INTO peers (peerid, account_id, link_id, link_hash, peer_state) VALUES "
                 "(1, 'acct-b', 'link-b', 'H1', 0), (2, 'acct-c', 'link-c', 'H2', 0), (3, 'acct-d', "
                 "'link-d', 'H3', 1);");
        // Replaces the monitor's source of links with the scripted service. It also checks that
        // the sender asks for the photo-mail engine and is willing to wait for the link.
        Logic::PeerMonitor::set_peer_link_source([this](std::string const& engine, bool wait) {
            EXPECT_EQ(engine, Identity::photo_mail_engine_id);
            EXPECT_TRUE(wait);
            connected = true;
            return service.link();
        });
    }
    ~sender() {
        // The installed source captures this object, so it is removed before the members go. A
        // derived destructor runs before that of its base, so the user database handle is released
        // before the library session is torn down.
        Logic::PeerMonitor::set_peer_link_source({});
        user = dba::db_sqlite();
    }
    void user_sql(std::string const& sql) {
        // The statements take effect at commit; an exception from exec leaves the function before
        // that point.
        dba::unique_transaction t(user);
        t.read_handle().exec(sql);
        t.commit();
    }
    // A photo file in the library folder with its row.
    std::string add_photo(int id, std::string const& bytes, std::string const& extra_columns = "",
                          std::string const& extra_values = "") {
        std::string const name = "p" + std::to_string(id) + ".jpg";
        std::ofstream(folder.path() / "lib" / name, std::ios::binary) << bytes;
        std::string const hash = tiger_text(bytes);
        // The extra columns and values are spliced in directly, so both must begin with a comma
        // and match in number. The path in image_files is relative to the library folder, where
        // the file was just written.
        exec("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
             "image_date_precision, present, add_date" +
             extra_columns + ") VALUES (" + std::to_string(id) + ", " + std::to_string(bytes.size()) + ", '" +
             hash + "', 8, 8, '20190704T123000', 4, 1, '20200101T000000'" + extra_values +
             ");"
             "INSERT INTO image_files (file_path, imageid) VALUES ('" +
             name + "', " + std::to_string(id) + ");");
        return hash;
    }
};

// Takes the key as raw bytes. It serves for the sealed meta key and for the meta documents, while
// the photos themselves are opened with the function of Data::Lib::Images.
std::string decrypt(stdx::binary const& bytes, stdx::binary const& k) {
    return as_string(comm::ssl::decrypt_fragment(bytes.data(), bytes.size(), k));
}

} // namespace

// Two recipients: the photos go up once, in 16384-byte slices with "final" on the last, each file named
// by the Tiger hash of its ciphertext and decrypting to the photo; one message per recipient, in
// ascending account hash, whose sealed key opens with the MD5 of that recipient's link id to the same
// meta key, which opens each meta document.
TEST(PhotoMailSending, UploadsOnceAndSealsPerRecipient) {
    sender f;
    // The sizes lie on both sides of a slice boundary: 16383 bytes still fit one slice after
    // encryption, 16384 bytes spill over into a second.
    std::string a(16383, '\0'), b(16384, '\0');
    // One loop fills both buffers. Its last pass, i = 16383, wraps to index 0 of the shorter one
    // and rewrites that byte, so the index stays in range. The different factors give the two
    // photos different contents.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i * 7 + 3), a[i % a.size()] = static_cast<char>(i * 13 + 1);
    std::string const ha = f.add_photo(1, a, ", caption, manipulations", ", 'lake', '[{\"Rotate\":90}]'");
    std::string const hb = f.add_photo(2, b);
    // Face 1 has eyes and a tag point, face 2 a tag point alone, and face 3 a box. Face 4 belongs
    // to no person. Only Ann has an external id.
    f.exec("INSERT INTO persons (personid, first_name, last_name) VALUES (1, 'Ann', 'Lee'), (2, 'Bob', NULL);"
           "INSERT INTO external_persons (externalid, personid) VALUES ('ext-ann', 1);"
           "INSERT INTO faces (faceid, imageid, personid, left_eye_x, left_eye_y, right_eye_x, right_eye_y, "
           "tag_x, tag_y) "
           "VALUES (1, 1, 1, 1.5, 2, 3, 4, 9, 9);"
           "INSERT INTO faces (faceid, imageid, personid, tag_x, tag_y) VALUES (2, 1, 2, 5, 6);"
           "INSERT INTO faces (faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (3, 2, 2, "
           "1, 2, 3, 4);"
           "INSERT INTO faces (faceid, imageid, tag_x, tag_y) VALUES (4, 2, 1, 1);");
    f.open_sessions();
    std::vector<std::string> statuses;
    auto const [code, text] = run(*f.local, "vellersPushPhotos",
                                  R"({"PeerIds":[)" + peer_id(1) + "," + peer_id(2) + R"(],"ImageIds":[)" +
                                      image_id(1) + "," + image_id(2) + R"(],"Subject":"hi"})",
                                  &statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(text, "null");

    // 32767 plain bytes make 2 blocks, 2 recipients, 1: total 5; "complete" only grows and ends at total.
    long long last = -1;
    // The total is worked out from the plain sizes: 16383 + 16384 = 32767 bytes, rounded up to 2
    // blocks. The upload itself takes 3 slices because encryption adds padding, and "complete"
    // still has to end at exactly 5.
    for (auto const& s : statuses) {
        json::object const o = json::decode_json(json::string(s)).get<json::object>();
        EXPECT_EQ(o[key("total")].get<long long>(), 5) << s;
        EXPECT_GE(o[key("complete")].get<long long>(), last) << s;
        last = o[key("complete")].get<long long>();
    }
    EXPECT_EQ(last, 5);
    EXPECT_NE(statuses.back().find(R"("localizationId":123)"), std::string::npos);
    EXPECT_NE(statuses.front().find(R"("localizationId":120)"), std::string::npos);

    std::map<std::string, std::string> uploaded;  // handle -> bytes
    std::map<std::string, std::string> handle_of; // cipher hash -> handle
    std::vector<json::object> messages;
    std::string pending_hash;
    for (auto const& [method, args] : f.service.calls) {
        if (method == "fileSend") {
            pending_hash = args[key("hash")].get<json::string>().str();
            // Repeats the numbering of the scripted service. The right side of the assignment is
            // evaluated before the new entry is made, so the first hash sees size 0 and gets
            // "upload-1".
            handle_of[pending_hash] = "upload-" + std::to_string(handle_of.size() + 1);
        } else if (method == "fileSendBlock") {
            std::string const handle = args[key("handle")].get<json::string>().str();
            std::string const data = as_string(args[key("data")].get<json::binary>());
            EXPECT_LE(data.size(), 16384u);
            // Slices are joined in the order of the calls, so the hash check further down also
            // proves that they were sent in order.
            uploaded[handle] += data;
            bool const last_block = args[key("final")].get<bool>();
            // Fails when a slice shorter than 16384 bytes arrives without the final flag.
            EXPECT_EQ(last_block, data.size() < 16384u || uploaded[handle].size() % 16384 != 0 || last_block);
        } else if (method == "emailSend") {
            messages.push_back(args);
        }
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_LT(messages[0][key("to")].get<json::array>()[0].get<json::string>().str(),
              messages[1][key("to")].get<json::array>()[0].get<json::string>().str());
    // A message names its recipient by account hash alone, so this table leads back to the link id
    // needed to open that recipient's sealed key.
    std::map<std::string, std::string> link_of{{Data::User::Peers::make_account_hash("acct-b"), "link-b"},
                                               {Data::User::Peers::make_account_hash("acct-c"), "link-c"}};
    std::string meta_key;
    for (auto const& m : messages) {
        EXPECT_EQ(text_of(m[key("from")]), R"("me@x.org")");
        EXPECT_EQ(text_of(m[key("from_account")]), R"("acct-me")");
        EXPECT_EQ(text_of(m[key("subject")]), R"("hi")");
        std::string const to = m[key("to")].get<json::array>()[0].get<json::string>().str();
        stdx::binary const sealed = m[key("meta_link")].get<json::binary>();
        // The padding adds a whole block when the input is an exact multiple of 16 bytes, so the
        // 16-byte key seals to 32 bytes.
        EXPECT_EQ(sealed.size(), 32u);
        std::string const k = decrypt(sealed, comm::ssl::md5_to_bin(link_of.at(to)));
        EXPECT_EQ(k.size(), 16u);
        // The first message supplies the key and the second has to yield the same one, which is
        // what allows both to carry an identical list of files.
        if (meta_key.empty()) meta_key = k;
        EXPECT_EQ(k, meta_key);
        EXPECT_EQ(text_of(m[key("files")]), text_of(messages[0][key("files")]));
    }
    json::array const files = messages[0][key("files")].get<json::array>();
    ASSERT_EQ(files.size(), 2u);
    std::map<std::string, json::object> meta_of;
    for (auto const& v : files) {
        json::object const entry = v.get<json::object>();
        std::string const cipher_hash = entry[key("hash")].get<json::string>().str();
        // at throws when a listed file was not uploaded, so a missing upload ends the test here
        // and does not pass as empty data.
        std::string const bytes = uploaded.at(handle_of.at(cipher_hash));
        EXPECT_EQ(tiger_text(bytes), cipher_hash);
        // The size in the entry is that of the ciphertext; the plain size is inside the encrypted
        // meta document.
        EXPECT_EQ(entry[key("size")].get<long long>(), static_cast<long long>(bytes.size()));
        json::object const meta = json::decode(stdx::binary(decrypt(entry[key("meta")].get<json::binary>(),
                                                                    stdx::binary(meta_key))))
                                      .get<json::object>();
        std::string const plain_hash = meta[key("hash")].get<json::string>().str();
        // The plain hash from the meta document is what opens the photo. A recipient therefore
        // needs the meta key first, then the document, then the photo.
        EXPECT_EQ(as_string(Data::Lib::Images::decrypt_fragment(stdx::binary(bytes), plain_hash)),
                  plain_hash == ha ? a : b);
        meta_of[plain_hash] = meta;
    }
    // Face 1 is described by its eyes, so the tag point [9,9] is left out. Bob has no external id,
    // so his face has no "ids", and his missing last name appears as null.
    EXPECT_EQ(text_of(json::value(meta_of.at(ha))),
              std::string(R"({"caption":"lake","date":"20190704T123000","date_precision":4,"faces":[)") +
                  R"({"eye_left":[1.5,2],"eye_right":[3,4],"ids":["ext-ann"],"name":["Ann","Lee"]},)" +
                  R"({"name":["Bob",null],"point":[5,6]}],"hash":)" + quoted(ha) +
                  R"(,"manipulations":[{"Rotate":90}],"size":16383})");
    // A missing caption is sent as null while missing manipulations are left out. The box becomes
    // point and size with angle 0, as no rotation was stored. Face 4 has no person and does not
    // appear.
    EXPECT_EQ(text_of(json::value(meta_of.at(hb))),
              std::string(R"({"caption":null,"date":"20190704T123000","date_precision":4,"faces":[)") +
                  R"({"angle":0,"name":["Bob",null],"point":[1,2],"size":[3,4]}],"hash":)" + quoted(hb) +
                  R"(,"size":16384})");
    // AMF3 writes whole reals as integers; the receiver reads either.
    // Plain sizes 16383 and 16384 encrypt to 16384 and 16400 bytes: one and two blocks.
    std::vector<std::size_t> blocks;
    for (auto const& [method, args] : f.service.calls)
        if (method == "fileSendBlock")
            blocks.push_back(as_string(args[key("data")].get<json::binary>()).size());
    std::sort(blocks.begin(), blocks.end());
    // The 16384 bytes of the first photo go as one slice and the 16400 of the second as 16384 +
    // 16. Three slices for two recipients also show that nothing was uploaded twice.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{16, 16384, 16384}));

    // The same photo again: "fileSend" answers null and no block goes.
    f.service.calls.clear();
    // The service still holds the cipher hash from the first push, so encrypting the same photo
    // again has to produce the same ciphertext for the upload to be skipped.
    auto const again = run(*f.local, "vellersPushPhotos",
                           R"({"PeerIds":[)" + peer_id(1) + R"(],"ImageIds":[)" + image_id(2) + "]}");
    ASSERT_EQ(again.first, 0) << again.second;
    std::vector<std::string> methods;
    for (auto const& c : f.service.calls)
        methods.push_back(c.first);
    // The message is still sent, since the recipient needs it even when the file is already on the
    // service.
    EXPECT_EQ(methods, (std::vector<std::string>{"fileSend", "emailSend"}));
}

// "AlbumIds" alone sends the albums' covers, each once even when two albums share it.
TEST(PhotoMailSending, AlbumsSendTheirCoversOnce) {
    sender f;
    f.add_photo(1, "cover one");
    f.add_photo(2, "cover two");
    f.add_photo(3, "not a cover");
    // Albums 1 and 2 share photo 1 as cover and album 3 has photo 2. Photo 3 is in album 1 without
    // being its cover, so sending whole albums would show up as a third upload.
    f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumbid) VALUES"
           " (1, NULL, 'event', 'A', 1), (2, NULL, 'event', 'B', 1), (3, NULL, 'event', 'C', 2);"
           "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (1, 3), (2, 1), (3, 2);");
    f.open_sessions();
    auto const album = [](long long n) { return text_of(Data::Lib::AlbumId(n).as_integer()); };
    auto const [code, text] = run(*f.local, "vellersPushPhotos",
                                  R"({"PeerIds":[)" + peer_id(1) + R"(],"AlbumIds":[)" + album(1) + "," +
                                      album(2) + "," + album(3) + "]}");
    ASSERT_EQ(code, 0) << text;
    std::size_t sends = 0;
    for (auto const& c : f.service.calls)
        sends += c.first == "fileSend";
    // Three albums lead to two uploads: the shared cover goes once.
    EXPECT_EQ(sends, 2u);
    // With a single recipient the last recorded call is its message, which lists the same two
    // files.
    EXPECT_EQ(f.service.calls.back().second[key("files")].get<json::array>().size(), 2u);
}

TEST(PhotoMailSending, RefusalsBeforeTheService) {
    sender f;
    f.add_photo(1, "bytes");
    f.open_sessions();
    struct row {
        std::string args;
        int code;
        char const* text;
    };
    int const not_found = static_cast<int>(comm::exception::NOT_FOUND_ERROR);
    // A valid peer listed first does not save the call when another is refused. Peer 3, present
    // with state 1, gets the same answer as peer 9, which does not exist. An empty list of
    // recipients is no error: the call returns null without asking for a link.
    row const rows[] = {
        {R"({"PeerIds":[)" + peer_id(1) + "," + peer_id(3) + R"(],"ImageIds":[)" + image_id(1) + "]}",
         not_found, "peer not found"},
        {R"({"PeerIds":[)" + peer_id(9) + R"(],"ImageIds":[)" + image_id(1) + "]}", not_found,
         "peer not found"},
        {R"({"PeerIds":[)" + peer_id(1) + R"(],"ImageIds":[)" + image_id(7) + "]}", not_found,
         "images not found"},
        {R"({"PeerIds":[],"ImageIds":[)" + image_id(1) + "]}", 0, "null"},
    };
    for (auto const& r : rows) {
        std::vector<std::string> statuses;
        auto const [code, text] = run(*f.local, "vellersPushPhotos", r.args, &statuses);
        EXPECT_EQ(code, r.code) << r.args << ": " << text;
        EXPECT_NE(text.find(r.text), std::string::npos) << r.args << ": " << text;
        EXPECT_TRUE(statuses.empty()) << r.args;
        // The fixture is shared by the rows and this flag is not reset, so one row that connects
        // would make the rows after it fail as well.
        EXPECT_FALSE(f.connected) << r.args;
        EXPECT_TRUE(f.service.calls.empty()) << r.args;
    }
    // A remote session does not have the method.
    auto const [code, text] = session_test::run(*f.remote, "vellersPushPhotos", R"({"PeerIds":[]})");
    EXPECT_NE(code, 0) << text;
}

} // namespace ui_photo_mail_test
