// Connections over loopback, side by side with a plain Boost.Asio pair that reads 4096 bytes at a time
// and writes scatter-gather, one write outstanding, like the connection does.
//
//   Plain/Comm 1MiB      1 MiB messages over one pair (bytes/s)
//   Plain/Comm 64B       64-byte messages, 1000 in flight (items/s = messages/s)
//   CommDeflate 1MiB     a compressed stream of JSON-like text; ZlibReference deflates and inflates
//                        the same bytes in one thread
//   Comm100Connections   100 pairs at once, small messages (items/s = messages/s in total)
//   RandAdd              what handing material to the random generator costs per call
// The Comm benchmarks take the random-data switch as their argument (1 on, 0 off).

#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "comm/tcp_connection.hpp"
#include "comm_bench_support.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <openssl/rand.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using comm_bench::attach;
using comm_bench::byte_target;

using tcp = boost::asio::ip::tcp;
constexpr std::size_t mib = 1024 * 1024;
// A 1 MiB message is cut into 1048576 / 65536 = 16 slices, both for the plain pair and for the
// connections, so the two sides gather the same pieces.
constexpr std::size_t slice = 64 * 1024;

// One message of the given slices, handed in one batch.
comm::writer message_writer(std::shared_ptr<std::vector<stdx::binary> const> slices) {
    // The lambda holds the slices by shared pointer, so a queued writer keeps them alive after the
    // caller has moved on.
    return [slices](comm::write_sink sink) {
        // The slice list is shared by every message of a benchmark, so the closing empty binary
        // goes onto a copy. It adds nothing to the byte count that the waits depend on.
        std::vector<stdx::binary> batch(*slices);
        batch.push_back(stdx::binary());
        sink(batch);
    };
}

std::shared_ptr<std::vector<stdx::binary> const> slices_of(std::string text, std::size_t piece) {
    stdx::binary const all(std::move(text));
    auto out = std::make_shared<std::vector<stdx::binary>>();
    // Each step asks for a full piece, with no shortening at the end as in ranges_of. The texts
    // passed here are exact multiples: 1 MiB in 64 KiB pieces gives 16 slices, 64 bytes in 64-byte
    // pieces gives one.
    for (std::size_t at = 0; at < all.size(); at += piece)
        out->push_back(stdx::binary(all, at, piece));
    return out;
}

// A client connection and the accepted server connection on two pools.
struct comm_pair {
    comm_pair(comm::service_pool const& server_pool, comm::service_pool const& client_pool, bool compress,
              byte_target* target) {
        // This I/O service only carries the acceptor. Nothing runs it, because the blocking accept
        // does not need it.
        boost::asio::io_context ios;
        tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        server = comm::tcp_connection::create(server_pool);
        client = comm::tcp_connection::create(client_pool);
        // The accept runs on its own thread because connect_blocking holds this one. The lambda
        // refers to locals and to the server member, so the thread is joined before the server
        // connection is used.
        std::thread t([&] { acceptor.accept(server->socket()); });
        client->connect_blocking(attach(client_pool, client, nullptr),
                                 {"127.0.0.1", std::to_string(acceptor.local_endpoint().port())});
        t.join();
        // Only the server end gets the target, so bytes are counted where they arrive. The
        // client's protocol was attached with a null target and counts nothing.
        server->start_with_protocol(attach(server_pool, server, target), false);
        server->wait_established();
        if (compress) client->start_compression();
    }
    ~comm_pair() {
        client->stop();
        server->stop();
    }
    boost::shared_ptr<comm::tcp_connection> server, client;
};

// Both ends on one pool of two threads, as the plain pair runs on one I/O service with two threads.
struct pools {
    // The connections' protocols keep a bare pointer to the byte_target, so the benchmarks declare
    // the target before the pools. Destruction runs backwards: the pool's threads are joined while
    // the target still exists.
    comm::service_pool server{2, "BENCH"};
    comm::service_pool& client = server;
    ~pools() { server.join(); }
};

