// "getPhoto" and "getPhotoThumbnail" called in process on local and remote interface sessions over a new
// library whose photos PIL draws outside the library folder; detection priority over a running library
// worker whose face detection is held paused. Quantisation tables are read back with PIL.

#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "LibraryDetail.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/puller.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace photo_delivery_test {

namespace fs = std::filesystem;
using session_test::args_of;

std::string source_tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

// Standard output of a tool run with Debian's Python, trailing newline cut; a failing tool fails the test.
std::string python_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    auto [status, out] = session_test::run_program(args);
    EXPECT_EQ(status, 0) << args[1] << " " << args[2];
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string file_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(fs::path const& p, std::string const& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A call's outcome: code 0 with the reply, or the error's code and text.
struct outcome {
    int code = 0;
    std::string text;
    json::object reply;

    std::string content() const {
        auto it = reply.find(json::string("Content"));
        if (it == reply.end()) return {};
        json::binary const& b = it->second.get<json::binary>();
        return std::string(reinterpret_cast<char const*>(b.data()), b.size());
    }
    std::string member(char const* key) const {
        auto it = reply.find(json::string(key));
        return it == reply.end() ? std::string("<none>") : session_test::text_of(it->second);
    }
};

outcome call(comm::state& session, char const* method, std::string const& args) {
    outcome o;
    try {
        o.reply =
            session.dispatch_call(json::string(method), args_of(args), {}).to_value().get<json::object>();
    } catch (comm::exception const& e) {
        o.code = static_cast<int>(e.code());
        o.text = e.what();
    }
    return o;
}

// A library made current for the length of a test, with photos whose files lie outside its folder, a
// local and a remote session and a log capture at TRACE.
struct delivery_library : library_session_fixture::library_session {
    fs::path photos = folder.path() / "photos";

    delivery_library() : library_session(applog::log_level::trace) {
        library_session_fixture::start_event_threads();
        fs::create_directories(folder.path() / "thumbs");
        fs::create_directories(photos);
        open_sessions();
    }

    // A photo drawn by PIL ("jpeg" or "png"), its image row (face detection done, serial number 1) and
    // its file row by absolute path. Returns the file.
    fs::path add_photo(long long id, std::string const& date, bool hidden = false, bool present = true,
                       char const* kind = "jpeg", int width = 64, int height = 48) {
        fs::path const p = photos / ("photo_" + std::to_string(id) + "." + kind);
        python_tool({source_tool("photo_fixture.py"), kind, p.string(), std::to_string(width),
                     std::to_string(height), std::to_string(id)});
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " serial_number, processed, hidden, present) VALUES (" +
             std::to_string(id) + ", " + std::to_string(fs::file_size(p)) + ", '" + hash + "', " +
             std::to_string(width) + ", " + std::to_string(height) + ", '" + date +
             "', '20200101T000000', 1, 2, " + (hidden ? "1" : "0") + ", " + (present ? "1" : "0") +
             ");"
             "INSERT INTO image_files(file_path, imageid) VALUES ('" +
             p.string() + "', " + std::to_string(id) + ");");
        return p;
    }
    // A stored thumbnail of the photo's current serial number; its bytes need not be a picture.
    void store_thumbnail(long long id, std::string const& bytes) {
        exec(
            "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail, version) VALUES (" +
            std::to_string(id) + ", 1, X'" + hex(bytes) + "', 2);");
    }
    std::string log_text() const { return logged(); }
};

// The tagged integer of a photo (n * 16 + 5), an album (n * 16 + 3) and a group (n * 16 + 7).
std::string I(long long n) {
    return std::to_string(n * 16 + 5);
}

