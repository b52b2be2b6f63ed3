// Photo delivery: "getPhotoThumbnail" of a stored thumbnail and "getPhoto" of a cached rendering, through
// a local interface session, beside a minimal Boost.Beast server (built like the HTTP benchmark's) that
// serves the same bytes as static files.
//
//   photo_delivery_bench PHOTO                        Google Benchmark: both handlers called in process
//                                                     (the reply pulled whole), and the stored
//                                                     thumbnail read on its own
//   photo_delivery_bench --serve engine N PHOTO DIR   a library in DIR holding PHOTO, its thumbnail stored
//                                                     and a rendering cached, served on N threads; prints
//                                                     "port P", "id I", "thumb FILE", "photo FILE"
//   photo_delivery_bench --serve beast N THUMB PHOTO  Beast on N threads: paths beginning
//                                                     "/getPhotoThumbnail" get THUMB, others PHOTO
// A server serves on 127.0.0.1 until its standard input closes; photo_delivery_wrk.sh loads both with wrk.

#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/LocalUI.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "cvext/Image.hpp"
#include "dba/query.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "json/puller.hpp"

#include "beast_bench_server.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <opencv2/core/core_c.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/pointer_cast.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

// The rendering that "getPhoto" streams: the photo fitted into this width.
constexpr long long rendering_width = 1600;

// ----- the library -------------------------------------------------------------------------------------

struct delivery_library {
    boost::shared_ptr<Data::LibDB> lib;
    // Equals the imageid that make_library inserts. Outside the database the photo goes by id * 16
    // + 5, which is 21.
    long long id = 1;
    // JPEG files with the bytes the engine delivers, for the Beast server to serve: the first a
    // copy of the stored thumbnail, the second the cached rendering itself.
    fs::path thumb;
    fs::path rendering;
};