// ----- the plain pair ---------------------------------------------------------------------------------

struct plain_pair {
    // The work guard keeps ios.run() from returning while no operation is pending, for example
    // before the first read is started.
    plain_pair() : work(boost::asio::make_work_guard(ios)), a(ios), b(ios) {
        tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // Connecting before accepting works on a single thread: the listening socket's backlog
        // completes the TCP connection, and accept picks it up afterwards.
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { ios.run(); });
        read();
    }
    ~plain_pair() {
        // The close is posted so that it runs on an I/O thread. The pending read then completes
        // with an error and read() does not start another.
        boost::asio::post(ios, [this] {
            boost::system::error_code ignored;
            a.close(ignored);
            b.close(ignored);
        });
        // Without the guard, run() returns once the last handler is done. The joins must finish
        // before the members go, since the handlers use buf and target.
        work.reset();
        for (auto& t : threads)
            t.join();
    }
    void read() {
        // One read is outstanding at a time: buf is reused, and the next read starts only after
        // the bytes of this one are counted.
        b.async_read_some(boost::asio::buffer(buf), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            target.add(n);
            read();
        });
    }
    // Writes `count` messages one after another, each with one scatter-gather write.
    void write(std::shared_ptr<std::vector<boost::asio::const_buffer> const> msg, std::size_t count) {
        // Starting on an I/O thread keeps the benchmark's thread off the socket. A second call
        // must wait until the first batch has arrived, as the benchmarks do through the target, or
        // two chains of async_write would mix their bytes on one socket.
        boost::asio::post(ios, [this, msg, count] { write_next(msg, count); });
    }
    void write_next(std::shared_ptr<std::vector<boost::asio::const_buffer> const> msg, std::size_t left) {
        if (left == 0) return;
        // The captured msg keeps the buffer list alive during the write, but not the bytes it
        // points to. Those belong to the caller's string.
        boost::asio::async_write(a, *msg, [this, msg, left](boost::system::error_code ec, std::size_t) {
            if (!ec) write_next(msg, left - 1);
        });
    }

    boost::asio::io_context ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    tcp::socket a, b;
    std::vector<std::thread> threads;
    char buf[4096];
    byte_target target;
};

// The ranges point into the text without owning it, so the string must outlive all writes that use
// them. A temporary must not be passed.
std::shared_ptr<std::vector<boost::asio::const_buffer> const> ranges_of(std::string const& text,
                                                                        std::size_t piece) {
    auto out = std::make_shared<std::vector<boost::asio::const_buffer>>();
    for (std::size_t at = 0; at < text.size(); at += piece)
        out->emplace_back(text.data() + at, std::min(piece, text.size() - at));
    return out;
}

std::string const& one_mib() {
    // Built once, on first use, and shared by the benchmarks, so that making the text is not
    // repeated for each run.
    static std::string const s = [] {
        std::string t(mib, '\0');
        std::uint32_t x = 1;
        for (auto& c : t) {
            // The 32-bit arithmetic wraps, which unsigned types define. From x = 1 the first step
            // gives 1015568748, whose top byte is 60. The top byte is used because the low bits of
            // such a generator repeat after short periods.
            x = x * 1664525 + 1013904223;
            c = static_cast<char>(x >> 24);
        }
        return t;
    }();
    return s;
}

std::string const& json_text() {
    static std::string const s = [] {
        std::string t;
        // Every row differs a little, so the text compresses well without being one repeated line.
        // Row 25 has the name IMG_1025.jpg, the album Holidays 2005 and the faces 4 and 12.
        for (int i = 0; t.size() < mib; ++i)
            t += "{\"id\":" + std::to_string(i) + ",\"name\":\"IMG_" + std::to_string(1000 + i % 9000) +
                 ".jpg\",\"album\":\"Holidays " + std::to_string(2000 + i % 20) + "\",\"faces\":[" +
                 std::to_string(i % 7) + "," + std::to_string(i % 13) + "],\"hidden\":false}\n";
        // The loop overshoots by part of a row. Cutting to exactly 1 MiB lets CommDeflate_1MiB
        // wait for mib bytes and slice the text evenly.
        t.resize(mib);
        return t;
    }();
    return s;
}