// Which photo answers: ImageId wins over the others, null ids fail with the type error, and a missing
// selection, album, group or query match fails as the table says. getPhoto answers with the original's
// bytes (NoProcess), getPhotoThumbnail with stored thumbnails whose bytes name their photo.
TEST(PhotoDelivery, ThePhotoChoice) {
    delivery_library f;
    fs::path const one = f.add_photo(1, "20200101T000000");
    fs::path const two = f.add_photo(2, "20200201T000000");
    f.add_photo(3, "20200301T000000", false, false); // not present
    f.store_thumbnail(1, "thumb 1");
    f.store_thumbnail(2, "thumb 2");
    f.store_thumbnail(3, "thumb 3");
    f.exec("INSERT INTO albums(albumid, album_type, album_name, thumbid) VALUES (1, 'event', 'a', 2),"
           " (2, 'event', 'b', 3), (3, 'event', 'c', NULL);"
           "INSERT INTO groups(groupid, group_name, thumbid) VALUES (1, 'g', 1), (2, 'h', NULL);");
    std::string const photo1 = file_bytes(one), photo2 = file_bytes(two);

    std::string const bad_get = "json::bad_get: expected integer but found null";
    struct row {
        char const* method;
        std::string args;
        int code;
        std::string expected; // the content, or the error text
    } const rows[] = {
        {"getPhoto", R"({"ImageId": )" + I(1) + R"(, "Query": [{"imageid": )" + I(2) + "}]}", 0, photo1},
        {"getPhoto", R"({"ImageId": )" + I(1) + R"(, "AlbumId": {"a": 1}})", 0, photo1},
        {"getPhoto", R"({"ImageId": null, "AlbumId": {"a": 1}})", 5, bad_get},
        {"getPhoto", R"({"AlbumId": {"a": 1}, "Query": [{"imageid": )" + I(1) + "}]}", 0, photo2},
        {"getPhoto", R"({"Query": [{"imageid": )" + I(2) + "}]}", 0, photo2},
        {"getPhoto", R"({"ImageId": )" + I(3) + "}", 9, "image not found"},
        {"getPhoto", R"({"ImageId": )" + I(99) + "}", 9, "image not found"},
        {"getPhoto", R"({"AlbumId": {"a": 2}})", 9, "image not found"},
        {"getPhoto", R"({"AlbumId": {"a": 3}})", 9, "image not found"},
        {"getPhoto", R"({"AlbumId": {"a": 99}})", 9, "image not found"},
        {"getPhoto", R"({"Query": [{"imageid": )" + I(3) + "}]}", 9, "image not found"},
        {"getPhoto", R"({"GroupId": {"g": 1}})", 5, "must specify ImageId, AlbumId or Query"},
        {"getPhoto", R"({"MaxWidth": 10})", 5, "must specify ImageId, AlbumId or Query"},
        {"getPhoto", R"({"Query": {}})", 5, "json::bad_get: expected array but found object"},
        {"getPhotoThumbnail", R"({"ImageId": )" + I(1) + R"(, "Query": [{"imageid": )" + I(2) + "}]}", 0,
         "thumb 1"},
        {"getPhotoThumbnail", R"({"ImageId": null, "AlbumId": {"a": 1}})", 5, bad_get},
        // The photo's file is missing, but its stored thumbnail answers.
        {"getPhotoThumbnail", R"({"ImageId": )" + I(3) + "}", 0, "thumb 3"},
        {"getPhotoThumbnail", R"({"AlbumId": {"a": 1}, "GroupId": {"g": 1}})", 0, "thumb 2"},
        {"getPhotoThumbnail", R"({"AlbumId": {"a": 2}})", 0, "thumb 3"},
        {"getPhotoThumbnail", R"({"AlbumId": {"a": 99}})", 9, "image not found"},
        {"getPhotoThumbnail", R"({"GroupId": {"g": 1}, "Query": [{"imageid": )" + I(2) + "}]}", 0, "thumb 1"},
        {"getPhotoThumbnail", R"({"GroupId": {"g": 99}})", 9, "image not found"},
        {"getPhotoThumbnail", R"({"Query": [{"imageid": )" + I(2) + "}]}", 0, "thumb 2"},
        {"getPhotoThumbnail", R"({"Query": [{"imageid": )" + I(3) + "}]}", 9, "image not found"},
        {"getPhotoThumbnail", R"({"Width": 10})", 5, "must specify ImageId, AlbumId or Query"},
    };
    for (auto const& r : rows) {
        std::string const args = r.args.substr(0, r.args.size() - 1) +
                                 (r.method == std::string("getPhoto") ? R"(, "NoProcess": true})" : "}");
        for (comm::state* session :
             {static_cast<comm::state*>(f.local.get()), static_cast<comm::state*>(f.remote.get())}) {
            outcome const o = call(*session, r.method, args);
            EXPECT_EQ(o.code, r.code) << r.method << " " << args << ": " << o.text;
            if (r.code == 0)
                EXPECT_EQ(o.content(), r.expected) << r.method << " " << args;
            else
                EXPECT_NE(o.text.find(r.expected), std::string::npos)
                    << r.method << " " << args << ": " << o.text;
        }
    }
}

