// Online backup's photo restore over loopback, beside the work it cannot avoid done directly on one thread.
//
//   BM_BackupRestore        every photo of a library, lost and marked for restore, is fetched from the
//                           stand-in backup server (tools/backup_server) by a Logic::BackupManager
//                           connection, 64 KiB per "downloadChunk" with one chunk in flight, decrypted,
//                           checked against its hash and written into the library folder, from the
//                           "restore_images" call until no photo is marked (photo bytes/s)
//   BM_DirectRestoreLimit   the same ciphertexts, deflated as the server sends them, inflated, decrypted
//                           with AES-128-CBC (EVP), hashed with Tiger and written to files on one thread,
//                           nothing else (photo bytes/s)
//
// Input: 200 incompressible files of 1 to 5 MB (one fragment each) unless VL_RESTORE_BENCH_FILES and
// VL_RESTORE_BENCH_MAX_MB say otherwise; one upload pass before the first repetition stores them on the
// stand-in. The first argument is a folder that tools/tls_test_fixtures.sh filled (bench/run.sh prepares
// it).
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
#include "sqlite/db.hpp"
#include "json/base64.hpp"

#include <benchmark/benchmark.h>

#include "backup_bench_support.hpp"
#include "bench_rows.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

VL_BENCH_ARGS("sh {src}/tools/tls_test_fixtures.sh {tmp}/tls", "{tmp}/tls");
VL_BENCH_ROW("photo restore over loopback", "BM_BackupRestore", "BM_DirectRestoreLimit", "bytes_per_second",
             "at least 0.5");
VL_BENCH_QUICK_ENV("VL_RESTORE_BENCH_FILES=10");


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string tls_dir;

using backup_bench::closed_port;
using backup_bench::completion_sink;
using backup_bench::read_file;

struct setup : backup_bench::library_setup {
    setup() : library_setup("restore", 200, tls_dir) {}
};

// The stand-in that holds the fragments, kept for the whole program, and the manager whose pass stored them.
struct stored_setup {
    setup& s;
    std::unique_ptr<backup_bench::standin> server;
    boost::shared_ptr<Logic::BackupManager> manager;

    explicit stored_setup(setup& base) : s(base) {
        server = std::make_unique<backup_bench::standin>(s.folder / "store", tls_dir);
        Data::RuntimeSettings::set(Data::RuntimeSettings::backup, server->endpoint());
        Logic::BackupSettings settings;
        settings.first_attempt = 1ms;
        settings.background_idle = 100ms;
        settings.interface_idle = 100ms;
        settings.default_host = "127.0.0.1";
        settings.default_port = std::to_string(closed_port());
        s.reset();
        applog::register_sink(ended);
        manager = Logic::BackupManager::create(dba::db_sqlite(*Data::LibDB::current()), settings);
        // The pass's connection is gone (the manager waits for its next attempt) before a restore asks
        // for a connection of its own.
        if (!s.sink->wait(++s.passes) || !ended->wait(1)) {
            std::cerr << "backup_restore_bench: no complete upload pass within 10 minutes\n";
            std::exit(1);
        }
    }
    ~stored_setup() {
        applog::remove_sink(ended);
        manager.reset();
        server.reset();
    }
    std::shared_ptr<completion_sink> ended = std::make_shared<completion_sink>("sleeping for 01:00:00");

    static long long count(char const* sql) {
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::shared_transaction t(db);
        sqlite::stmt s = t.read_handle().prepare(sql);
        return sqlite::step(s) ? sqlite::column_int64(s, 0) : -1;
    }
    long long marked() const { return count("SELECT count(*) FROM images WHERE restore_flag = 2"); }
    long long restored() const {
        return count("SELECT count(*) FROM images WHERE restore_flag = 0 AND NOT present");
    }
    // Every photo lost and marked for restore.
    void lose() {
        for (auto const& e : fs::directory_iterator(s.library))
            if (e.is_regular_file()) fs::remove(e.path());
        auto const db = dba::db_sqlite(*Data::LibDB::current());
        dba::unique_transaction t(db);
        t.read_handle().exec("UPDATE images SET present = 0, restore_flag = 2");
        t.commit();
    }
};