constexpr std::size_t big_messages = 16;
constexpr std::size_t small_messages = 1000;
constexpr std::size_t small_size = 64;

void PlainAsio_1MiB(benchmark::State& state) {
    plain_pair pair;
    auto msg = ranges_of(one_mib(), slice);
    for (auto _ : state) {
        pair.write(msg, big_messages);
        // An iteration ends when the receiving end has counted all its bytes, not when they are
        // queued. The goal accumulates: the first wait ends at 16 MiB, the second at 32 MiB.
        pair.target.wait_for(big_messages * mib);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_messages * mib));
}
// The benchmark's thread mostly sleeps in wait_for while the I/O threads work, so its CPU time
// would make the rates far too high. Wall-clock time is used instead.
BENCHMARK(PlainAsio_1MiB)->UseRealTime();

void Comm_1MiB(benchmark::State& state) {
    // The switch is set before the pair exists, so connection setup runs under it too. It is
    // turned on again at the end, because it would otherwise carry over into the next benchmark.
    comm::ssl::set_random_collection(state.range(0) != 0);
    byte_target target;
    pools p;
    {
        // The inner scope stops the connections before the pools object joins its threads.
        comm_pair pair(p.server, p.client, false, &target);
        auto msg = slices_of(one_mib(), slice);
        for (auto _ : state) {
            for (std::size_t i = 0; i < big_messages; ++i)
                pair.client->queue_write(message_writer(msg));
            target.wait_for(big_messages * mib);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_messages * mib));
    comm::ssl::set_random_collection(true);
}
BENCHMARK(Comm_1MiB)->Arg(1)->Arg(0)->UseRealTime();

void PlainAsio_64B(benchmark::State& state) {
    plain_pair pair;
    std::string const text(small_size, 'm');
    auto msg = ranges_of(text, small_size);
    for (auto _ : state) {
        pair.write(msg, small_messages);
        pair.target.wait_for(small_messages * small_size);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_messages));
}
BENCHMARK(PlainAsio_64B)->UseRealTime();

void Comm_64B(benchmark::State& state) {
    comm::ssl::set_random_collection(state.range(0) != 0);
    byte_target target;
    pools p;
    {
        comm_pair pair(p.server, p.client, false, &target);
        auto msg = slices_of(std::string(small_size, 'm'), small_size);
        for (auto _ : state) {
            for (std::size_t i = 0; i < small_messages; ++i)
                pair.client->queue_write(message_writer(msg));
            target.wait_for(small_messages * small_size);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_messages));
    comm::ssl::set_random_collection(true);
}
BENCHMARK(Comm_64B)->Arg(1)->Arg(0)->UseRealTime();

