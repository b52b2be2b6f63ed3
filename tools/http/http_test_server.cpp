// A loopback HTTP test server for the checks in tools/http (built with the tests, never installed). It
// listens on 127.0.0.1, prints "port N" and serves until its standard input closes. Its endpoint
// answers every method with {"method": name, "args": arguments}, except:
//   delayed   {ms}: answers {"delayed": ms} after ms milliseconds (default 300) from another thread
//   never     drops its call context without an answer
//   notfound  throws comm::not_found_error
//   picture   {n}: an HTTP-shaped result: "Content-Type" image/jpeg, "Content-Length" n, "Content" n
//             bytes (default 1000) of the pattern i % 251
//   missing   has no handler (405)
//   calls     the number of calls received before it, "calls" itself not counted
// --host-check turns the interface port's Host and Origin rule on; without it every Host is served.
// Logs at WARNING to standard error; --trace logs every line at TRACE.

#include "applog/sink.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::atomic<long long> calls{0};

long long int_arg(json::object const& args, char const* key, long long fallback) {
    auto it = args.find(json::string(key));
    return it != args.end() && it->second.is_type<long long>() ? it->second.get<long long>() : fallback;
}

class test_endpoint : public comm::state {
  public:
    void process_call(json::string const& method, json::object const& args,
                      comm::call_context& context) override {
        std::string const& m = method.str();
        if (m == "calls") {
            context.reply(json::value(calls.load()));
            return;
        }
        ++calls;
        if (m == "never") return;
        if (m == "delayed") {
            long long const ms = int_arg(args, "ms", 300);
            std::thread([context, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                json::object o;
                o[json::string("delayed")] = json::value(ms);
                context.reply(json::value(o));
            }).detach();
            return;
        }
        state::process_call(method, args, context);
    }

    method_handler lookup_method(json::string const& method, json::object const& args) override {
        std::string const& m = method.str();
        if (m == "missing") return method_handler();
        if (m == "notfound")
            return [](state&, json::object const&) -> json::value_puller {
                throw comm::not_found_error("no such thing");
            };
        if (m == "picture")
            return [](state&, json::object const& a) {
                long long const n = int_arg(a, "n", 1000);
                std::string bytes(static_cast<std::size_t>(n), '\0');
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<char>(i % 251);
                json::object o;
                o[json::string("Content-Type")] = json::value("image/jpeg");
                o[json::string("Content-Length")] = json::value(n);
                o[json::string("Content")] = json::value(stdx::binary(std::move(bytes)));
                return json::value_puller(json::value(o));
            };
        json::string const name = method;
        return [name](state&, json::object const& a) {
            json::object o;
            o[json::string("method")] = json::value(name);
            o[json::string("args")] = json::value(a);
            return json::value_puller(json::value(o));
        };
    }
};

} // namespace

int main(int argc, char** argv) {
    bool trace = false;
    bool host_check = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) trace = true;
        if (std::strcmp(argv[i], "--host-check") == 0) host_check = true;
    }
    applog::ostream_sink::add_sink(std::cerr, trace ? applog::log_level::trace : applog::log_level::warning);
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(
        [host_check](boost::shared_ptr<comm::connection> const& conn,
                     comm::protocol::protocol_type) -> boost::shared_ptr<comm::message_processor> {
            conn->set_http_host_check(host_check);
            return boost::make_shared<test_endpoint>();
        },
        0);
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    return 0;
}