std::unique_ptr<setup> the_setup;
std::unique_ptr<stored_setup> the_stored;

setup& shared_setup() {
    if (!the_setup) the_setup = std::make_unique<setup>();
    return *the_setup;
}

stored_setup& shared_stored() {
    if (!the_stored) the_stored = std::make_unique<stored_setup>(shared_setup());
    return *the_stored;
}

void BM_DirectRestoreLimit(benchmark::State& state) {
    setup& s = shared_setup();
    fs::path const out_folder = s.folder / "direct";
    fs::create_directories(out_folder);
    std::uint64_t checked = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.files.size(); ++i) {
            // What the server sends for the file, made outside the timing. A restore run of the other
            // benchmark leaves the photo under its default name.
            state.PauseTiming();
            fs::path const& f = s.files[i];
            std::string const bytes =
                read_file(fs::exists(f) ? f : s.library / ("restore_" + std::to_string(i + 1) + ".jpg"));
            if (bytes.empty()) state.SkipWithError("photo file missing");
            tiger_ctx ctx;
            tiger_init(ctx);
            tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            std::string const raw = tiger_final(ctx).bytes();
            std::string const iv_bytes = raw.substr(16, 8) + std::string(8, '\0');
            stdx::binary const key(raw.data(), 16);
            stdx::binary const iv(iv_bytes.data(), iv_bytes.size());
            stdx::binary const cipher = comm::ssl::encrypt_fragment(bytes.data(), bytes.size(), key, iv);
            std::string packed;
            {
                comm::zlib_deflate deflate(6);
                deflate.deflate(packed, {boost::asio::buffer(cipher.data(), cipher.size())},
                                comm::zlib_deflate::SYNC_FLUSH);
            }
            fs::path const target = out_folder / f.filename();
            state.ResumeTiming();

            comm::zlib_inflate inflate;
            std::string received;
            inflate.inflate(received, packed);
            stdx::binary const plain = comm::ssl::decrypt_fragment(received.data(), received.size(), key, iv);
            tiger_ctx check;
            tiger_init(check);
            tiger_update(check, plain.data(), static_cast<std::uint32_t>(plain.size()));
            if (tiger_final(check).bytes() != raw) state.SkipWithError("hash mismatch");
            int const fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            std::size_t done = 0;
            while (fd >= 0 && done < plain.size()) {
                ssize_t const n = ::write(fd, plain.data() + done, plain.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (fd < 0 || ::close(fd) != 0 || done != plain.size()) state.SkipWithError("write failed");
            checked += plain.size();
        }
        state.PauseTiming();
        fs::remove_all(out_folder);
        fs::create_directories(out_folder);
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(checked);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_DirectRestoreLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackupRestore(benchmark::State& state) {
    stored_setup& st = shared_stored();
    for (auto _ : state) {
        state.PauseTiming();
        st.lose();
        state.ResumeTiming();
        {
            auto c = st.manager->get_connection();
            if (!c) {
                state.SkipWithError("no connection");
                break;
            }
            c.restore_images();
        }
        // The run marks each photo restored (0) or failed (1) as it ends it.
        auto const end = std::chrono::steady_clock::now() + 10min;
        while (st.marked() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        state.PauseTiming();
        if (st.restored() != static_cast<long long>(st.s.files.size()))
            state.SkipWithError("not every photo was restored");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * st.s.bytes));
    state.counters["files"] = static_cast<double>(st.s.files.size());
}
BENCHMARK(BM_BackupRestore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::cerr << "usage: backup_restore_bench TLS_FIXTURES [benchmark options]\n";
        return 2;
    }
    tls_dir = argv[1];
    argv[1] = argv[0];
    ++argv;
    --argc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    the_stored.reset();
    the_setup.reset();
    benchmark::Shutdown();
}
