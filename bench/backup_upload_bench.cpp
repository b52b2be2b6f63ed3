// Online backup's photo upload over loopback, beside the work it cannot avoid done directly on one thread.
//
//   BM_BackupUpload      a background connection of Logic::BackupManager backs up every photo of a library
//                        (incompressible files, one fragment each) to the stand-in backup server
//                        (tools/backup_server, which checks every uploaded byte against its offered hash),
//                        from the manager's creation to "backup: work complete" (photo bytes/s)
//   BM_DirectWorkLimit   the same files read and put through Tiger, AES-128-CBC (EVP), SHA-256 and deflate
//                        at the connection's level 1 on one thread, nothing else (photo bytes/s)
//
// Input: 30 files of 1 to 5 MB unless VL_BACKUP_BENCH_FILES and VL_BACKUP_BENCH_MAX_MB say otherwise (200
// files make one repetition take minutes: each 16 KiB chunk waits for its reply); the
// first argument is a folder that tools/tls_test_fixtures.sh filled (bench/run.sh prepares it).
#include "Data/ConfigKeys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/BackupManager.hpp"
#include "applog/sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/zlib.hpp"
#include "dba/transaction.hpp"
#include "icache/tiger.hpp"
#include "json/base64.hpp"

#include <benchmark/benchmark.h>

#include "backup_bench_support.hpp"
#include "bench_rows.hpp"
#include <openssl/evp.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

VL_BENCH_ARGS("sh {src}/tools/tls_test_fixtures.sh {tmp}/tls", "{tmp}/tls");
VL_BENCH_ROW("photo upload over loopback", "BM_BackupUpload", "BM_DirectWorkLimit", "bytes_per_second",
             "at least 0.5");
VL_BENCH_QUICK_ENV("VL_BACKUP_BENCH_FILES=10");


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string tls_dir;

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void run(std::string const& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "backup_upload_bench: failed: " << command << "\n";
        std::exit(1);
    }
}

int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Waits for one log line.
class completion_sink : public applog::filter_sink {
  public:
    completion_sink() : filter_sink(applog::log_level::info) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial || text.find("backup: work complete") == std::string::npos) return;
        std::lock_guard<std::mutex> g(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait(int n) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, 10min, [&] { return count_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};


// A user database with the client identity, a library of incompressible photo files, and the settings
// that point the manager at the stand-in.
struct setup {
    fs::path folder;
    fs::path library;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    std::shared_ptr<completion_sink> sink = std::make_shared<completion_sink>();
    int passes = 0;

    setup() {
        char tmpl[] = "/tmp/vl-backup-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::exit(1);
        folder = tmpl;
        comm::global_event_pool().pool().start_threads(1);
        using S = Data::RuntimeSettings;
        S::set(S::user_directory, folder / "user");
        S::set(S::thumbnail_directory, folder / "thumbs");
        S::set(S::server_ca, tls_dir + "/ca.pem");
        Data::UserDB::create();
        store_identity();
        library = folder / "Library";
        fs::create_directories(library);
        Data::LibDB::create(library);
        make_photos();
        applog::register_sink(sink);
    }
    ~setup() {
        applog::remove_sink(sink);
        Data::LibDB::close();
        Data::UserDB::close();
        fs::remove_all(folder);
    }

    void store_identity() {
        std::string const cert = (folder / "client.der").string();
        std::string const key = (folder / "client.rsa").string();
        run("openssl x509 -in " + tls_dir + "/client.pem -outform DER -out " + cert);
        run("openssl rsa -in " + tls_dir + "/client.key -traditional -outform DER -out " + key +
            " 2>/dev/null");
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config config(*udb);
        config.setValue(Data::User::ConfigKeys::remote_certificate,
                        json::value(json::detail::base64_encode(json::binary(read_file(cert)))));
        config.setValue(Data::User::ConfigKeys::reg_rsakey,
                        json::value(json::detail::base64_encode(json::binary(read_file(key)))));
        t.commit();
    }

    static long env(char const* name, long fallback) {
        char const* v = std::getenv(name);
        return v ? std::atol(v) : fallback;
    }

    void make_photos() {
        long const count = env("VL_BACKUP_BENCH_FILES", 30);
        long const max_mb = env("VL_BACKUP_BENCH_MAX_MB", 5);
        std::mt19937_64 random(88);
        std::uniform_int_distribution<std::size_t> size(1000000, static_cast<std::size_t>(max_mb) * 1000000);
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::unique_transaction t(db);
        for (long i = 1; i <= count; ++i) {
            std::string bytes(size(random), '\0');
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                std::uint64_t const x = random();
                std::memcpy(&bytes[k], &x, 8);
            }
            bytes[0] = 'B'; // not a JPEG start: one fragment per file
            std::string const name = "photo" + std::to_string(i) + ".bin";
            std::ofstream(library / name, std::ios::binary) << bytes;
            tiger_ctx ctx;
            tiger_init(ctx);
            tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            std::string const hash = tiger_base64(tiger_final(ctx));
            std::string const id = std::to_string(i);
            t.read_handle().exec("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, "
                                 "image_date, present, add_date) VALUES (" +
                                 id + ", " + std::to_string(bytes.size()) + ", '" + hash +
                                 "', 10, 10, '20200101T000000', 1, '20200101T000000')");
            t.read_handle().exec("INSERT INTO image_files (file_path, imageid) VALUES ('" + name + "', " + id +
                                 ")");
            files.push_back(library / name);
            this->bytes += bytes.size();
        }
        t.commit();
    }

    // Every photo waits for its upload again, and the last pass lies far back.
    void reset() {
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::unique_transaction t(db);
        t.read_handle().exec("DELETE FROM image_fragments");
        t.read_handle().exec("UPDATE images SET backup_flag = 0");
        Data::Lib::Config(db).setValue(Data::Lib::ConfigKeys::backup_last_date_local,
                                       json::value(json::string("20000101T000000")));
        t.commit();
    }
};

