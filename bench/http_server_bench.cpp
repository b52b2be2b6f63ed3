// The engine's HTTP server beside a minimal Boost.Beast server answering the same request with the same
// ~100-byte JSON body and headers.
//
//   http_server_bench                      Google Benchmark: parsing one request head and rendering one
//                                          reply, by the engine's message objects and by Beast
//   http_server_bench --serve engine N     the engine's listener, HTTP protocol and endpoint on N threads
//   http_server_bench --serve beast N      the Beast server on N threads
// A server prints "port P" and serves on 127.0.0.1 until its standard input closes; http_server_wrk.sh
// loads both with wrk.

#include "comm/http_object.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "json/encode.hpp"

#include "beast_bench_server.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// An array, not a pointer, so sizeof gives its length, with the closing NUL counted in. The blank
// line at the end closes the head, and no body follows, so either parser has the whole request in
// one piece.
char const request_head[] = "GET /status?verbose=true HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\n"
                            "Accept: */*\r\nConnection: keep-alive\r\n\r\n";

// About 100 bytes of JSON, as the endpoint's result encodes.
json::object small_result() {
    json::object o;
    o[json::string("name")] = json::value("status");
    o[json::string("ok")] = json::value(true);
    o[json::string("count")] = json::value(12345);
    o[json::string("text")] = json::value("a short text of about fifty bytes for the body..");
    return o;
}

// Encoded on the first call and kept for the life of the program. Both render benchmarks and the
// Beast server take their body from here, so the cost of JSON encoding stays out of their figures
// apart from that first call. The engine's endpoint instead builds the object afresh for each call
// of its handler.
std::string const& body_text() {
    static std::string const text(json::encode_json(json::value(small_result())).str());
    return text;
}

// ----- the engine --------------------------------------------------------------------------------------

class bench_endpoint : public comm::state {
  public:
    // Name and parameters are ignored, so whatever is looked up gets the same handler. The handler
    // captures nothing and so does not depend on this endpoint's lifetime.
    method_handler lookup_method(json::string const&, json::object const&) override {
        return [](state&, json::object const&) { return json::value_puller(json::value(small_result())); };
    }
};

// The calling thread does no serving of its own: it starts the server, announces the port and then
// waits on standard input.
int serve_engine(unsigned threads) {
    auto server = comm::tcp_server::create(threads, boost::none, true);
    // The factory makes a new endpoint each time it is called, so no state is shared between
    // endpoints except the static body text, which this path does not use.
    server->start(
        [](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type)
            -> boost::shared_ptr<comm::message_processor> { return boost::make_shared<bench_endpoint>(); },
        0);
    // The port is known only once the server has started, so it is asked for here. std::endl
    // flushes the line; without the flush, a script reading through a pipe could wait for it while
    // this process blocks on its input.
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    // Lines that arrive are dropped. The loop ends when getline fails, which is when the input
    // closes.
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    return 0;
}

// ----- Beast -------------------------------------------------------------------------------------------

http::response<http::string_body> beast_reply(unsigned version, bool keep_alive) {
    // Beast writes the version as major times ten plus minor, so 11 stands for HTTP/1.1.
    http::response<http::string_body> res{http::status::ok, version};
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::content_type, "application/json");
    // The date is formatted anew for every reply, with the engine's own helper, so its cost is
    // part of BeastRenderReply.
    res.set(http::field::date, comm::http_date(std::chrono::system_clock::now()));
    res.set(http::field::server, "Corvantis, Inc.");
    res.keep_alive(keep_alive);
    if (keep_alive) res.set("Keep-Alive", "300");
    res.body() = body_text();
    // Must follow the assignment of the body: it derives Content-Length from the body's size, and
    // a client on a connection that stays open needs that length to find the end of the reply.
    res.prepare_payload();
    return res;
}

// The base receives this class as its template argument, so it can reach respond() without a
// virtual call. The request, read() and write() all come from the base.
class beast_session : public beast_bench::keep_alive_session<beast_session> {
  public:
    using keep_alive_session::keep_alive_session;
    void start() { read(); }

