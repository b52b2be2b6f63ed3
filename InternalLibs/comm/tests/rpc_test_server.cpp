// A loopback RPC server for the client checks in tools/rpc and tools/amf3 (not shipped). It prints
// "port N" and serves until its standard input closes. Its endpoint has the test methods:
//   echo      returns its args
//   progress  {n}: n call statuses {"step": i}, then the reply {"done": true}
//   fail      {class, text}: throws that exception class ("std::logic_error" and the like included)
//   stream    {n, fail_after}: a string of n bytes "x" made in 1000-byte pieces; its source throws once
//             fail_after bytes were made, when given
//   sleep     {ms}
//   ask       {method, args, timeout}: replies at once; a thread of its own then calls the client back
//             with call_sync and sends the outcome as the notification "answer": {"value": v} or
//             {"class": c, "text": t}
// Logs at WARNING to standard error; --trace logs every line at TRACE; --log-dir D adds the engine's
// log file at INFO in D.

#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "comm/tcp_connection.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/thread_only.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// A missing key and a value of another type both give the fallback, so a caller that sends "n" as
// a string gets the default and no error.
long long int_arg(json::object const& args, char const* key, long long fallback) {
    auto it = args.find(json::string(key));
    return it != args.end() && it->second.is_type<long long>() ? it->second.get<long long>() : fallback;
}

// Absent, wrongly typed and empty text all come back as the empty string; the "ask" handler relies
// on this to choose its default method name.
std::string text_arg(json::object const& args, char const* key) {
    auto it = args.find(json::string(key));
    return it != args.end() && it->second.is_type<json::string>() ? it->second.get<json::string>().str()
                                                                  : std::string();
}

// The position in the table is the code handed to comm::raise_exception, so the order must stay in
// step with the codes and with the table in class_name: "call_timeout" stands at 11 and raises
// code 11.
[[noreturn]] void throw_named(std::string const& cls, std::string const& text) {
    static char const* const names[] = {"",
                                        "malformed_call",
                                        "method_not_found",
                                        "permission_denied",
                                        "max_reply_size_exceeded",
                                        "logic_error",
                                        "runtime_error",
                                        "unknown_error",
                                        "handle_error",
                                        "not_found_error",
                                        "connection_failure",
                                        "call_timeout",
                                        "call_interrupted",
                                        "data_error",
                                        "lock_error"};
    // Starts at 1 because slot 0 is an empty string, which a call without a class would match;
    // such a call falls through to std::invalid_argument instead.
    for (unsigned code = 1; code <= 14; ++code)
        if (cls == names[code]) comm::raise_exception(code, text);
    if (cls == "std::logic_error") throw std::logic_error(text);
    if (cls == "std::runtime_error") throw std::runtime_error(text);
    if (cls == "json::bad_get") throw json::bad_get(text);
    // std::bad_alloc takes no message, so the caller's text is dropped here.
    if (cls == "std::exception") throw std::bad_alloc();
    throw std::invalid_argument("unknown class " + cls);
}

// The reverse of throw_named's table: code 11 gives "comm::call_timeout". The range check keeps
// the index inside the array; a code below 1 or above 14 is reported under the general name.
std::string class_name(comm::exception const& e) {
    static char const* const names[] = {"",
                                        "comm::malformed_call",
                                        "comm::method_not_found",
                                        "comm::permission_denied",
                                        "comm::max_reply_size_exceeded",
                                        "comm::logic_error",
                                        "comm::runtime_error",
                                        "comm::unknown_error",
                                        "comm::handle_error",
                                        "comm::not_found_error",
                                        "comm::connection_failure",
                                        "comm::call_timeout",
                                        "comm::call_interrupted",
                                        "comm::data_error",
                                        "comm::lock_error"};
    int const code = static_cast<int>(e.code());
    return code >= 1 && code <= 14 ? names[code] : "comm::exception";
}