void ZlibReference_1MiB(benchmark::State& state) {
    std::string const& text = json_text();
    // compressBound covers a finished stream. The extra 64 bytes leave room for the marker that
    // the sync flush appends.
    std::string packed(compressBound(text.size()) + 64, '\0');
    std::string unpacked(text.size(), '\0');
    for (auto _ : state) {
        z_stream d{};
        deflateInit(&d, 1);
        d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        d.avail_in = static_cast<uInt>(text.size());
        d.next_out = reinterpret_cast<Bytef*>(packed.data());
        d.avail_out = static_cast<uInt>(packed.size());
        // A sync flush pushes out all pending output without finishing the stream, so the inflater
        // can restore the whole text from these n bytes.
        deflate(&d, Z_SYNC_FLUSH);
        std::size_t const n = packed.size() - d.avail_out;
        deflateEnd(&d);
        z_stream i{};
        inflateInit(&i);
        i.next_in = reinterpret_cast<Bytef*>(packed.data());
        i.avail_in = static_cast<uInt>(n);
        i.next_out = reinterpret_cast<Bytef*>(unpacked.data());
        i.avail_out = static_cast<uInt>(unpacked.size());
        inflate(&i, Z_SYNC_FLUSH);
        inflateEnd(&i);
        benchmark::DoNotOptimize(unpacked.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ZlibReference_1MiB)->UseRealTime();

void CommDeflate_1MiB(benchmark::State& state) {
    comm::ssl::set_random_collection(state.range(0) != 0);
    byte_target target;
    pools p;
    {
        comm_pair pair(p.server, p.client, true, &target);
        auto msg = slices_of(json_text(), slice);
        for (auto _ : state) {
            pair.client->queue_write(message_writer(msg));
            // The wait is for the size of the text before compression, so the rate counts the same
            // bytes as ZlibReference_1MiB. The stream is set up once per pair, while the reference
            // starts a new one in every iteration.
            target.wait_for(mib);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
    comm::ssl::set_random_collection(true);
}
BENCHMARK(CommDeflate_1MiB)->Arg(1)->Arg(0)->UseRealTime();

void Comm100Connections(benchmark::State& state) {
    comm::ssl::set_random_collection(state.range(0) != 0);
    constexpr std::size_t connections = 100, per_connection = 100;
    byte_target target;
    pools p;
    {
        // The pairs are held by pointer because a growing vector of plain comm_pair objects would
        // copy them, and destroying the old copies would stop the connections.
        std::vector<std::unique_ptr<comm_pair>> pairs;
        for (std::size_t i = 0; i < connections; ++i)
            pairs.push_back(std::make_unique<comm_pair>(p.server, p.client, false, &target));
        auto msg = slices_of(std::string(small_size, 'm'), small_size);
        for (auto _ : state) {
            // The outer loop counts messages and the inner one walks the pairs, so the load
            // spreads over all connections from the start. One iteration sends 100 * 100 messages,
            // 640000 bytes, into one shared target.
            for (std::size_t k = 0; k < per_connection; ++k)
                for (auto& pair : pairs)
                    pair->client->queue_write(message_writer(msg));
            target.wait_for(connections * per_connection * small_size);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * connections * per_connection));
    comm::ssl::set_random_collection(true);
}
BENCHMARK(Comm100Connections)->Arg(1)->Arg(0)->UseRealTime();

void RandAdd(benchmark::State& state) {
    std::string const bytes(static_cast<std::size_t>(state.range(0)), 'r');
    // The last argument of RAND_add is the entropy estimate in bytes. It stays the same for both
    // sizes, so only the amount of input varies.
    for (auto _ : state)
        RAND_add(bytes.data(), static_cast<int>(bytes.size()), 8.0);
}
BENCHMARK(RandAdd)->Arg(20)->Arg(4096);

} // namespace

// The rows of bench/run.sh's table.
// Argument 1: the entropy switch on, 0: off.
VL_BENCH_ROW("1 MiB messages, switch on", "Comm_1MiB/1", "PlainAsio_1MiB", "bytes_per_second", "at least 0.6");
VL_BENCH_ROW("1 MiB messages, switch off", "Comm_1MiB/0", "PlainAsio_1MiB", "bytes_per_second", "");
VL_BENCH_ROW("64 B messages, switch on", "Comm_64B/1", "PlainAsio_64B", "items_per_second", "at least 0.5");
VL_BENCH_ROW("64 B messages, switch off", "Comm_64B/0", "PlainAsio_64B", "items_per_second", "");
VL_BENCH_ROW("deflated 1 MiB, switch on", "CommDeflate_1MiB/1", "ZlibReference_1MiB", "bytes_per_second", "at least 0.7");
VL_BENCH_ROW("deflated 1 MiB, switch off", "CommDeflate_1MiB/0", "ZlibReference_1MiB", "bytes_per_second", "");
// The last two rows name no second benchmark, as this program has no plain counterpart for them.
VL_BENCH_ROW("100 connections, switch", "Comm100Connections/*", "", "items_per_second", "");
VL_BENCH_ROW("RAND_add, bytes", "RandAdd/*", "", "time", "");

BENCHMARK_MAIN();