std::unique_ptr<setup> the_setup;

// Made on first use and dropped before the program's statics go.
setup& shared_setup() {
    if (!the_setup) the_setup = std::make_unique<setup>();
    return *the_setup;
}

void BM_BackupUpload(benchmark::State& state) {
    setup& s = shared_setup();
    Logic::BackupSettings settings;
    settings.first_attempt = 1ms;
    settings.background_idle = 100ms;
    settings.default_host = "127.0.0.1";
    settings.default_port = std::to_string(closed_port());
    for (auto _ : state) {
        state.PauseTiming();
        s.reset();
        fs::path const store = s.folder / ("store" + std::to_string(s.passes));
        {
            backup_bench::standin server(store, tls_dir);
            Data::RuntimeSettings::set(Data::RuntimeSettings::backup, server.endpoint());
            state.ResumeTiming();
            auto manager = Logic::BackupManager::create(dba::db_sqlite(*Data::LibDB::current()), settings);
            if (!s.sink->wait(++s.passes)) state.SkipWithError("no complete pass within 10 minutes");
            state.PauseTiming();
            manager.reset();
        }
        fs::remove_all(store);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
    state.counters["files"] = static_cast<double>(s.files.size());
}
BENCHMARK(BM_BackupUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DirectWorkLimit(benchmark::State& state) {
    setup& s = shared_setup();
    comm::zlib_deflate deflate(1);
    std::uint64_t out = 0;
    for (auto _ : state) {
        for (auto const& f : s.files) {
            std::string const bytes = read_file(f);
            tiger_ctx ctx;
            tiger_init(ctx);
            tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            tiger_hash const h = tiger_final(ctx);
            std::string const raw = h.bytes();
            std::string const iv_bytes = raw.substr(16, 8) + std::string(8, '\0');
            stdx::binary const key(raw.data(), 16);
            stdx::binary const iv(iv_bytes.data(), iv_bytes.size());
            stdx::binary const cipher = comm::ssl::encrypt_fragment(bytes.data(), bytes.size(), key, iv);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digest_size = 0;
            EVP_Digest(cipher.data(), cipher.size(), digest, &digest_size, EVP_sha256(), nullptr);
            std::string packed;
            deflate.deflate(packed, {boost::asio::buffer(cipher.data(), cipher.size())},
                            comm::zlib_deflate::SYNC_FLUSH);
            out += packed.size() + digest_size;
        }
    }
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_DirectWorkLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::cerr << "usage: backup_upload_bench TLS_FIXTURES [benchmark options]\n";
        return 2;
    }
    tls_dir = argv[1];
    argv[1] = argv[0];
    ++argv;
    --argc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    the_setup.reset();
    benchmark::Shutdown();
}
