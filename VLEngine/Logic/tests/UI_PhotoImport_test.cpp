// Photo import through a local interface session, in process with a running library worker over a
// temporary library folder: where files land and under which names, what the caller hears, what is
// refused with nothing created (listings by find(1)), and what the worker then makes of the files.
// Moves across file systems run in a private mount namespace (unshare(1)) with tmpfs mounts of their own.

#include "LibraryDetail.hpp"
#include "UI_PhotoImportDetail.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "Logic/LocalUI.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "library_session_fixture.hpp"
#include "run_program.hpp"
#include "session_test_support.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"
#include "json/encode.hpp"

#include <boost/pointer_cast.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Logic::Library;
using session_test::text_of;

std::string const import_fixture_tool = std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py";
char const* const import_namespace_variable = "VL_PHOTO_IMPORT_IN_NAMESPACE";

std::string import_bytes(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void import_write(fs::path const& file, std::string const& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// What find(1) sees below a folder, the library's own data folder aside (its database journals come
// and go): one "type path" line per entry, sorted.
std::vector<std::string> import_listing(fs::path const& folder) {
    auto const r = db_test::run({"find", folder.string(), "(", "-name", "Vellumo Data", "-o", "-name",
                                 ".vellumo", ")", "-prune", "-o", "-printf", "%y %P\\n"});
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
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The names of a folder's entries, sorted.
std::vector<std::string> import_names(fs::path const& folder) {
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class PhotoImport : public testing::Test {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        comm::local_id_string = "VLEngine/test";
        library_session_fixture::create_user_database(dir.path());
        Library::detail::set_monitor_settings(library_session_fixture::quick_monitor_settings());
        detection = library_session_fixture::queue_only_detection();
        fs::create_directories(library);
        fs::create_directories(outside);
        Library::createLibrary(library, detection).reset();
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }
    void TearDown() override {
        Logic::photo_import::set_clock({});
        session.reset();
        Library::closeLibrary();
        detection.reset();
        Data::UserDB::close();
    }

    // A new album's id as the local session writes it.
    std::string album(std::string const& name) {
        auto const [code, text] = call("newAlbum", R"({"Name":)" + text_of(json::value(name)) + "}");
        EXPECT_EQ(code, 0) << text;
        return text;
    }

    // The album "Trip", two small sources a.jpg and b.jpg outside the library, and the status clock
    // standing still, so that a call sends only its first and its final status.
    struct two_sources {
        std::string album;
        fs::path a, b;
    };
    two_sources trip_with_two_sources() {
        two_sources t{album("Trip"), outside / "a.jpg", outside / "b.jpg"};
        import_write(t.a, "a");
        import_write(t.b, "b");
        Logic::photo_import::set_clock([] { return std::int64_t{1700000000}; });
        return t;
    }

    std::pair<int, std::string> call(std::string const& method, std::string const& args) {
        return session_test::run(*session, method, args);
    }

    // The call's code and text, with every status it sent.
    std::pair<int, std::string> import(std::string const& method, std::string const& args,
                                       std::vector<std::string>& statuses) {
        try {
            json::value_puller p = session->dispatch_call(json::string(method), session_test::args_of(args),
                                                          [&](json::value const& v) {
                                                              statuses.push_back(text_of(v));
                                                              return true;
                                                          });
            return {0, text_of(p.to_value())};
        } catch (comm::exception const& e) {
            return {static_cast<int>(e.code()), e.what()};
        }
    }

    // A JSON array of path texts.
    static std::string paths_json(std::vector<fs::path> const& paths) {
        json::array a;
        for (auto const& p : paths)
            a.push_back(json::value(p.string()));
        return text_of(json::value(a));
    }

    // A small JPEG or PNG drawn by PIL; the seed makes its content unique.
    fs::path photo(fs::path const& file, int seed, std::string const& kind = "jpeg") {
        fs::create_directories(file.parent_path());
        auto const r = db_test::run(
            {"/usr/bin/python3", import_fixture_tool, kind, file.string(), "24", "16", std::to_string(seed)});
        EXPECT_EQ(r.status, 0) << file;
        return file;
    }

    bool settle(std::function<bool()> const& done) {
        for (int pass = 0; pass < 200; ++pass) {
            auto const w = Logic::library_internal::current_worker();
            if (!w) return false;
            std::uint64_t const seen = w->idle_passes();
            if (done()) return true;
            if (!w->wait_idle_pass(seen, std::chrono::seconds(20)) && !done()) return false;
        }
        return done();
    }

    // Rows of a statement on the worker's connection: "|"-separated columns, rows joined by line ends,
    // NULL as an empty text.
    std::string sql(std::string const& q) {
        auto const w = Logic::library_internal::current_worker();
        std::string out;
        for (auto const& row : library_session_fixture::row_texts(w->db, q, "")) {
            if (!out.empty()) out += "\n";
            out += row;
        }
        return out;
    }

    bool logged(std::string const& text) { return !log.sink->lines_with(text).empty(); }

    db_test::temp_dir dir;
    fs::path library = dir.path() / "lib";
    fs::path outside = dir.path() / "outside";
    db_test::captured_log log;
    boost::shared_ptr<Logic::FaceDetection> detection;
    boost::shared_ptr<Logic::LocalUI> session;
};

// Names collide into numbered ones, the extension keeps its case, and the log quotes every path.
TEST_F(PhotoImport, NamesTakeSuffixesAndPathsAreQuoted) {
    std::string const id = album("Trip");
    std::vector<fs::path> sources;
    for (char const* folder : {"a", "b", R"(c"&d)"}) {
        sources.push_back(outside / folder / "IMG.JPG");
        import_write(sources.back(), std::string("image from ") + folder);
    }
    sources.push_back(outside / "a" / "photo.JPEG");
    import_write(sources.back(), "upper-case extension");
    std::vector<std::string> statuses;
    auto const [code, text] = import(
        "importPhotos", R"({"AlbumId":)" + id + R"(,"SourcePaths":)" + paths_json(sources) + "}", statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(text, "null");

    fs::path const dest = library / "Trip";
    EXPECT_EQ(import_names(dest),
              (std::vector<std::string>{"IMG.JPG", "IMG0.JPG", "IMG1.JPG", "photo.JPEG"}));
    char const* const landed[] = {"IMG.JPG", "IMG0.JPG", "IMG1.JPG", "photo.JPEG"};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(import_bytes(dest / landed[i]), import_bytes(sources[i])) << landed[i];
        EXPECT_TRUE(fs::exists(sources[i])) << "a copy keeps its source";
    }
    EXPECT_TRUE(logged("importPhotos: to folder '\"" + dest.string() + "\"'"));
    EXPECT_TRUE(logged("importPhotos: copying '\"" + (outside / "c&\"&&d" / "IMG.JPG").string() +
                       "\"' to '\"Trip/IMG1.JPG\"'"));
    EXPECT_TRUE(logged("importPhotos: copying '\"" + sources[3].string() + "\"' to '\"Trip/photo.JPEG\"'"));
}

// A caption of the wrong type fails that file before it is placed; the folder stays, the files before it
// stay placed, and no final status goes out.
TEST_F(PhotoImport, CaptionOfTheWrongTypeEndsTheCall) {
    auto const [id, a, b] = trip_with_two_sources();
    std::vector<std::string> statuses;
    auto const [code, text] = import("importPhotos",
                                     R"({"AlbumId":)" + id + R"(,"DestinationFolder":"bad","SourcePaths":)" +
                                         paths_json({a, b}) + R"(,"Captions":[null, 5]})",
                                     statuses);
    EXPECT_EQ(code, 5) << text;
    EXPECT_EQ(import_names(library / "bad"), (std::vector<std::string>{"a.jpg"}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(R"("complete":0,)"), std::string::npos) << statuses[0];
}

// Every refusal comes before the first folder is made: the library folder and the folder outside it
// list the same before and after.
TEST_F(PhotoImport, RefusalsCreateNothing) {
    std::string const id = album("Trip");
    fs::path const good = outside / "good.jpg";
    import_write(good, "good");
    import_write(outside / "photo.gif", "gif");
    fs::create_directories(outside / "folder.jpg");
    import_write(outside / "plain.txt", "text");
    fs::create_directories(outside / "target");
    fs::create_directory_symlink(outside / "target", library / "out");
    fs::create_directories(library / "in");
    fs::create_directory_symlink("../../outside/target", library / "in" / "up");
    std::string const src = R"("SourcePaths":[")" + good.string() + R"("])";
    std::string const from_dir = R"("SourcePaths":")" + outside.string() + R"(")";
    struct {
        char const* method;
        std::string args;
        int code;
        std::string text; // what the error says
    } const cases[] = {
        {"importPhotos",
         R"("SourcePaths":[")" + good.string() + R"(",")" + (outside / "photo.gif").string() + R"("])", 5,
         "source file has invalid extension"},
        {"importPhotos",
         R"("SourcePaths":[")" + good.string() + R"(",")" + (outside / "none.jpg").string() + R"("])", 5,
         "source file does not exist"},
        {"importPhotos", R"("SourcePaths":[")" + (outside / "folder.jpg").string() + R"("])", 5,
         "source file does not exist"},
        {"importPhotos", R"("SourcePaths":")" + good.string() + R"(")", 5, ""},
        {"importPhotos", src + R"(,"DestinationFolder":5)", 5, ""},
        {"importPhotos", src + R"(,"MoveFiles":"yes")", 5, ""},
        {"importPhotos", src + R"(,"DestinationFolder":"../x")", 5, "invalid DestinationFolder"},
        {"importPhotos", src + R"(,"DestinationFolder":"new/../../x")", 5, "invalid DestinationFolder"},
        {"importPhotos", src + R"(,"DestinationFolder":"/tmp/x")", 5, "invalid DestinationFolder"},
        {"importPhotos", src + R"(,"DestinationFolder":")" + (outside / "x").string() + R"(")", 5,
         "invalid DestinationFolder"},
        {"importPhotos", src + R"(,"DestinationFolder":"out/x")", 5, "invalid DestinationFolder"},
        {"importPhotos", src + R"(,"DestinationFolder":"in/up/x")", 5, "invalid DestinationFolder"},
        {"importPhotosFromDirectory", from_dir + R"(,"DestinationFolder":"out")", 5,
         "invalid DestinationFolder"},
        {"importPhotosFromDirectory", R"("SourcePaths":[")" + outside.string() + R"("])", 5, ""},
        {"importPhotosFromDirectory", R"("SourcePaths":")" + good.string() + R"(")", 9,
         "Source is not a directory"},
    };
    std::vector<std::string> const library_before = import_listing(library);
    std::vector<std::string> const outside_before = import_listing(outside);
    bool const tmp_x_before = fs::exists("/tmp/x");
    for (auto const& c : cases) {
        std::vector<std::string> statuses;
        auto const [code, text] = import(c.method, R"({"AlbumId":)" + id + "," + c.args + "}", statuses);
        EXPECT_EQ(code, c.code) << c.method << " " << c.args << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.method << " " << c.args << ": " << text;
        EXPECT_TRUE(statuses.empty()) << c.args;
        EXPECT_EQ(import_listing(library), library_before) << c.args;
        EXPECT_EQ(import_listing(outside), outside_before) << c.args;
    }
    EXPECT_EQ(fs::exists("/tmp/x"), tmp_x_before);
    EXPECT_TRUE(logged("importPhotos: source '\"" + (outside / "photo.gif").string() +
                       "\"' does not have valid extension"));
    EXPECT_TRUE(logged("importPhotos: source '\"" + (outside / "none.jpg").string() + "\"' does not exist"));

    // An unknown album, and an album without a folder of its own name.
    for (char const* method : {"importPhotos", "importPhotosFromDirectory"}) {
        std::vector<std::string> statuses;
        std::string const source = std::string(method) == "importPhotos" ? src : from_dir;
        EXPECT_EQ(
            import(method, R"({"AlbumId":)" + std::to_string(99 * 16 + 3) + "," + source + "}", statuses),
            (std::pair<int, std::string>{9, "album not found"}));
    }
    EXPECT_EQ(import_listing(library), library_before);
}

// Where the folder resolves: the album's name with its replaced characters, numbered names past files
// in the way, links that stay inside the library, and "." or empty elements that name nothing.
TEST_F(PhotoImport, DestinationFolderResolution) {
    std::string const trip = album("Trip 1.5/2");
    import_write(library / "A", "a file in the way");
    import_write(library / "F", "a file in the way");
    import_write(library / "F0", "another");
    import_write(library / "G", "a file in the way");
    fs::create_directories(library / "G0");
    fs::create_directories(library / "real");
    fs::create_directory_symlink("real", library / "alias");
    struct {
        char const* folder; // null: the album's name
        std::string lands;  // the photo's path relative to the library
    } const cases[] = {
        {nullptr, "Trip 1_5_2/p.jpg"}, {"A/B", "A0/B/p.jpg"},    {"F/B", "F1/B/p.jpg"}, {"G/B", "G0/B/p.jpg"},
        {"alias/x", "alias/x/p.jpg"},  {"./C//D/", "C/D/p.jpg"}, {"", "p.jpg"},
    };
    int n = 0;
    for (auto const& c : cases) {
        fs::path const source = outside / std::to_string(++n) / "p.jpg";
        import_write(source, "photo " + std::to_string(n));
        std::string args = R"({"AlbumId":)" + trip + R"(,"SourcePaths":[")" + source.string() + R"("])";
        if (c.folder) args += R"(,"DestinationFolder":)" + text_of(json::value(std::string(c.folder)));
        std::vector<std::string> statuses;
        auto const [code, text] = import("importPhotos", args + "}", statuses);
        ASSERT_EQ(code, 0) << args << ": " << text;
        EXPECT_EQ(import_bytes(library / c.lands), import_bytes(source)) << c.lands;
        EXPECT_TRUE(logged("to '\"" + c.lands + "\"'")) << c.lands;
    }
    EXPECT_TRUE(fs::is_regular_file(library / "real" / "x" / "p.jpg"));
    EXPECT_EQ(import_bytes(library / "A"), "a file in the way");
}

// At most one status per clock second: with the clock standing still the first and the final status
// go out; with a clock that moves at every reading, one per file and the final one.
TEST_F(PhotoImport, StatusesAtMostOncePerSecond) {
    std::string const id = album("Trip");
    std::vector<fs::path> sources;
    for (int i = 0; i < 10; ++i) {
        sources.push_back(outside / ("s" + std::to_string(i)) / "p.png");
        import_write(sources.back(), "photo " + std::to_string(i));
    }
    std::string const first =
        R"({"action":"ImportPhotos","complete":0,"localizationId":125,"step":"copying photos","total":10})";
    std::string const closing =
        R"({"action":"ImportPhotos","complete":10,"localizationId":126,"step":"import complete","total":10})";

    Logic::photo_import::set_clock([] { return std::int64_t{1700000000}; });
    std::vector<std::string> statuses;
    auto const [code, text] = import(
        "importPhotos",
        R"({"AlbumId":)" + id + R"(,"DestinationFolder":"still","SourcePaths":)" + paths_json(sources) + "}",
        statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(statuses, (std::vector<std::string>{first, closing}));
    EXPECT_EQ(import_names(library / "still").size(), 10u);

    // Moving, with a clock that ticks: every file announces itself.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(1700000000);
    Logic::photo_import::set_clock([ticks] { return ticks->fetch_add(1); });
    statuses.clear();
    auto const [moved_code, moved_text] =
        import("importPhotos",
               R"({"AlbumId":)" + id + R"(,"MoveFiles":true,"DestinationFolder":"moved","SourcePaths":)" +
                   paths_json(sources) + "}",
               statuses);
    ASSERT_EQ(moved_code, 0) << moved_text;
    ASSERT_EQ(statuses.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(statuses[i], R"({"action":"ImportPhotos","complete":)" + std::to_string(i) +
                                   R"(,"localizationId":124,"step":"moving photos","total":10})");
    EXPECT_EQ(statuses[10], closing);
    for (auto const& s : sources)
        EXPECT_FALSE(fs::exists(s)) << s;
    EXPECT_TRUE(logged("importPhotos: moving '\"" + sources[9].string() + "\"' to '\"moved/p8.png\"'"));
}

// On the interface port the statuses of a direct call are its type-4 messages, before its reply.
TEST_F(PhotoImport, StatusesReachTheConnectionBeforeTheReply) {
    auto const [id, a, b] = trip_with_two_sources();
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    {
        session_test::line_client client(server->port());
        EXPECT_NE(
            client.call(1, "version", R"({"protocolVersion":1,"maxMessageType":4})").find(R"("code":0)"),
            std::string::npos);
        client.send(R"({"type":1,"id":2,"method":"importPhotos","args":{"AlbumId":)" + id +
                    R"(,"SourcePaths":)" + paths_json({a, b}) + "}}");
        EXPECT_EQ(client.message_of(2), R"({"type":4,"id":2,"data":{"action":"ImportPhotos","complete":0,)"
                                 R"("localizationId":125,"step":"copying photos","total":2}})");
        EXPECT_EQ(client.message_of(2), R"({"type":4,"id":2,"data":{"action":"ImportPhotos","complete":2,)"
                                 R"("localizationId":126,"step":"import complete","total":2}})");
        std::string const reply = client.message_of(2);
        EXPECT_EQ(reply.rfind(R"({"type":2,"id":2,"code":0,)", 0), 0u) << reply;
    }
    server->stop(1);
}

// Run through "bgAsync", the same statuses reach the connection as "CallUpdate" notifications of the
// call's id, followed by the outcome; the call's own reply is the id alone.
TEST_F(PhotoImport, StatusesOfAnAsyncCallArriveAsCallUpdates) {
    auto const [id, a, b] = trip_with_two_sources();
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    {
        session_test::line_client client(server->port());
        EXPECT_NE(client.call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"), std::string::npos);
        std::string const started =
            client.call(2, "bgAsync",
                        R"({"method":"importPhotos","args":{"AlbumId":)" + id + R"(,"SourcePaths":)" +
                            paths_json({a, b}) + "}}");
        json::object const reply = json::decode_json(json::string(started)).get<json::object>();
        ASSERT_EQ(text_of(session_test::at(reply, "code")), "0") << started;
        std::string const call = text_of(session_test::at(reply, "data"));
        std::vector<std::string> const expected{
            R"({"type":3,"kind":"CallUpdate","data":{"code":null,"data":{"action":"ImportPhotos","complete":0,)"
            R"("localizationId":125,"step":"copying photos","total":2},"id":)" + call + "}}",
            R"({"type":3,"kind":"CallUpdate","data":{"code":null,"data":{"action":"ImportPhotos","complete":2,)"
            R"("localizationId":126,"step":"import complete","total":2},"id":)" + call + "}}",
        };
        std::vector<std::string> got;
        for (std::string line = client.line(10000); !line.empty(); line = client.line(10000)) {
            if (line.find(R"("CallUpdate")") == std::string::npos) continue;
            got.push_back(line);
            if (line.find(R"("code":0,)") != std::string::npos) break;
        }
        ASSERT_EQ(got.size(), 3u) << (got.empty() ? std::string("no update") : got.back());
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
        EXPECT_EQ(got[2].rfind(R"({"type":3,"kind":"CallUpdate","data":{"code":0,"data":)", 0), 0u) << got[2];
        EXPECT_NE(got[2].find(R"("id":)" + call + "}}"), std::string::npos) << got[2];
    }
    server->stop(1);
}

// The worker adds what was placed: every photo filed into the album, the given captions only, and the
// BMP left in the folder without a photo row.
TEST_F(PhotoImport, WorkerFilesPhotosIntoTheAlbumWithTheirCaptions) {
    std::string const id = album("Trip");
    std::vector<fs::path> const sources{photo(outside / "one.jpg", 1), photo(outside / "two.jpg", 2),
                                        photo(outside / "x" / "one.jpg", 3), outside / "pic.BMP"};
    import_write(sources[3], "BM not a photo the library adds");
    std::vector<std::string> statuses;
    auto const [code, text] = import("importPhotos",
                                     R"({"AlbumId":)" + id + R"(,"SourcePaths":)" + paths_json(sources) +
                                         R"(,"Captions":["first caption", ""]})",
                                     statuses);
    ASSERT_EQ(code, 0) << text;
    ASSERT_TRUE(settle([&] { return sql("SELECT count(*) FROM main.album_images") == "3"; }));
    EXPECT_EQ(sql("SELECT f.file_path, coalesce(i.caption, '-') FROM main.image_files f JOIN main.images i"
                  " USING (imageid) ORDER BY 1"),
              "Trip/one.jpg|first caption\nTrip/one0.jpg|-\nTrip/two.jpg|-");
    EXPECT_TRUE(fs::is_regular_file(library / "Trip" / "pic.BMP"));

    auto const [listed, photos] = call("photos", R"({"AlbumId":)" + id + R"(,"localPathLevel":1})");
    ASSERT_EQ(listed, 0) << photos;
    json::array const records = json::decode_json(json::string(photos)).get<json::array>();
    std::map<std::string, std::string> captions;
    for (auto const& r : records) {
        json::object const& o = r.get<json::object>();
        json::array const& paths = session_test::at(o, "Paths").get<json::array>();
        ASSERT_EQ(paths.size(), 1u);
        std::string const path = paths.front().get<json::string>().str();
        auto const c = o.find(json::string("Caption"));
        captions[path] = c == o.end() || c->second.is_null() ? "-" : c->second.get<json::string>().str();
    }
    EXPECT_EQ(captions,
              (std::map<std::string, std::string>{
                  {"Trip/one.jpg", "first caption"}, {"Trip/one0.jpg", "-"}, {"Trip/two.jpg", "-"}}));
}

// A folder tree lands flat: every accepted file of every level, numbered where names meet, counted in
// the one final status. The worker then files the photos into the album; the hidden file and the BMP
// stay in the folder without photo rows.
TEST_F(PhotoImport, FolderTreeLandsFlat) {
    std::string const id = album("Trip");
    fs::path const src = outside / "tree";
    photo(src / "a.jpg", 1);
    photo(src / "sub" / "a.jpg", 2);
    photo(src / "sub" / "deep" / "a.jpg", 3);
    photo(src / "sub" / "pic.png", 4, "png");
    import_write(src / "sub" / ".hidden.png", "a hidden file, walked like any other");
    import_write(src / "sub" / "deep" / "scan.BMP", "BM");
    import_write(src / "notes.txt", "not a photo");
    import_write(src / "sub" / "noext", "not a photo");
    std::vector<std::string> statuses;
    auto const [code, text] = import("importPhotosFromDirectory",
                                     R"({"AlbumId":)" + id + R"(,"SourcePaths":")" + src.string() +
                                         R"(","DestinationFolder":"flat"})",
                                     statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(statuses, (std::vector<std::string>{R"({"action":"ImportPhotosFromDirectory","complete":6,)"
                                                  R"("localizationId":126,"step":"import complete"})"}));
    EXPECT_EQ(import_names(library / "flat"),
              (std::vector<std::string>{".hidden.png", "a.jpg", "a0.jpg", "a1.jpg", "pic.png", "scan.BMP"}));
    std::multiset<std::string> landed, expected;
    for (auto const& n : import_names(library / "flat"))
        landed.insert(import_bytes(library / "flat" / n));
    for (auto const& p :
         {"a.jpg", "sub/a.jpg", "sub/deep/a.jpg", "sub/pic.png", "sub/.hidden.png", "sub/deep/scan.BMP"})
        expected.insert(import_bytes(src / p));
    EXPECT_EQ(landed, expected);
    EXPECT_TRUE(logged("importPhotosFromDirectory: to folder '\"" + (library / "flat").string() + "\"'"));
    EXPECT_TRUE(logged("importPhotosFromDirectory: copying '\"" + (src / "sub" / ".hidden.png").string() +
                       "\"' to '\"flat/.hidden.png\"'"));

    ASSERT_TRUE(settle([&] { return sql("SELECT count(*) FROM main.album_images") == "4"; }));
    EXPECT_EQ(sql("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM main.image_files"
                  " JOIN main.album_images USING (imageid) ORDER BY 1)"),
              "flat/a.jpg flat/a0.jpg flat/a1.jpg flat/pic.png");
}

// Links back into the folders of the walk are skipped with a warning, so a loop ends; the destination
// inside the walked tree is never walked, so nothing is imported twice.
TEST_F(PhotoImport, WalkEndsAtLinkLoops) {
    std::string const id = album("Trip");
    fs::path const src = outside / "loop";
    import_write(src / "a.jpg", "a");
    import_write(src / "sub" / "b.jpg", "b");
    fs::create_directory_symlink("..", src / "sub" / "back");
    fs::create_directory_symlink(".", src / "self");
    std::vector<std::string> statuses;
    auto const [code, text] =
        import("importPhotosFromDirectory",
               R"({"AlbumId":)" + id + R"(,"SourcePaths":")" + src.string() + R"("})", statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(import_names(library / "Trip"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(R"("complete":2,)"), std::string::npos) << statuses[0];
    for (fs::path const& link : {src / "sub" / "back", src / "self"})
        EXPECT_TRUE(logged("importPhotosFromDirectory: skipping '\"" + link.string() + "\"'")) << link;

    // A pile inside the library sorted into a folder of its own.
    import_write(library / "pile" / "c.jpg", "c");
    statuses.clear();
    auto const [pile_code, pile_text] =
        import("importPhotosFromDirectory",
               R"({"AlbumId":)" + id + R"(,"SourcePaths":")" + (library / "pile").string() +
                   R"(","DestinationFolder":"pile/sorted"})",
               statuses);
    ASSERT_EQ(pile_code, 0) << pile_text;
    EXPECT_EQ(import_names(library / "pile" / "sorted"), (std::vector<std::string>{"c.jpg"}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(R"("complete":1,)"), std::string::npos) << statuses[0];
}

// The moves across file systems run in a child process of this binary in a private mount namespace,
// where the cases below mount their own tmpfs folders.
TEST(PhotoImportAcrossFileSystems, RunInAPrivateMountNamespace) {
    if (std::getenv(import_namespace_variable)) GTEST_SKIP() << "already inside the namespace";
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env{std::string(import_namespace_variable) + "=1"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("GTEST_", 0) != 0) env.push_back(*e);
    std::vector<std::string> const argv{
        "unshare",         "--mount", "--propagation",
        "private",         self,      "--gtest_filter=PhotoImportInNamespace.*",
        "--gtest_color=no"};
    auto const [code, output] = json_test::run_program(argv, {.env = env, .with_stderr = true});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

class PhotoImportInNamespace : public PhotoImport {
  protected:
    void SetUp() override {
        if (!std::getenv(import_namespace_variable)) GTEST_SKIP() << "runs inside a private mount namespace";
        PhotoImport::SetUp();
    }
    void TearDown() override {
        if (!std::getenv(import_namespace_variable)) return;
        PhotoImport::TearDown();
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    void mount_tmpfs(fs::path const& folder, std::string const& options) {
        fs::create_directories(folder);
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), 0) << folder;
        mounted.push_back(folder);
    }
    static dev_t device_of(fs::path const& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_dev;
    }
    std::vector<fs::path> mounted;
};

// "MoveFiles" from a tmpfs into the library on another file system: the photos arrive whole and the
// sources are gone.
TEST_F(PhotoImportInNamespace, MoveFromAnotherFileSystem) {
    std::string const id = album("Trip");
    fs::path const card = dir.path() / "card";
    mount_tmpfs(card, "size=1m");
    ASSERT_NE(device_of(card), device_of(library));
    std::vector<fs::path> sources{card / "a.jpg", card / "b.jpg"};
    import_write(sources[0], std::string(70000, 'a'));
    import_write(sources[1], "b");
    std::vector<std::string> statuses;
    auto const [code, text] = import(
        "importPhotos",
        R"({"AlbumId":)" + id + R"(,"MoveFiles":true,"SourcePaths":)" + paths_json(sources) + "}", statuses);
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(import_bytes(library / "Trip" / "a.jpg"), std::string(70000, 'a'));
    EXPECT_EQ(import_bytes(library / "Trip" / "b.jpg"), "b");
    for (auto const& s : sources)
        EXPECT_FALSE(fs::exists(s)) << s;
}

// A copy that runs out of space keeps the source and leaves no partial target, for a move and a copy.
TEST_F(PhotoImportInNamespace, FailedCopyKeepsTheSourceAndNoPartialTarget) {
    std::string const id = album("Trip");
    fs::path const card = dir.path() / "card";
    mount_tmpfs(card, "size=1m");
    mount_tmpfs(library / "small", "size=64k");
    fs::path const big = card / "big.jpg";
    std::string const content(300000, 'x');
    import_write(big, content);
    for (char const* move : {"true", "false"}) {
        std::vector<std::string> statuses;
        auto const [code, text] =
            import("importPhotos",
                   R"({"AlbumId":)" + id + R"(,"MoveFiles":)" + move +
                       R"(,"DestinationFolder":"small","SourcePaths":[")" + big.string() + R"("]})",
                   statuses);
        EXPECT_EQ(code, 6) << move << ": " << text;
        EXPECT_NE(text.find("copy_file"), std::string::npos) << text;
        EXPECT_EQ(import_bytes(big), content) << move;
        EXPECT_TRUE(import_names(library / "small").empty()) << move;
        ASSERT_EQ(statuses.size(), 1u) << "the first status only; no final one after a failure";
    }
}

} // namespace