// A library in `dir` whose one photo is `photo` (its size as the rendering reads it), with the photo's
// thumbnail stored and a rendering cached.
delivery_library make_library(fs::path const& photo, fs::path const& dir) {
    fs::create_directories(dir / "thumbs");
    fs::create_directories(dir / "lib");
    // Both directories are set before the databases are created below.
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir / "user");
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir / "thumbs");
    Data::UserDB::create();
    delivery_library out;
    out.lib = Data::LibDB::create(dir / "lib");
    dba::db_sqlite const db(*out.lib);
    Image const picture = Image::Load(boost::filesystem::path(photo.string()));
    // The picture is decoded only for its width and height, which go into the images row. A photo
    // that can't be read stops the setup before any row is written.
    if (!picture.pixels) throw std::runtime_error("cannot load " + photo.string());
    {
        // The block ends the write transaction before the thumbnail is read back and the rendering
        // made.
        dba::unique_transaction t(db);
        t.read_handle().exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                             "image_date, add_date, "
                             "serial_number, processed, present) VALUES (1, " +
                             std::to_string(fs::file_size(photo)) + ", '" +
                             Data::Lib::file_hash(boost::filesystem::path(photo.string())) + "', " +
                             std::to_string(picture.pixels->width) + ", " +
                             std::to_string(picture.pixels->height) +
                             ", '20200101T000000', '20200101T000000', 1, 2, 1);"
                             "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                             photo.string() + "', 1);");
        // Needs the two rows inserted just above, since it is given nothing but the image id. The
        // commit comes after it and so closes the whole setup of the photo.
        Data::Lib::ImagesThumbnails(db).rerender_thumbnail(Data::Lib::ImageId(1));
        t.commit();
    }
    {
        Data::Lib::ImagesThumbnails thumbnails(db);
        stdx::binary const jpeg = thumbnails.get_thumbnail(Data::Lib::ImageId(1), json::object());
        out.thumb = dir / "thumb.jpg";
        // Binary mode keeps the bytes unchanged. The stream is a temporary, so the file is closed,
        // and thus complete, by the end of this statement.
        std::ofstream(out.thumb, std::ios::binary)
            .write(reinterpret_cast<char const*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    Data::Lib::Images images(db);
    {
        // processImage below gets no image id, only the request, so the object must first be
        // placed on photo 1 by this query.
        dba::shared_transaction t(db);
        images.queryRow(Data::Lib::ImageId(1));
    }
    json::object request;
    // CachedRenderingHandler asks for this same width. With another one here, its requests would
    // no longer be for the rendering prepared by this function.
    request[json::string("MaxWidth")] = json::value(rendering_width);
    out.rendering = images.processImage(request).string();
    return out;
}

// ----- the engine --------------------------------------------------------------------------------------

int serve_engine(unsigned threads, fs::path const& photo, fs::path const& dir) {
    // Log lines go to the error stream, which leaves standard output to the four lines printed
    // below.
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
    comm::local_id_string = "VLEngine-bench/1.0";
    comm::global_event_pool().pool().start_threads(1);
    // The library is finished before the server starts, so a client that has read the port finds
    // the photo, its thumbnail and its rendering in place.
    delivery_library const lib = make_library(photo, dir);
    auto server = comm::tcp_server::create(threads, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    // The id is printed in the form requests use: 1 * 16 + 5 = 21. The port is asked of the server
    // after its start. std::endl flushes, so a reader at the other end of a pipe gets the lines
    // while the server goes on running.
    std::cout << "port " << server->port() << "\nid " << lib.id * 16 + 5 << "\nthumb " << lib.thumb.string()
              << "\nphoto " << lib.rendering.string() << std::endl;
    std::string line;
    // Blocks the main thread and throws away whatever is typed; the end of standard input is the
    // signal to stop.
    while (std::getline(std::cin, line)) {
    }
    // The server goes first, because its sessions answer from the databases closed after it.
    server->stop(2);
    Data::LibDB::close();
    Data::UserDB::close();
    return 0;
}

// ----- Beast -------------------------------------------------------------------------------------------

class beast_file_session : public beast_bench::keep_alive_session<beast_file_session> {
  public:
    beast_file_session(tcp::socket socket, std::string const& thumb, std::string const& photo)
        : keep_alive_session(std::move(socket)), m_thumb(thumb), m_photo(photo) {}
    void start() {
        // As the engine's connections do: a reply's head and body leave without waiting for an ACK.
        m_stream.socket().set_option(tcp::no_delay(true));
        read();
    }

    // Answers the request held in m_request with one of the two files, opened anew for each
    // request. The test looks at the start of the target only, so "/getPhotoThumbnail?ImageId=21"
    // gets the thumbnail whatever its query says, and any other path gets the photo.
    void respond() {
        bool const keep = m_request.keep_alive();
        bool const thumb = m_request.target().starts_with("/getPhotoThumbnail");
        auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, m_request.version());
        beast::error_code ec;
        // The scan mode tells the system that the file will be read from front to back. Opening
        // also fixes the body's size, which prepare_payload needs further down.
        res->body().open((thumb ? m_thumb : m_photo).c_str(), beast::file_mode::scan, ec);
        if (ec) return;
        res->set(http::field::cache_control, "max-age=36000, public");
        res->set(http::field::content_type, "image/jpeg");
        res->set(http::field::server, "Corvantis, Inc.");
        res->keep_alive(keep);
        // Must follow the open: it takes the file's size for Content-Length, by which a client on
        // a kept connection knows where this reply ends.
        res->prepare_payload();
        // The same keep flag goes into the reply's header and to write, so what the client is told
        // and what the connection is asked to do agree.
        write(std::move(res), keep);
    }

  private:
    // References, not copies: the two strings belong to the caller and must outlive each session.
    // Here they are the parameters of serve_beast.
    std::string const& m_thumb;
    std::string const& m_photo;
};

int serve_beast(unsigned threads, std::string const& thumb, std::string const& photo) {
    // Runs once for each socket handed over. The pointer made here is gone right after start, so a
    // session lives on only through the references its pending operations hold.
    return beast_bench::serve_until_input_ends(threads, [&](tcp::socket socket) {
        std::make_shared<beast_file_session>(std::move(socket), thumb, photo)->start();
    });
}

// ----- in process ----------------------------------------------------------------------------------------

fs::path bench_photo;

// An engine without a server: a temporary library and one local session, called directly by the
// handler benchmarks, so that no socket or HTTP work enters their times.
struct in_process {
    fs::path dir;
    delivery_library lib;
    boost::shared_ptr<Logic::LocalUI> session;

    in_process() {
        // mkdtemp writes the final name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/photo_delivery_bench_XXXXXX";
        dir = ::mkdtemp(tmpl);
        comm::global_event_pool().pool().start_threads(1);
        lib = make_library(bench_photo, dir);
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }
    // Undoes the setup from the top down: the session and the library pointer are dropped before
    // the databases are closed, and the directory is deleted only after that.
    ~in_process() {
        session.reset();
        lib.lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
        fs::remove_all(dir);
    }
    // Calls a method and reads its reply to the end, returning the number of bytes in "Content".
    // The reply is drawn through pullers, so reading it here makes the content's delivery part of
    // the measured time.
    std::size_t pull(char const* method, json::object const& args) {
        json::value_puller reply = session->dispatch_call(json::string(method), args, {});
        json::object_puller members = reply.get<json::object_puller>();
        std::size_t bytes = 0;
        while (auto m = members()) {
            if (m->first != json::string("Content")) continue;
            json::binary_puller content = m->second.get<json::binary_puller>();
            // Only the sizes are kept and the pieces are never joined: pieces of 4096, 4096 and
            // 100 bytes give 8292.
            while (auto piece = content())
                bytes += piece->size();
        }
        return bytes;
    }
};

// The first call builds the library from bench_photo, so main has to set that path before the
// benchmarks run. Each benchmark calls this ahead of its loop, which keeps the setup out of the
// time.
in_process& shared_library() {
    static in_process lib;
    return lib;
}

// The fixed 21 is photo 1 in its outside form, 1 * 16 + 5, and must change along with the id in
// delivery_library. The extra argument is added only when a key is given, so its default 0 never
// reaches a request.
json::object id_args(char const* extra_key = nullptr, long long extra = 0) {
    json::object args;
    args[json::string("ImageId")] = json::value(21LL);
    if (extra_key) args[json::string(extra_key)] = json::value(extra);
    return args;
}

void ThumbnailHandler(benchmark::State& state) {
    in_process& p = shared_library();
    json::object const args = id_args();
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes += p.pull("getPhotoThumbnail", args);
    // Takes the total over all iterations, which is why bytes is summed in the loop and not reset.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ThumbnailHandler);

// The stored thumbnail's own read: one shared transaction and one SELECT.
void StoredThumbnailRead(benchmark::State& state) {
    in_process& p = shared_library();
    dba::db_sqlite const db(*p.lib.lib);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Constructed anew in each iteration, so its cost is counted with the read. The call goes
        // straight to the library class, past the session that ThumbnailHandler uses.
        Data::Lib::ImagesThumbnails thumbnails(db);
        bytes += thumbnails.get_thumbnail(Data::Lib::ImageId(1), json::object()).size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StoredThumbnailRead);

void CachedRenderingHandler(benchmark::State& state) {
    in_process& p = shared_library();
    // The width has to equal the one make_library rendered, so that the loop measures the delivery
    // of a cached file and not the making of a new one.
    json::object const args = id_args("MaxWidth", rendering_width);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes += p.pull("getPhoto", args);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CachedRenderingHandler);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ARGS("/usr/bin/python3 {src}/tools/picture_check.py photo {tmp}/photo.jpg 4000 3000 1", "{tmp}/photo.jpg");
VL_BENCH_ROW("thumbnail handler vs stored read", "ThumbnailHandler", "StoredThumbnailRead", "time", "");
// This row names no second benchmark, since nothing in this program does the same work without the
// handler.
VL_BENCH_ROW("cached rendering handler", "CachedRenderingHandler", "", "bytes_per_second", "");
// Over HTTP under wrk against the Beast server serving the same bytes as files.
VL_BENCH_SCRIPT("photo_delivery_wrk.sh");
// Names starting with "wrk/" are not benchmarks registered in this program; they belong to the
// load runs over HTTP.
VL_BENCH_ROW("wrk thumbnail, 1 connection", "wrk/engine/thumb/1", "wrk/beast/thumb/1", "requests_per_second", "");
VL_BENCH_ROW("wrk thumbnail, 16 connections", "wrk/engine/thumb/16", "wrk/beast/thumb/16", "requests_per_second", "at least 0.5");
VL_BENCH_ROW("wrk thumbnail, 64 connections", "wrk/engine/thumb/64", "wrk/beast/thumb/64", "requests_per_second", "at least 0.5");
VL_BENCH_ROW("wrk rendering, 1 connection", "wrk/engine/photo/1", "wrk/beast/photo/1", "MB_per_second", "at least 0.5");
VL_BENCH_ROW("wrk rendering, 16 connections", "wrk/engine/photo/16", "wrk/beast/photo/16", "MB_per_second", "at least 0.5");

int main(int argc, char** argv) {
    // Serving takes exactly five arguments after the program name. It is handled before the
    // benchmark library sees the command line, so none of them is read as a benchmark option.
    if (argc == 6 && std::strcmp(argv[1], "--serve") == 0) {
        unsigned const threads = static_cast<unsigned>(std::stoul(argv[3]));
        // The last two arguments differ by server: thumbnail and photo files for Beast, photo and
        // library directory for the engine. Any word other than "beast" starts the engine.
        if (std::strcmp(argv[2], "beast") == 0) return serve_beast(threads, argv[4], argv[5]);
        return serve_engine(threads, argv[4], argv[5]);
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the options it knows and lowered argc, so just the program
    // and PHOTO should remain. An option it doesn't know leaves argc at 3 and ends here with the
    // usage line and status 2.
    if (argc != 2) {
        std::cerr << "usage: photo_delivery_bench PHOTO [benchmark options]\n";
        return 2;
    }
    // Set before the run, as the first benchmark to call shared_library builds the library from
    // this path.
    bench_photo = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
