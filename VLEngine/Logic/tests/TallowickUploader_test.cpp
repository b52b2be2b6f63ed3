// The upload service client in process: a recording double of the service behind the uploader's
// connection seam answers as the service's reply table requires, with scripted faults. Photos are drawn
// by PIL; the packets' pictures are read back with PIL and the thumbnails compared with the stored rows.
// The client's process-wide maps outlive a test, so every test uploads photos of its own ids.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/RegManager.hpp"
#include "Logic/TallowickUploader.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tallowick_uploader_test {

namespace {

namespace fs = std::filesystem;
using Data::Lib::ImageId;
using Logic::TallowickUploader;
using session_test::at;
using session_test::text_of;

// Runs the interpreter with the given arguments and returns its output without trailing newlines,
// so that callers can compare it with a one-line literal. A non-zero exit is recorded as a test
// failure but does not stop the test: the output is returned all the same, and a comparison made
// with it will usually fail as well.
std::string python(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    auto [status, out] = session_test::run_program(args);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Turns a photo's row id into the id the interface calls take: photo 3 becomes 3 * 16 + 5 = 53.
// Only requests through the interface need it; the uploader's own upload() and the SQL in these
// tests use the plain row id.
std::string I(long long n) {
    return std::to_string(n * 16 + 5);
}
// The same for albums, with 3 added in place of 5: album 1 becomes 19. Photo and album ids
// therefore never coincide, even for equal row ids.
std::string A(long long n) {
    return std::to_string(n * 16 + 3);
}

// Gives two upper-case digits per byte, for use inside an SQL X'...' blob literal: "t" (0x74)
// becomes "74". The loop variable is unsigned because a negative char would index outside the
// digit table.
std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Needs a value that already holds binary; base64 text is not converted here. The length is passed
// explicitly, so zero bytes inside a JPEG do not cut the string short.
std::string bytes_of(json::value const& v) {
    json::binary const& b = v.get<json::binary>();
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// The service double: every call recorded; replies as the service gives them unless a fault is
// scripted for a method.
struct service_double {
    struct call {
        std::string method;
        json::object args;
    };
    // Guards calls, connections and sets. It is not recursive, so no method may call another one
    // that locks it while holding it.
    std::mutex m;
    std::vector<call> calls;
    // Counts the attempts to open a connection, including those refused while reachable is false.
    int connections = 0;
    // Numbers the sets started, and clear() leaves it alone: hashes stay distinct for the whole
    // life of the double, so a test can tell a new set from a remembered one.
    int sets = 0;
    bool reachable = true;
    // Replaces the reply of a method (after the call was recorded); null leaves it as it is.
    std::function<json::value(std::string const&, json::object const&, json::value)> fault;

    // Builds the normal reply first and then lets the fault replace it. Methods without a branch
    // of their own, such as commitUpload and rollbackUpload, get a bare success. The mutex is held
    // only while the set number is drawn, so the fault runs unlocked and may call back into an
    // uploader that reaches this double again.
    json::value answer(std::string const& method, json::object const& args) {
        json::object reply;
        reply[json::string("success")] = json::value(true);
        if (method == "startSetUpload") {
            std::lock_guard<std::mutex> l(m);
            reply[json::string("hash")] = json::value("set" + std::to_string(++sets));
        } else if (method == "uploadPhoto") {
            reply[json::string("hash")] = at(args, "hash");
        } else if (method == "sendInvite") {
            reply[json::string("set_hash")] = at(args, "set_hash");
            // text_of gives the JSON text of the address, quotes included, so the invitation hash
            // reads inv-"a@b". This is why the expected replies further down contain escaped
            // quotes.
            reply[json::string("inv_hash")] = json::value("inv-" + text_of(at(args, "email")));
        }
        json::value out(std::move(reply));
        // The fault sees the finished reply and may return it, alter it or throw; an exception
        // leaves through the service call into the uploader.
        if (fault) out = fault(method, args, out);
        return out;
    }
    // An empty function stands for a service that cannot be reached. The function returned
    // otherwise holds a plain pointer to this double, so the double must outlive every connection
    // taken from it.
    TallowickUploader::service_call open() {
        std::lock_guard<std::mutex> l(m);
        ++connections;
        if (!reachable) return {};
        return [this](std::string const& method, json::object const& args) {
            {
                // The call is recorded before it is answered, so calls whose reply is faulty or
                // throws are listed too. The inner block releases the mutex first, because
                // answer() locks it again for startSetUpload and would otherwise deadlock.
                std::lock_guard<std::mutex> l(m);
                calls.push_back({method, args});
            }
            return answer(method, args);
        };
    }
    std::vector<std::string> methods() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        for (auto const& c : calls)
            out.push_back(c.method);
        return out;
    }
    // Returns copies in call order. Tests index the result directly, so a method that was never
    // called must be ruled out beforehand, for instance by comparing methods().
    std::vector<call> of(std::string const& method) {
        std::lock_guard<std::mutex> l(m);
        std::vector<call> out;
        for (auto const& c : calls)
            if (c.method == method) out.push_back(c);
        return out;
    }
    // Forgets what was recorded but keeps the set counter, the fault and reachable; tests that
    // script a fault have to remove it themselves.
    void clear() {
        std::lock_guard<std::mutex> l(m);
        calls.clear();
        connections = 0;
    }
};

std::string joined(std::vector<std::string> const& v) {
    std::string out;
    for (auto const& s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// Runs the uploader inside a real library session, with only the connection to the service
// replaced. Photos are real JPEG files with matching database rows, so renditions, captions,
// albums and faces come from the same data the engine would read.
class Uploader : public testing::Test, public library_session_fixture::library_session {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        // The source shares ownership of the double. It answers only for the upload service's
        // engine id; a client that asked for another engine would get an empty call, the same as
        // an unreachable service, and the uploads here would fail.
        TallowickUploader::set_connection_source([s = service](std::string const& engine) {
            return engine == Identity::upload_service_engine_id ? s->open()
                                                                : TallowickUploader::service_call();
        });
        open_sessions();
    }
    // The connection source is set through a static function and does not belong to one uploader,
    // so it is taken out again here; this also drops its share in the double.
    void TearDown() override { TallowickUploader::set_connection_source({}); }

    // A one-colour JPEG drawn by PIL with its image row, file row and a stored thumbnail.
    void add_photo(long long id, int width, int height, std::string const& manipulations = "NULL",
                   std::string const& caption = "NULL", int hidden = 0, int present = 1) {
        fs::path const p = folder.path() / ("photo_" + std::to_string(id) + ".jpg");
        // The red value comes from the id, modulo 256: photo 3 gets 111, photo 11 gets 407 - 256 =
        // 151. Different colours give the photos different file contents, and with them different
        // hashes, which the invitation tests use to name photos.
        python({"-c",
                "import sys; from PIL import Image; Image.new('RGB', (int(sys.argv[2]), int(sys.argv[3])), "
                "(int(sys.argv[4]) % 256, 90, 30)).save(sys.argv[1], 'JPEG', quality=85)",
                p.string(), std::to_string(width), std::to_string(height), std::to_string(id * 37)});
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        // The manipulations and caption arguments are pasted in as SQL, so a text needs its own
        // single quotes and the default is the word NULL. The stored thumbnail is the plain text
        // "thumb-<id>", not a picture: a packet that carries it shows that the stored bytes were
        // sent and not a newly drawn image.
        exec(
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date,"
            " serial_number, processed, present, hidden, manipulations, caption) VALUES (" +
            std::to_string(id) + ", " + std::to_string(fs::file_size(p)) + ", '" + hash + "', " +
            std::to_string(width) + ", " + std::to_string(height) +
            ", '20200101T000000', '20200101T000000', 1,"
            " 2, " +
            std::to_string(present) + ", " + std::to_string(hidden) + ", " + manipulations + ", " + caption +
            ");"
            "INSERT INTO image_files(file_path, imageid) VALUES ('" +
            p.string() + "', " + std::to_string(id) +
            ");"
            "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail, version) VALUES (" +
            std::to_string(id) + ", 1, X'" + hex("thumb-" + std::to_string(id)) + "', 2);");
    }
    void set_user(std::string const& key, json::value const& value) {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config(*udb).setValue(key, value);
        t.commit();
    }
    std::string picture(json::value const& content) {
        fs::path const out = folder.path() / ("content_" + std::to_string(++pictures) + ".jpg");
        std::string const b = bytes_of(content);
        // The stream is a temporary and is closed at the end of this statement, so the whole file
        // is on disk before the script opens it. The counter in the name keeps each picture of a
        // test in a file of its own.
        std::ofstream(out, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return python({std::string(VL_SOURCE_DIR) + "/tools/photo_delivery_check.py", "info", out.string()});
    }
    // An upload of the ids straight on a new uploader, with its statuses.
    json::value upload(std::set<long long> const& ids, std::vector<std::string>* statuses = nullptr) {
        std::set<ImageId> set;
        for (long long id : ids)
            set.insert(ImageId(id));
        // Each call constructs a new uploader. When a second upload of the same photos sends
        // nothing, the knowledge of the set must therefore come from state shared between
        // uploaders.
        return TallowickUploader::construct()->upload(set, [statuses](json::object const& s) {
            if (statuses) statuses->push_back(text_of(json::value(s)));
        });
    }

    std::shared_ptr<service_double> service = std::make_shared<service_double>();
    int pictures = 0;
};

// The expected text of one status object. The comparison is made on text, so the keys have to
// stand in the order in which the object is written out, which is alphabetical.
std::string status(long long complete, long long total, char const* step, long long localization) {
    return R"({"action":"TallowickUpload","complete":)" + std::to_string(complete) + R"(,"localizationId":)" +
           std::to_string(localization) + R"(,"step":")" + step + R"(","total":)" + std::to_string(total) +
           "}";
}

// One set through the interface: the set info, then one packet per photo in ascending id with its
// rendition, stored thumbnail, caption, edited size, albums and face tags.
TEST_F(Uploader, InterfaceUploadSendsTheSet) {
    // The rows go in out of order and the request below names photo 3 before photo 1, so the
    // ascending order of the packets cannot come from either.
    add_photo(3, 1000, 500, "NULL", "'At the lake'");
    add_photo(1, 300, 200, R"('[{"rotate":90}]')");
    add_photo(2, 64, 48, "NULL", "NULL", 1);
    add_photo(4, 64, 48, "NULL", "NULL", 0, 0);
    // Photo 3 is requested by id and belongs to both albums, yet goes up once. Photo 2 comes in
    // only as the cover of album 2, and since it is no member its album text stays empty. The
    // faces cover three cases: complete, without tag and person, and without a box but with a
    // person who has no first name.
    exec("INSERT INTO albums(albumid, album_parentid, album_name, thumbid) VALUES (1, NULL, 'Trip', 4),"
         " (2, NULL, 'Zoo', 2);"
         "INSERT INTO album_images(albumid, imageid) VALUES (1, 3), (2, 3), (1, 4);"
         "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'Ann', 1), (2, NULL, 1);"
         "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, "
         "dirty_sem)"
         " VALUES (1, 3, 1, 100, 50, 100, 60, 40, 40, 0), (2, 3, NULL, NULL, NULL, 300, 200, 20, 20, 0),"
         " (3, 3, 2, 10, 10, NULL, NULL, NULL, NULL, 0);");
    // Both values carry stray white space on purpose: the request must hold "acc-7" and "Ann B",
    // trimmed at both ends.
    set_user(Data::User::ConfigKeys::reg_user_account_id, json::value("  acc-7 "));
    set_user(Data::User::ConfigKeys::remote_display_name, json::value("Ann B\n"));

    // Photo 4 is named by album 1's cover but not present; album 2's cover is the hidden photo 2.
    json::value const reply = ok("tallowickUpload", R"({"ImageIds":[)" + I(3) + "," + I(1) + "," + I(4) +
                                                        R"(],"AlbumIds":[)" + A(1) + "," + A(2) + "]}");
    EXPECT_EQ(text_of(reply),
              R"({"hash":"set1","link":")" + std::string(Identity::upload_link_prefix) + R"(set1"})");
    EXPECT_EQ(joined(service->methods()), "startSetUpload,uploadPhoto,uploadPhoto,uploadPhoto");
    EXPECT_EQ(text_of(json::value(service->of("startSetUpload")[0].args)),
              R"({"eid":"acc-7","is_secure":false,"uname":"Ann B"})");

    auto const packets = service->of("uploadPhoto");
    ASSERT_EQ(packets.size(), 3u);
    // Collected in packet order, the thumbnails show at once which photo each packet belongs to;
    // the checks by index below rely on that order.
    std::vector<std::string> thumbnails;
    for (auto const& p : packets) {
        EXPECT_EQ(text_of(at(p.args, "hash")), "\"set1\"");
        EXPECT_EQ(text_of(at(p.args, "ext")), "\"jpg\"");
        thumbnails.push_back(bytes_of(at(p.args, "thumbnail")));
    }
    EXPECT_EQ(thumbnails, (std::vector<std::string>{"thumb-1", "thumb-2", "thumb-3"}));
    // Photo 1, turned: its rendition and its size follow the edit.
    EXPECT_EQ(picture(at(packets[0].args, "content")), "JPEG 200 300");
    EXPECT_EQ(text_of(at(packets[0].args, "width")) + "x" + text_of(at(packets[0].args, "height")),
              "200x300");
    // Missing data takes three forms in a packet: no caption is null, no album is an empty text,
    // and no faces is an empty array.
    EXPECT_EQ(text_of(at(packets[0].args, "caption")), "null");
    EXPECT_EQ(text_of(at(packets[0].args, "album")), "\"\"");
    EXPECT_EQ(text_of(at(packets[0].args, "tags")), "[]");
    // A photo smaller than the 640 x 480 limit keeps its size and is not enlarged.
    EXPECT_EQ(picture(at(packets[1].args, "content")), "JPEG 64 48");
    EXPECT_EQ(text_of(at(packets[1].args, "album")), "\"\"");
    // Photo 3: reduced within 640 x 480, two albums, three faces.
    EXPECT_EQ(picture(at(packets[2].args, "content")), "JPEG 640 320");
    // Width and height describe the edited photo at full size, not the rendition: 1000 x 500 is
    // stated here while the picture sent was scaled by 0.64 to 640 x 320.
    EXPECT_EQ(text_of(at(packets[2].args, "width")) + "x" + text_of(at(packets[2].args, "height")),
              "1000x500");
    EXPECT_EQ(text_of(at(packets[2].args, "caption")), "\"At the lake\"");
    EXPECT_EQ(text_of(at(packets[2].args, "album")), "\"Trip, Zoo\"");
    json::array const& tags = at(packets[2].args, "tags").get<json::array>();
    ASSERT_EQ(tags.size(), 3u);
    json::object const& first = tags[0].get<json::object>();
    EXPECT_EQ(text_of(at(first, "ImageTag")), "[100,50]");
    EXPECT_EQ(text_of(at(first, "name")), "\"Ann\"");
    // The box row holds centre and size, the packet holds corners: centre (100, 60) with size 40 x
    // 40 gives 100 - 20 = 80 and 60 - 20 = 40 here, and (120, 80) for the opposite corner.
    EXPECT_EQ(text_of(at(first, "ImageTopLeft")), "[80,40]");
    EXPECT_EQ(text_of(at(first, "ImageBottomRight")), "[120,80]");
    // Face 2 has no stored tag, so its point has to be worked out from its box; that it is an
    // array and not null is checked here, the arithmetic in TagPoint below.
    EXPECT_TRUE(at(tags[1].get<json::object>(), "ImageTag").is_type<json::array>());
    EXPECT_EQ(text_of(at(tags[1].get<json::object>(), "name")), "null");
    EXPECT_EQ(text_of(at(tags[2].get<json::object>(), "ImageTopLeft")), "null");
    EXPECT_EQ(text_of(at(tags[2].get<json::object>(), "name")), "null");

    // Each rendition is the interface's own rendering at the same size.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Packets arrive in ascending id and photos 1 to 3 were sent, so index i belongs to photo
        // i + 1.
        long long const id = i + 1;
        json::value const delivered =
            local
                ->dispatch_call(
                    json::string("getPhoto"),
                    session_test::args_of(R"({"ImageId":)" + I(id) + R"(,"MaxWidth":640,"MaxHeight":480})"),
                    {})
                .to_value();
        // Compares the JPEG bytes and not just the dimensions, so both paths must render and
        // encode alike. EXPECT_TRUE keeps the binary data out of a failure message.
        EXPECT_TRUE(bytes_of(at(delivered.get<json::object>(), "Content")) ==
                    bytes_of(at(packets[i].args, "content")))
            << "photo " << id;
    }

    // The same selection again: nothing sent, the same link.
    service->clear();
    // The request differs from the first one, with three ids and no albums, but it selects the
    // same photos and so finds the same set. The single connection counted since clear() shows
    // that the uploader connects even when nothing needs sending.
    EXPECT_EQ(ok("tallowickUpload", R"({"ImageIds":[)" + I(1) + "," + I(2) + "," + I(3) + "]}"), reply);
    EXPECT_TRUE(service->methods().empty());
    EXPECT_EQ(service->connections, 1);
}

// Statuses of a set sent, of a set known already and of an empty one; save, cancel and the new set after
// a cancel.
TEST_F(Uploader, StatusesSaveAndCancel) {
    for (long long id : {11, 12, 13})
        add_photo(id, 40, 30);
    std::vector<std::string> statuses;
    json::value const first = upload({11, 12, 13}, &statuses);
    // The total is the number of photos plus two, here 3 + 2 = 5: one step for connecting, one for
    // starting the set, then one per photo. The count in a status is the number of steps already
    // done, hence 0 while connecting and 2 for the first photo.
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            status(0, 5, "Connecting to Tallowick", 103),
                            status(1, 5, "Starting photo set upload", 100),
                            status(2, 5, "Uploading photo(s)", 101), status(3, 5, "Uploading photo(s)", 101),
                            status(4, 5, "Uploading photo(s)", 101), status(5, 5, "Upload complete", 102)}));
    statuses.clear();
    EXPECT_EQ(upload({11, 12, 13}, &statuses), first);
    // A known set goes from 0 straight to the full total, without statuses for the start or the
    // photos.
    EXPECT_EQ(statuses, (std::vector<std::string>{status(0, 5, "Connecting to Tallowick", 103),
                                                  status(5, 5, "Upload complete", 102)}));
    statuses.clear();
    EXPECT_EQ(text_of(upload({}, &statuses)), R"({"hash":"","link":""})");
    // Without photos the total is 0 + 2 = 2 and the reply has an empty hash and link; no set is
    // started.
    EXPECT_EQ(statuses, (std::vector<std::string>{status(0, 2, "Connecting to Tallowick", 103),
                                                  status(2, 2, "Upload complete", 102)}));
    // Photo 99 has no row. An id that selects nothing is not an error and ends like an empty
    // selection.
    EXPECT_EQ(text_of(ok("tallowickUpload", R"({"ImageIds":[)" + I(99) + "]}")), R"({"hash":"","link":""})");