// An album or group whose thumbnail id is NULL fails with the database layer's NULL-value error.
TEST(PhotoDelivery, ThumbnailOfAnAlbumOrGroupWithoutThumbnailPhotoIsTheNullValueError) {
    delivery_library f;
    f.exec("INSERT INTO albums(albumid, album_type, album_name, thumbid) VALUES (3, 'event', 'c', NULL);"
           "INSERT INTO groups(groupid, group_name, thumbid) VALUES (2, 'h', NULL);");
    for (char const* args : {R"({"GroupId": {"g": 2}})", R"({"AlbumId": {"a": 3}})"}) {
        std::size_t const before = f.log_text().size();
        outcome const o = call(*f.local, "getPhotoThumbnail", args);
        EXPECT_EQ(o.code, 5) << args << ": " << o.text;
        EXPECT_NE(o.text, "image not found") << args;
        EXPECT_NE(f.log_text().find("attempt to get NULL value", before), std::string::npos) << args;
    }
}

// A photo whose file is gone: getPhoto does not find it, getPhotoThumbnail serves the stored thumbnail
// and, without one, fails because it cannot make one.
TEST(PhotoDelivery, MissingFileAnswersDifferPerMethod) {
    delivery_library f;
    fs::path const p = f.add_photo(1, "20200101T000000", false, false);
    f.add_photo(2, "20200101T000000", false, false);
    fs::remove(p);
    fs::remove(f.photos / "photo_2.jpeg");
    f.store_thumbnail(2, "stored");
    struct row {
        char const* method;
        long long id;
        int code;
        char const* expected;
    } const rows[] = {
        {"getPhoto", 1, 9, "image not found"},
        {"getPhoto", 2, 9, "image not found"},
        {"getPhotoThumbnail", 1, 6, "image file not available"},
        {"getPhotoThumbnail", 2, 0, "stored"},
    };
    for (auto const& r : rows) {
        outcome const o = call(*f.local, r.method, R"({"ImageId": )" + I(r.id) + "}");
        EXPECT_EQ(o.code, r.code) << r.method << " " << r.id << ": " << o.text;
        if (r.code == 0)
            EXPECT_EQ(o.content(), r.expected) << r.method << " " << r.id;
        else
            EXPECT_NE(o.text.find(r.expected), std::string::npos)
                << r.method << " " << r.id << ": " << o.text;
    }
}