    // The reply takes its version and keep-alive choice from the request. It is held by a shared
    // pointer, so it can outlive this call while it is being written.
    void respond() {
        bool const keep = m_request.keep_alive();
        write(std::make_shared<http::response<http::string_body>>(beast_reply(m_request.version(), keep)), keep);
    }
};

// The lambda keeps no pointer to the session, so after start() the session lives only as long as
// something else shares ownership of it.
int serve_beast(unsigned threads) {
    return beast_bench::serve_until_input_ends(
        threads, [](tcp::socket socket) { std::make_shared<beast_session>(std::move(socket))->start(); });
}

// ----- parsing and rendering ---------------------------------------------------------------------------

void EngineParseHead(benchmark::State& state) {
    std::string const bytes(request_head);
    for (auto _ : state) {
        // A new request object and a position back at the start make every iteration parse from
        // nothing; the string itself is built once, outside the timing.
        comm::http_request r;
        auto pos = bytes.cbegin();
        bool more = r.parse_headers(bytes, pos);
        // The short circuit skips the content step if the head was reported incomplete; otherwise
        // parsing goes on from the same position.
        more = more || r.parse_some_content(bytes, pos);
        benchmark::DoNotOptimize(more);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EngineParseHead);

void BeastParseHead(benchmark::State& state) {
    for (auto _ : state) {
        http::request_parser<http::string_body> parser;
        beast::error_code ec;
        // The length is one less than sizeof, to leave out the closing NUL. A request with neither
        // Content-Length nor Transfer-Encoding has no body, so the end of the head also completes
        // the message.
        parser.put(boost::asio::buffer(request_head, sizeof request_head - 1), ec);
        benchmark::DoNotOptimize(parser.is_done());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BeastParseHead);

void EngineRenderReply(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        comm::http_reply reply;
        reply.set_status(200);
        // The copy of the text into a json::string is made inside the loop and is therefore timed.
        reply.set_content(json::string(body_text()), std::string("application/json"));
        auto writer = reply.render(16384, true).first;
        bool done = false;
        // One call of the writer need not deliver the whole reply, so it is called until the end
        // mark has been seen.
        while (!done)
            writer([&](std::vector<stdx::binary> const& batch) {
                for (auto const& b : batch) {
                    // A buffer with a null data pointer is the end mark. The rest of its batch is
                    // still counted before the outer loop stops.
                    if (!b.data()) done = true;
                    bytes += b.size();
                }
            });
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EngineRenderReply);

void BeastRenderReply(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building the reply is timed too, as it is for the engine. The serializer refers to res
        // without copying it, so res must outlive it.
        auto res = beast_reply(11, true);
        http::serializer<false, http::string_body> sr{res};
        beast::error_code ec;
        while (!sr.is_done())
            sr.next(ec, [&](beast::error_code&, auto const& buffers) {
                bytes += boost::asio::buffer_size(buffers);
                // Without consume() the serializer would offer the same buffers again and
                // is_done() would never become true.
                sr.consume(boost::asio::buffer_size(buffers));
            });
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BeastRenderReply);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("parse request head", "EngineParseHead", "BeastParseHead", "time", "");
VL_BENCH_ROW("render reply", "EngineRenderReply", "BeastRenderReply", "time", "");
// Requests per second under wrk against the Beast server, at 1, 16 and 64 connections.
VL_BENCH_SCRIPT("http_server_wrk.sh");
// These result names belong to the wrk runs, not to benchmarks registered here. More requests per
// second is better, so the limits are lower bounds, unlike those on times.
VL_BENCH_ROW("wrk GET, 1 connection", "wrk/engine/1", "wrk/beast/1", "requests_per_second", "");
VL_BENCH_ROW("wrk GET, 16 connections", "wrk/engine/16", "wrk/beast/16", "requests_per_second", "at least 0.5");
VL_BENCH_ROW("wrk GET, 64 connections", "wrk/engine/64", "wrk/beast/64", "requests_per_second", "at least 0.5");

int main(int argc, char** argv) {
    // Only the exact form with three arguments starts a server; any other command line goes to
    // Google Benchmark.
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        unsigned const threads = static_cast<unsigned>(std::stoul(argv[3]));
        // Any name other than "beast" selects the engine.
        return std::strcmp(argv[2], "beast") == 0 ? serve_beast(threads) : serve_engine(threads);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