    service->clear();
    std::string const hash = at(first.get<json::object>(), "hash").get<json::string>().str();
    EXPECT_EQ(text_of(ok("tallowickSave", R"({"hash":")" + hash + R"("})")), "null");
    // A hash that is not text is not refused: the call still goes out, with an empty hash, as the
    // second recorded call shows.
    EXPECT_EQ(text_of(ok("tallowickSave", R"({"hash":5})")), "null");
    EXPECT_EQ(text_of(ok("tallowickCancel", R"({"hash":")" + hash + R"("})")), "null");
    auto const calls = service->calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method + text_of(json::value(calls[0].args)),
              "commitUpload{\"hash\":\"" + hash + "\"}");
    EXPECT_EQ(calls[1].method + text_of(json::value(calls[1].args)), "commitUpload{\"hash\":\"\"}");
    EXPECT_EQ(calls[2].method + text_of(json::value(calls[2].args)),
              "rollbackUpload{\"hash\":\"" + hash + "\"}");

    // The cancelled set is forgotten: the same photos go up as a new set.
    service->clear();
    // The double never gives out a set number twice, so a differing reply proves that a new set
    // was started.
    json::value const again = upload({11, 12, 13});
    EXPECT_NE(again, first);
    EXPECT_EQ(joined(service->methods()), "startSetUpload,uploadPhoto,uploadPhoto,uploadPhoto");
}