// The representative photo of a query: rows in date order, the walk m, m+1, m-1, ... to the first
// visible one, the middle row when all are hidden. Photos are dated in reverse id order, so the row
// index is not the id order.
TEST(PhotoDelivery, RepresentativePhotoWalksFromTheMiddle) {
    struct row {
        std::vector<bool> hidden; // by row index
        int chosen;               // row index
        std::vector<std::string> trace;
    } const rows[] = {
        {{false, true, true, false}, 0, {"query: 0 1 1 4", "query: 1 2 1 4", "query: 2 0 1 4"}},
        {{true, true, true, true}, 1, {"query: 3 3 1 4"}},
        {{false, false, false, false}, 1, {"query: 0 1 1 4"}},
        {{true, true, true, false}, 3, {"query: 3 3 1 4"}},
        {{true, true, true, true, false}, 4, {"query: 0 2 2 5", "query: 3 4 2 5"}},
        {{false}, 0, {"query: 0 0 0 1"}},
        {{true, false}, 1, {"query: 1 1 0 2"}},
    };
    for (auto const& r : rows) {
        delivery_library f;
        int const n = static_cast<int>(r.hidden.size());
        std::vector<std::string> photo_bytes;
        for (int i = 0; i < n; ++i) {
            long long const id = n - i; // row i is dated year 2000 + i
            fs::path const p = f.add_photo(id, std::to_string(2000 + i) + "0101T000000",
                                           r.hidden[static_cast<std::size_t>(i)]);
            photo_bytes.push_back(file_bytes(p));
            f.store_thumbnail(id, "row " + std::to_string(i));
        }
        // A hidden photo outside the query's match, and one that is not present, change nothing.
        f.add_photo(100, "19990101T000000", false, false);
        std::string const query = R"({"Query": [{"date": {"begin": "20000101T000000"}}]})";
        outcome const thumb = call(*f.local, "getPhotoThumbnail", query);
        ASSERT_EQ(thumb.code, 0) << thumb.text;
        EXPECT_EQ(thumb.content(), "row " + std::to_string(r.chosen)) << testing::PrintToString(r.hidden);
        outcome const photo =
            call(*f.local, "getPhoto", query.substr(0, query.size() - 1) + R"(, "NoProcess": true})");
        ASSERT_EQ(photo.code, 0) << photo.text;
        EXPECT_EQ(photo.content(), photo_bytes[static_cast<std::size_t>(r.chosen)])
            << testing::PrintToString(r.hidden);
        std::string const log = f.log_text();
        for (auto const& line : r.trace)
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << " in\n" << log;
    }
}

