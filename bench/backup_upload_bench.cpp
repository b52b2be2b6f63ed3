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

using backup_bench::closed_port;
using backup_bench::completion_sink;
using backup_bench::read_file;

struct setup : backup_bench::library_setup {
    setup() : library_setup("backup", 30, tls_dir) {}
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