// Faulty replies end the upload at once with the table's errors; a failed set is not remembered.
TEST_F(Uploader, FaultyReplies) {
    for (long long id : {21, 22})
        add_photo(id, 40, 30);
    // Each row names the method whose reply is altered, the alteration, the expected error code
    // and text, the calls that may have been made by then, and a piece of the log. A fault in
    // startSetUpload must leave no uploadPhoto behind it, and a fault in the first photo must keep
    // the second from being sent.
    struct {
        char const* what;
        char const* method;
        std::function<json::value(json::value)> reply;
        int code;
        char const* error;
        char const* sent;
        char const* line;
    } const cases[] = {
        {"success as text", "startSetUpload",
         [](json::value r) {
             // Only a real boolean counts as success; the text "true" is treated as a refusal. As
             // the reply gives no error details, the log shows them as null.
             json::object o = r.get<json::object>();
             o[json::string("success")] = json::value("true");
             return json::value(o);
         },
         comm::exception::RUNTIME_ERROR, "tallowick error", "startSetUpload",
         "WARNING: tallowick error: (type: null) null"},
        {"no hash", "startSetUpload",
         [](json::value r) {
             json::object o = r.get<json::object>();
             o.erase(json::string("hash"));
             return json::value(o);
         },
         comm::exception::CONNECTION_FAILURE, "tallowick: Problem with json communication", "startSetUpload",
         "WARNING: tallowick: Problem with json communication"},
        {"null reply", "uploadPhoto", [](json::value) { return json::value(); },
         comm::exception::CONNECTION_FAILURE, "tallowick: Problem with json communication",
         "startSetUpload,uploadPhoto", "WARNING: tallowick: Problem with json communication"},
        {"photo hash differs", "uploadPhoto",
         [](json::value r) {
             json::object o = r.get<json::object>();
             // The expected log piece stops at "set" because the number depends on the sets
             // started by the rows before it; with this order it is set4.
             o[json::string("hash")] = json::value("other");
             return json::value(o);
         },
         comm::exception::RUNTIME_ERROR, "tallowick error", "startSetUpload,uploadPhoto",
         "WARNING: tallowick error: Hash returned: other is not the same as hash stored: set"},
        {"error reply", "uploadPhoto",
         [](json::value) -> json::value { throw comm::data_error("refused by the service"); },
         comm::exception::DATA_ERROR, "refused by the service", "startSetUpload,uploadPhoto",
         "INFO: tallowick: Uploading photos"},
    };
    // All rows use the same two photos. If a failed set were remembered, the next row would find
    // it and send nothing, so the startSetUpload expected in each row also checks that failures
    // are forgotten.
    for (auto const& c : cases) {
        service->clear();
        service->fault = [&c](std::string const& method, json::object const&, json::value r) {
            return method == c.method ? c.reply(r) : r;
        };
        // Cleared for each row, since several rows expect the same line and an earlier one would
        // satisfy the search.
        log.clear();
        try {
            upload({21, 22});
            ADD_FAILURE() << c.what << ": no error";
        } catch (comm::exception const& e) {
            EXPECT_EQ(static_cast<int>(e.code()), c.code) << c.what;
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
        EXPECT_EQ(joined(service->methods()), c.sent) << c.what;
        EXPECT_NE(logged().find(c.line), std::string::npos) << c.what << "\n" << logged();
    }
    service->fault = {};
    service->clear();
    upload({21, 22});
    EXPECT_EQ(joined(service->methods()), "startSetUpload,uploadPhoto,uploadPhoto");

    // From here open() hands out an empty call. All three methods must report this the same way,
    // and with empty arguments, so the connection is checked before missing arguments could
    // matter.
    service->reachable = false;
    for (char const* method : {"tallowickUpload", "tallowickSave", "tallowickCancel"}) {
        auto const [code, text] = call(method, "{}");
        EXPECT_EQ(text, "tallowick: Cannot establish connection at this time") << method;
        EXPECT_EQ(code, comm::exception::CONNECTION_FAILURE) << method;
    }
}

// A second operation that reaches the same object while it works finds it busy.
TEST_F(Uploader, BusyObject) {
    add_photo(31, 40, 30);
    boost::shared_ptr<TallowickUploader> const uploader = TallowickUploader::construct();
    std::string inner;
    // The fault runs in the middle of the upload's own service call and uses the same object
    // again. The uploader has to refuse and not wait, because the upload cannot go on until this
    // function returns. The exception is caught here so that it does not end the outer upload,
    // which receives its normal reply.
    service->fault = [&](std::string const& method, json::object const&, json::value r) {
        if (method == "startSetUpload") {
            try {
                uploader->commit("x");
            } catch (comm::exception const& e) {
                inner = e.what();
            }
        }
        return r;
    };
    uploader->upload({ImageId(31)}, {});
    EXPECT_EQ(inner, "tallowick: Already active");
    EXPECT_NE(logged().find("tallowick: Already active"), std::string::npos);
    // Done, the object takes the next operation.
    service->fault = {};
    // This must not throw: it shows that the busy state ended together with the upload.
    uploader->commit("x");
    EXPECT_NE(logged().find("TallowickUploader constructed"), std::string::npos);
}

// Invitations: a secure set and the invitation through the service, the set reused for the same
// photos, no photos as an empty set hash, and no more than five tries per address.
TEST_F(Uploader, Invitations) {
    add_photo(41, 40, 30);
    add_photo(42, 40, 30, "NULL", "NULL", 0, 0);
    // Invitations name photos by the 32-character file hash and not by id; substr cuts the query's
    // text down to it.
    std::string const h41 = rows("SELECT file_hash FROM images WHERE imageid = 41").substr(0, 32);
    std::string const h42 = rows("SELECT file_hash FROM images WHERE imageid = 42").substr(0, 32);
    // Tries are counted per address, so this test needs one that no other test uses.
    std::string const email = "friend-" + std::to_string(::getpid()) + "@example.test";

    // A photo that is no longer present ends the invitation's upload (the attempt counts).
    EXPECT_THROW(TallowickUploader::construct()->send_invite({h42}, email), comm::not_found_error);
    EXPECT_EQ(joined(service->methods()), "startSetUpload");
    service->clear();
    // Second try. A hash that matches no photo is passed over, unlike the absent photo above, and
    // the rest is sent.
    json::value const sent = TallowickUploader::construct()->send_invite({h41, "nohash"}, email);
    EXPECT_EQ(text_of(sent), R"({"hash":"inv-\")" + email + R"(\"","photos_uploaded":true})");
    EXPECT_EQ(joined(service->methods()), "startSetUpload,uploadPhoto,sendInvite");
    EXPECT_EQ(text_of(at(service->of("startSetUpload")[0].args, "is_secure")), "true");
    // text_of keeps the quotes around the hash, so the expected text below inserts it without
    // adding any.
    std::string const set = text_of(at(service->of("uploadPhoto")[0].args, "hash"));
    EXPECT_EQ(text_of(json::value(service->of("sendInvite")[0].args)),
              R"({"email":")" + email + R"(","set_hash":)" + set + "}");

    service->clear();
    TallowickUploader::construct()->send_invite({h41}, email);
    EXPECT_EQ(joined(service->methods()), "sendInvite");
    service->clear();
    // Fourth try, after the reuse of the set in the third. No photo is left, so no set is started,
    // yet the invitation is still sent.
    EXPECT_EQ(text_of(TallowickUploader::construct()->send_invite({"nohash"}, email)),
              R"({"hash":"inv-\")" + email + R"(\"","photos_uploaded":false})");
    EXPECT_EQ(text_of(json::value(service->of("sendInvite")[0].args)),
              R"({"email":")" + email + R"(","set_hash":""})");
    // A failed try counts too: this is the fifth.
    service->fault = [](std::string const&, json::object const&, json::value) { return json::value(); };
    EXPECT_THROW(TallowickUploader::construct()->send_invite({}, email), comm::connection_failure);
    service->fault = {};
    service->clear();
    log.clear();
    // The sixth try for this address gives null without opening a connection, which tells the
    // caller to send the invitation by the standard method. The tries before it were the absent
    // photo, two with h41, one with only an unknown hash, and the null reply.
    EXPECT_TRUE(TallowickUploader::construct()->send_invite({h41}, email).is_null());
    EXPECT_EQ(service->connections, 0);
    EXPECT_NE(logged().find("tallowick: Tried 6 times to send with tallowick with a maximum of 5 retries.\n"
                            "Sending using standard method."),
              std::string::npos)
        << logged();
    // Another address still gets through, so the limit is kept for each address and not for the
    // service as a whole.
    EXPECT_FALSE(TallowickUploader::construct()->send_invite({}, "other-" + email).is_null());
}