// The reply of getPhoto: the four members in order, a binary whose size is announced up front and that
// arrives in pieces of at most 3072 bytes; the read log line quotes the path.
TEST(PhotoDelivery, GetPhotoStreamsTheFileInBlocks) {
    delivery_library f;
    fs::path const p = f.add_photo(1, "20200101T000000", false, true, "jpeg", 300, 200);
    std::string const original = file_bytes(p);
    ASSERT_GT(original.size(), 3 * 3072u);
    json::value_puller const reply = f.local->dispatch_call(
        json::string("getPhoto"), args_of(R"({"ImageId": )" + I(1) + R"(, "NoProcess": true})"), {});
    ASSERT_TRUE(reply.is_type<json::object_puller>());
    json::object_puller members = reply.get<json::object_puller>();
    std::vector<std::string> keys;
    std::string body;
    std::vector<std::size_t> pieces;
    while (auto m = members()) {
        keys.push_back(m->first.str());
        if (m->first == json::string("Content")) {
            ASSERT_TRUE(m->second.is_type<json::binary_puller>());
            json::binary_puller content = m->second.get<json::binary_puller>();
            EXPECT_EQ(content.final_size().value_or(0), original.size());
            while (auto piece = content()) {
                pieces.push_back(piece->size());
                body.append(reinterpret_cast<char const*>(piece->data()), piece->size());
            }
        } else if (m->first == json::string("Content-Length")) {
            EXPECT_EQ(m->second.to_value(), json::value(static_cast<long long>(original.size())));
        } else if (m->first == json::string("Cache-Control")) {
            EXPECT_EQ(m->second.to_value(), json::value("max-age=36000, public"));
        } else {
            EXPECT_EQ(m->second.to_value(), json::value("image/jpeg"));
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Cache-Control", "Content-Type", "Content-Length", "Content"}));
    EXPECT_EQ(body, original);
    ASSERT_FALSE(pieces.empty());
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        EXPECT_EQ(pieces[i], 3072u) << i;
    EXPECT_LE(pieces.back(), 3072u);
    EXPECT_NE(f.log_text().find("getPhoto() reading \"" + p.string() + "\""), std::string::npos);
}

// The original's own type with NoProcess; a rendering is always a JPEG.
TEST(PhotoDelivery, NoProcessDeliversTheOriginalWithItsOwnType) {
    delivery_library f;
    fs::path const png = f.add_photo(1, "20200101T000000", false, true, "png");
    fs::path const jpeg = f.add_photo(2, "20200101T000000", false, true, "jpeg");
    fs::path const tiff = f.add_photo(3, "20200101T000000", false, true, "tiff");
    struct row {
        long long id;
        bool no_process;
        char const* type;
        std::string bytes; // empty: a rendering
    } const rows[] = {
        {1, true, "image/png", file_bytes(png)},
        {2, true, "image/jpeg", file_bytes(jpeg)},
        {3, true, "image/tiff", file_bytes(tiff)},
        {1, false, "image/jpeg", ""},
        {3, false, "image/jpeg", ""},
    };
    for (auto const& r : rows) {
        outcome const o = call(*f.local, "getPhoto",
                               R"({"ImageId": )" + I(r.id) + R"(, "NoProcess": )" +
                                   (r.no_process ? "true" : "false") + "}");
        ASSERT_EQ(o.code, 0) << r.id << ": " << o.text;
        EXPECT_EQ(o.member("Content-Type"), std::string("\"") + r.type + "\"") << r.id;
        EXPECT_EQ(o.member("Content-Length"), std::to_string(o.content().size())) << r.id;
        if (!r.bytes.empty()) {
            EXPECT_EQ(o.content(), r.bytes) << r.id;
        } else {
            fs::path const out = f.folder.path() / "rendered.jpg";
            write_bytes(out, o.content());
            EXPECT_EQ(python_tool({source_tool("photo_delivery_check.py"), "info", out.string()}),
                      "JPEG 64 48")
                << r.id;
        }
    }
    // A BMP original, written here byte by byte (a 1x1 picture), is named by its signature too.
    fs::path const bmp = f.photos / "one.bmp";
    std::string const bmp_bytes =
        std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0"
                    "\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\0\0\0",
                    58);
    write_bytes(bmp, bmp_bytes);
    f.exec(
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
        " serial_number, processed, present) VALUES (4, 58, '" +
        Data::Lib::file_hash(boost::filesystem::path(bmp.string())) +
        "', 1, 1, '20200101T000000', '20200101T000000', 1, 2, 1);"
        "INSERT INTO image_files(file_path, imageid) VALUES ('" +
        bmp.string() + "', 4);");
    outcome const o = call(*f.local, "getPhoto", R"({"ImageId": )" + I(4) + R"(, "NoProcess": true})");
    ASSERT_EQ(o.code, 0) << o.text;
    EXPECT_EQ(o.member("Content-Type"), "\"image/bmp\"");
    EXPECT_EQ(o.content(), bmp_bytes);
}

// The mobile client's renderings are encoded at 80 unless it asks for a quality; everyone else gets
// the renderer's 95. Quality is read back as PIL's quantisation tables against PIL JPEGs of that quality.
TEST(PhotoDelivery, MobileClientQuality) {
    delivery_library f;
    f.add_photo(1, "20200101T000000", false, true, "jpeg", 120, 90);
    ASSERT_EQ(
        call(*f.remote, "version", R"({"protocolVersion": 1, "idString": "pocketlume user agent"})").code, 0);
    boost::shared_ptr<Logic::RemoteUI> const other = Logic::RemoteUI::create(f.parent);
    ASSERT_EQ(
        call(*other, "version", R"({"protocolVersion": 1, "idString": "pocketlume user agent 2"})").code, 0);
    struct row {
        comm::state* session;
        char const* extra;
        int quality;
        bool lowered_line;
    } const rows[] = {
        {f.remote.get(), "", 80, true},
        {f.remote.get(), R"(, "JPEGQuality": null)", 80, true},
        {f.remote.get(), R"(, "JPEGQuality": "90")", 80, true},
        {f.remote.get(), R"(, "JPEGQuality": 90)", 90, false},
        {other.get(), "", 95, false},
        {f.local.get(), "", 95, false},
        {f.local.get(), R"(, "JPEGQuality": 80)", 80, false},
    };
    int n = 0;
    for (auto const& r : rows) {
        std::size_t const before = f.log_text().size();
        outcome const o = call(*r.session, "getPhoto", R"({"ImageId": )" + I(1) + r.extra + "}");
        ASSERT_EQ(o.code, 0) << r.extra << ": " << o.text;
        fs::path const out = f.folder.path() / ("rendered_" + std::to_string(n++) + ".jpg");
        write_bytes(out, o.content());
        EXPECT_EQ(
            python_tool({source_tool("photo_delivery_check.py"), "quant", out.string()}),
            python_tool({source_tool("photo_delivery_check.py"), "quant-ref", std::to_string(r.quality)}))
            << "row " << n - 1 << r.extra;
        bool const lowered =
            f.log_text().find("getPhoto: lowering jpeg quality for pocketlume", before) != std::string::npos;
        EXPECT_EQ(lowered, r.lowered_line) << "row " << n - 1;
    }
}

// Thumbnails: the stored bytes unchanged without a size; any size key that is not null gives a picture
// scaled from the stored one and encoded at 80.
TEST(PhotoDelivery, ThumbnailSizesReencode) {
    delivery_library f;
    f.add_photo(1, "20200101T000000", false, true, "jpeg", 400, 300);
    outcome const made = call(*f.local, "getPhotoThumbnail", R"({"ImageId": )" + I(1) + "}");
    ASSERT_EQ(made.code, 0) << made.text;
    fs::path const stored_file = f.folder.path() / "stored.jpg";
    write_bytes(stored_file, made.content());
    EXPECT_EQ(python_tool({source_tool("photo_delivery_check.py"), "info", stored_file.string()}),
              "JPEG 200 150");

    struct row {
        char const* extra;
        std::string info; // empty: the stored bytes
    } const rows[] = {
        {"", ""},
        {R"(, "Width": null, "MaxWidth": null)", ""},
        {R"(, "Width": 100)", "JPEG 100 75"},
        {R"(, "MaxHeight": 60)", "JPEG 80 60"},
        {R"(, "Width": 50, "Height": 50)", "JPEG 50 50"},
    };
    int n = 0;
    for (auto const& r : rows) {
        outcome const o = call(*f.local, "getPhotoThumbnail", R"({"ImageId": )" + I(1) + r.extra + "}");
        ASSERT_EQ(o.code, 0) << r.extra << ": " << o.text;
        EXPECT_EQ(o.member("Content-Type"), "\"image/jpeg\"");
        EXPECT_EQ(o.member("Cache-Control"), "\"max-age=36000, public\"");
        EXPECT_EQ(o.member("Content-Length"), std::to_string(o.content().size()));
        if (r.info.empty()) {
            EXPECT_EQ(o.content(), made.content()) << r.extra;
            continue;
        }
        fs::path const out = f.folder.path() / ("thumb_" + std::to_string(n++) + ".jpg");
        write_bytes(out, o.content());
        EXPECT_EQ(python_tool({source_tool("photo_delivery_check.py"), "info", out.string()}), r.info)
            << r.extra;
        EXPECT_EQ(python_tool({source_tool("photo_delivery_check.py"), "quant", out.string()}),
                  python_tool({source_tool("photo_delivery_check.py"), "quant-ref", "80"}))
            << r.extra;
    }
}

// Detection priority over a running library whose face detection is held paused: a photo not yet
// processed moves to the front of the queue unless a side of at most 400 is asked for.
TEST(PhotoDelivery, LargeRequestsMoveTheUnprocessedPhotoToTheFrontOfDetection) {
    library_session_fixture::start_event_threads();
    session_test::temp_folder dir;
    fs::path const library = dir.path() / "lib";
    fs::create_directories(library);
    library_session_fixture::create_user_database(dir.path());
    fsmon::notifier_settings fast;
    fast.latency = std::chrono::milliseconds(100);
    Logic::Library::detail::set_monitor_settings(fast);
    for (int seed = 1; seed <= 2; ++seed)
        python_tool({source_tool("photo_fixture.py"), "jpeg",
                     (library / ("p" + std::to_string(seed) + ".jpg")).string(), "40", "30",
                     std::to_string(seed)});
    boost::shared_ptr<Logic::FaceDetection> detection = library_session_fixture::queue_only_detection();
    boost::shared_ptr<void> paused = detection->pause();
    library_session_fixture::log_capture log(applog::log_level::info);
    log.start();
    Logic::Library::createLibrary(library, detection).reset();
    dba::db_sqlite const db(*Data::LibDB::current());
    auto ids = [&] {
        dba::shared_transaction t(db);
        std::vector<long long> out;
        sqlite::stmt s =
            t.read_handle().prepare("SELECT imageid FROM images WHERE processed = 0 ORDER BY imageid");
        while (sqlite::step(s)) {
            std::string cell;
            sqlite::column_text(cell, s, 0);
            out.push_back(std::stoll(cell));
        }
        return out;
    };
    for (int i = 0; i < 600 && (ids().size() < 2 || detection->queued_images().size() < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<long long> const photos = ids();
    ASSERT_EQ(photos.size(), 2u);
    long long const a = photos[0], b = photos[1];
    auto session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));

    struct row {
        char const* args;
        bool moved;
        int code;
    } const rows[] = {
        {R"({"MaxWidth": 400})", false, 0},
        {R"({"MaxWidth": 401})", true, 0},
        {R"({})", true, 0},
        {R"({"MaxWidth": null, "MaxHeight": null})", true, 0},
        {R"({"MaxWidth": 401, "MaxHeight": 400})", false, 0},
        {R"({"MaxHeight": 401})", true, 0},
        {R"({"MaxWidth": -1, "NoProcess": true})", false, 0},
        {R"({"MaxWidth": 401.5})", false, 5},
        {R"({"MaxWidth": "401"})", false, 5},
    };
    std::string const line = "getPhoto: increasing face detection priority for image " + std::to_string(b);
    for (auto const& r : rows) {
        detection->queue_image_first(Data::Lib::ImageId(a), db);
        ASSERT_EQ(detection->queued_images().front().value(), a);
        std::size_t const before = log.text().size();
        json::object args = args_of(r.args);
        args[json::string("ImageId")] = json::value(b * 16 + 5);
        if (args.find(json::string("NoProcess")) == args.end())
            args[json::string("NoProcess")] = json::value(true);
        outcome const o = call(*session, "getPhoto", session_test::text_of(json::value(args)));
        EXPECT_EQ(o.code, r.code) << r.args << ": " << o.text;
        EXPECT_EQ(detection->queued_images().front().value(), r.moved ? b : a) << r.args;
        EXPECT_EQ(log.text().find(line, before) != std::string::npos, r.moved) << r.args;
    }
    // A processed photo stays where it is.
    {
        dba::unique_transaction t(db);
        t.read_handle().exec("UPDATE images SET processed = 2 WHERE imageid = " + std::to_string(b));
        t.commit();
    }
    outcome const o = call(*session, "getPhoto", R"({"NoProcess": true, "ImageId": )" + I(b) + "}");
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_EQ(detection->queued_images().front().value(), a);

    session.reset();
    log.stop();
    Logic::Library::closeLibrary();
    paused.reset();
    detection.reset();
    Data::UserDB::close();
}

} // namespace photo_delivery_test
