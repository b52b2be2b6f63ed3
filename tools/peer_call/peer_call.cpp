// Calls methods on other engines through the peer manager, as the engine's own callers do.
//
//   peer_call --user DIR [--proxy HOST:PORT] [--server-ca FILE] [--log-level LEVEL]
//
// Opens the user folder DIR (its database holds the certificate, the key and the issuer certificate),
// starts the peer manager from the stored certificate, prints "ready" and reads commands, one a line,
// from its standard input until it closes:
//
//   connection ID          get_connection: waits for a connected path; the handle holds the connection
//   handle ID              get_handle: at once, without hold token
//   call METHOD [JSON]     the synchronous call on the current handle
//   async N METHOD [JSON]  N asynchronous calls at once; each reply is printed as it comes
//   wait N                 waits until N asynchronous replies have come in all
//   release                drops the current handle
//   path                   the path a call would take now: local, proxy or none
//   session                the relay session id
//   stop                   stops the peer manager
//
// Each answer is one line: "handle ok PATH", "handle empty", "reply JSON", "error CODE TEXT",
// "async I JSON" (I counts from 1 in the order the calls were made), "path PATH", "session JSON".
// The engine's log lines go to the standard error stream.

#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerManager.hpp"
#include "applog/sink.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::mutex out_mutex;
std::condition_variable replies_changed;
int replies = 0;

void print(std::string const& line) {
    std::lock_guard<std::mutex> g(out_mutex);
    std::cout << line << std::endl;
}

json::object parse_args(std::string const& text) {
    if (text.empty()) return {};
    return json::decode_json(json::string(text)).get<json::object>();
}

std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    auto const first = rest.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : rest.substr(first);
}

std::string text_of(json::value const& v) {
    return json::encode_json(v).str();
}

} // namespace

int main(int argc, char** argv) {
    using S = Data::RuntimeSettings;
    std::string user, proxy, server_ca, level = "debug";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--user")
            user = argv[i + 1];
        else if (a == "--proxy")
            proxy = argv[i + 1];
        else if (a == "--server-ca")
            server_ca = argv[i + 1];
        else if (a == "--log-level")
            level = argv[i + 1];
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    if (user.empty()) {
        std::cerr << "usage: peer_call --user DIR [--proxy HOST:PORT] [--server-ca FILE]\n";
        return 2;
    }
    applog::ostream_sink::add_sink(std::cerr, level == "info"      ? applog::log_level::info
                                              : level == "warning" ? applog::log_level::warning
                                                                   : applog::log_level::debug);
    comm::local_id_string = Identity::user_agent();
    S::set(S::user_directory, std::filesystem::path(user));
    S::set(S::thumbnail_directory, std::filesystem::path(user) / "thumbs");
    if (!proxy.empty()) S::set(S::proxy, proxy);
    if (!server_ca.empty()) S::set(S::server_ca, server_ca);
    try {
        Data::UserDB::create();
    } catch (std::exception const& e) {
        std::cerr << "cannot open the user folder: " << e.what() << "\n";
        return 1;
    }
    auto manager = Logic::PeerManager::get_instance();
    print("ready");

    Logic::PeerConnectionHandle handle;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        try {
            if (command == "connection" || command == "handle") {
                std::string id;
                in >> id;
                handle = command == "connection" ? manager->get_connection(id) : manager->get_handle(id);
                print(handle ? "handle ok " + handle.connection()->path_in_use() : "handle empty");
            } else if (command == "call") {
                std::string method;
                in >> method;
                auto const args = parse_args(rest_of(in));
                std::string const path = handle ? handle.connection()->path_in_use() : "none";
                json::value const reply = handle.json_call(method, args);
                print("reply " + text_of(reply) + " " + path);
            } else if (command == "async") {
                int n = 0;
                std::string method;
                in >> n >> method;
                auto const args = parse_args(rest_of(in));
                for (int i = 1; i <= n; ++i) {
                    handle.json_call(method, args, [i](json::object const& reply) {
                        print("async " + std::to_string(i) + " " + text_of(json::value(reply)));
                        std::lock_guard<std::mutex> g(out_mutex);
                        ++replies;
                        replies_changed.notify_all();
                    });
                }
                print("sent " + std::to_string(n));
            } else if (command == "wait") {
                int n = 0;
                in >> n;
                std::unique_lock<std::mutex> g(out_mutex);
                bool const done =
                    replies_changed.wait_for(g, std::chrono::seconds(120), [&] { return replies >= n; });
                std::cout << (done ? "waited " : "wait timeout ") << replies << std::endl;
            } else if (command == "release") {
                handle = Logic::PeerConnectionHandle();
                print("released");
            } else if (command == "path") {
                print("path " + (handle ? handle.connection()->path_in_use() : std::string("none")));
            } else if (command == "session") {
                print("session " + (handle ? text_of(handle.connection()->proxy_session_id()) : std::string("null")));
            } else if (command == "stop") {
                handle = Logic::PeerConnectionHandle();
                Logic::PeerManager::stop();
                manager.reset();
                print("stopped");
            } else if (!command.empty()) {
                print("error 0 unknown command " + command);
            }
        } catch (comm::exception const& e) {
            print("error " + std::to_string(e.code()) + " " + e.what());
        } catch (std::exception const& e) {
            print("error 0 " + std::string(e.what()));
        }
    }
    handle = Logic::PeerConnectionHandle();
    manager.reset();
    Logic::PeerManager::stop();
    Data::UserDB::close();
    return 0;
}