// An invitation with photos through the account link: the account server's invitation id makes the
// engine upload a secure set and send the invitation through the upload service, then hand the service's
// answer to the account server; after five tries for the address in this run the photos go as thumbnails.
TEST_F(Uploader, InvitationThroughTheAccountLink) {
    using Logic::RegManager;
    add_photo(51, 40, 30);
    std::string const hash = rows("SELECT file_hash FROM images WHERE imageid = 51").substr(0, 32);
    std::string const email = "linked-" + std::to_string(::getpid()) + "@example.test";
    library_session_fixture::exec_sql(
        *Data::UserDB::get(), "INSERT INTO main.peers (peer_email, invite_message, invite_images, peer_state,"
                              " peer_sn) VALUES ('" +
                                  email + "', 'hello', '[\"" + hash + "\"]', 1, 0)");
    Data::RuntimeSettings::set(Data::RuntimeSettings::server_ca, account_test::fixture("ca.pem"));
    account_test::captured_log waiting;
    std::vector<json::object> photo_calls;
    for (int run = 1; run <= 6; ++run) {
        account_test::standin s(
            folder.path(),
            {"server",
             R"({"setUserRegistration":[{"reply":{"Email":"me@example.test","EmailConfirmed":true,)"
             R"("AccountId":"me-1"}}],"linkGet":[{"reply":[]}],)"
             R"("inviteRequest":[{"reply":"invite-)" +
                 std::to_string(run) + R"("}]})",
             false});
        RegManager::test_settings t;
        t.default_host = "localhost";
        t.default_port = std::to_string(s.port());
        t.download_host = "127.0.0.1:1";
        // The waits are cut to milliseconds so that a run reaches its idle shutdown, the event
        // awaited below, quickly.
        t.periods.first_wait = std::chrono::milliseconds(10);
        t.periods.first_wait_override = std::chrono::milliseconds(10);
        t.periods.retry_unit = std::chrono::milliseconds(10);
        t.periods.short_idle = std::chrono::milliseconds(50);
        t.periods.long_idle = std::chrono::milliseconds(100);
        t.periods.email_wait = std::chrono::seconds(5);
        RegManager::set_test_settings(t);
        // The log is kept across the runs, so the count is taken before the start and one more
        // line is awaited. Waiting for a fixed count of one would be met at once from the second
        // run on.
        std::size_t const idle = waiting.sink->count("RegConnection: idle connection shutdown\n");
        RegManager::lock_instance()->start();
        EXPECT_TRUE(waiting.sink->wait_for("RegConnection: idle connection shutdown\n", idle + 1));
        RegManager::lock_instance()->stop();
        for (auto const& c : s.calls())
            if (text_of(at(c, "method")) == "\"invitePhotos\"")
                photo_calls.push_back(at(c, "args").get<json::object>());
        // The list grows by exactly one call per run; the checks after the loop index it by run
        // number and depend on this.
        ASSERT_EQ(photo_calls.size(), static_cast<std::size_t>(run)) << "run " << run;
    }
    RegManager::set_test_settings(std::nullopt);
    Data::RuntimeSettings::erase(Data::RuntimeSettings::server_ca);

    // Only the first run uploads the photo. Runs two to five reuse the set and send just the
    // invitation, and the sixth does not call the service at all.
    EXPECT_EQ(joined(service->methods()),
              "startSetUpload,uploadPhoto,sendInvite,sendInvite,sendInvite,sendInvite,"
              "sendInvite");
    EXPECT_EQ(text_of(at(service->of("startSetUpload")[0].args, "is_secure")), "true");
    std::string const set = text_of(at(service->of("uploadPhoto")[0].args, "hash"));
    EXPECT_EQ(text_of(json::value(service->of("sendInvite")[0].args)),
              R"({"email":")" + email + R"(","set_hash":)" + set + "}");
    for (int run = 1; run <= 5; ++run)
        EXPECT_EQ(text_of(json::value(photo_calls[run - 1])),
                  R"({"InviteId":"invite-)" + std::to_string(run) +
                      R"(","Photos":[],"URLData":{"hash":"inv-\")" + email +
                      R"(\"","photos_uploaded":true}})");
    // After the limit the account server gets the photos themselves: no URLData, and in Photos the
    // stored thumbnail, recognisable by its text.
    json::object const& last = photo_calls[5];
    EXPECT_TRUE(last.find(json::string("URLData")) == last.end());
    json::array const& thumbnails = at(last, "Photos").get<json::array>();
    ASSERT_EQ(thumbnails.size(), 1u);
    json::binary const thumbnail = thumbnails[0].to_binary();
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(thumbnail.data()), thumbnail.size()), "thumb-51");
}

// The tag point: stored, else the top edge's midpoint halved toward zero, else null.
TEST(TallowickTags, TagPoint) {
    // Second row: (10 + 31) / 2 = 20 and (20 + 24) / 2 = 22. Third row: -3 / 2 gives -1 and -1 / 2
    // gives 0, where rounding down would give -2 and -1. A null tag counts as not stored, and one
    // missing or null corner is enough to make the result null.
    struct {
        char const* details;
        char const* tag;
    } const cases[] = {
        {R"({"ImageTag":[5,6],"ImageTopLeft":[10,20],"ImageTopRight":[31,24]})", "[5,6]"},
        {R"({"ImageTag":null,"ImageTopLeft":[10,20],"ImageTopRight":[31,24]})", "[20,22]"},
        {R"({"ImageTopLeft":[-3,-1],"ImageTopRight":[0,0]})", "[-1,0]"},
        {R"({"ImageTopLeft":[10,20]})", "null"},
        {R"({"ImageTopLeft":null,"ImageTopRight":[1,2]})", "null"},
        {R"({})", "null"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_of(TallowickUploader::face_tag_point(session_test::args_of(c.details))), c.tag)
            << c.details;
}

} // namespace

} // namespace tallowick_uploader_test