class test_endpoint : public comm::state {
  public:
    method_handler lookup_method(json::string const& method, json::object const& args) override {
        std::string const& m = method.str();
        if (m == "echo")
            return [](state&, json::object const& a) { return json::value_puller(json::value(a)); };
        if (m == "progress")
            return [](state&, json::object const& a) {
                // Without "n" two statuses go out, steps 0 and 1; zero or a negative count sends
                // none and goes straight to the reply.
                for (long long i = 0; i < int_arg(a, "n", 2); ++i) {
                    json::object step;
                    step[json::string("step")] = json::value(i);
                    state::send_call_status(json::value(step));
                }
                json::object done;
                done[json::string("done")] = json::value(true);
                return json::value_puller(json::value(done));
            };
        if (m == "fail")
            return [](state&, json::object const& a) -> json::value_puller {
                // throw_named does not return, so the lambda has no return statement and needs its
                // written return type; otherwise void would be deduced.
                throw_named(text_arg(a, "class"), text_arg(a, "text"));
            };
        if (m == "stream")
            return [](state&, json::object const& a) {
                long long const n = int_arg(a, "n", 1000);
                long long const fail_after = int_arg(a, "fail_after", -1);
                json::string_puller text;
                // The count sits behind a shared pointer so that it outlives this handler, and
                // copies of the source go on from one common position.
                auto made = std::make_shared<long long>(0);
                // Hands out one piece per call until it returns none: n = 2500 gives 1000, 1000
                // and 500 bytes, then the end.
                text.set_handler([n, fail_after, made]() -> boost::optional<json::string> {
                    // Tested before the end of the data, so fail_after equal to n still throws.
                    // The test falls between pieces: with n = 2500 and fail_after = 1500 the
                    // source throws on its third call, after 2000 bytes. A fail_after above n is
                    // not reached.
                    if (fail_after >= 0 && *made >= fail_after)
                        throw std::runtime_error("stream source failed");
                    if (*made >= n) return boost::none;
                    long long const piece = std::min<long long>(1000, n - *made);
                    *made += piece;
                    return json::string(std::string(static_cast<std::size_t>(piece), 'x'));
                });
                return json::value_puller(text);
            };
        if (m == "sleep")
            return [](state&, json::object const& a) {
                // Holds the thread that runs the handler. A std sleep is not a boost interruption
                // point, so a boost interrupt does not cut it short.
                std::this_thread::sleep_for(std::chrono::milliseconds(int_arg(a, "ms", 0)));
                return json::value_puller(json::value());
            };
        if (m == "ask")
            return [](state& s, json::object const& a) {
                // The detached thread can outlast this handler, so it holds its own shared
                // reference to the endpoint rather than the argument s.
                auto self = boost::static_pointer_cast<test_endpoint>(s.shared_from_this());
                std::string const method = text_arg(a, "method").empty() ? "question" : text_arg(a, "method");
                auto it = a.find(json::string("args"));
                json::object call_args = it != a.end() && it->second.is_type<json::object>()
                                             ? it->second.get<json::object>()
                                             : json::object();
                long long const timeout = int_arg(a, "timeout", 1);
                // The waiting call must leave the connection's strand, or its reply could not arrive.
                std::thread([self, method, call_args, timeout] {
                    json::object outcome;
                    try {
                        // Under C++17 the right side is evaluated first, so a call that throws
                        // leaves no "value" key beside the class and text.
                        outcome[json::string("value")] = self->call_sync(json::string(method), call_args,
                                                                         boost::posix_time::seconds(timeout));
                    } catch (comm::exception const& e) {
                        outcome[json::string("class")] = json::value(class_name(e));
                        outcome[json::string("text")] = json::value(std::string(e.what()));
                    } catch (std::exception const& e) {
                        outcome[json::string("class")] = json::value("std::exception");
                        outcome[json::string("text")] = json::value(std::string(e.what()));
                    }
                    std::cerr << "ask outcome: " << json::encode_json(json::value(outcome)) << std::endl;
                    self->notify("answer", json::value(outcome));
                }).detach();
                // The thread has already been started, so the client must be ready for the call
                // back to arrive before or after this reply.
                return json::value_puller(json::value(true));
            };
        return state::lookup_method(method, args);
    }
};

} // namespace

int main(int argc, char** argv) {
    bool trace = false;
    char const* log_dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) trace = true;
        // The extra ++i steps over the directory so that it is not read as an option itself. As
        // the last argument, --log-dir has no value and is ignored.
        if (std::strcmp(argv[i], "--log-dir") == 0 && i + 1 < argc) log_dir = argv[++i];
    }
    applog::ostream_sink::add_sink(std::cerr, trace ? applog::log_level::trace : applog::log_level::warning);
    std::shared_ptr<applog::file_sink> file;
    if (log_dir) file = applog::make_file_sink(log_dir, "vle", 10, applog::log_level::info);
    comm::local_id_string = "VLEngine-test/1.0";
    // No port is given, so the system picks a free one, on the loopback address only.
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(
        [](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type)
            -> boost::shared_ptr<comm::message_processor> { return boost::make_shared<test_endpoint>(); },
        0);
    // Printed after the start, so a client can connect as soon as it reads the number. std::endl
    // flushes; without that a parent reading a pipe could wait for the line in vain.
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    // The content of the input is ignored; only its end matters, so a parent stops the server by
    // closing the pipe.
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    return 0;
}
