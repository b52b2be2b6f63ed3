// A loopback server whose connections get peer library sessions, for the process-level peer checks (not
// shipped):
//
//     peer_test_server LIBRARY_FOLDER USER_FOLDER PEER_ID [THUMBNAIL_FOLDER]
//
// It opens the library and the user database of those folders, makes every accepted connection a peer
// session of that peer id (the user database's row id), prints "port N" and serves until its standard
// input closes. Warnings go to standard error; with "--log-file PATH" every line at DEBUG goes to that
// file too.

#include "Data/LibDB.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerState.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::unique_ptr<std::ofstream> log_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log-file") == 0 && i + 1 < argc) {
            log_file = std::make_unique<std::ofstream>(argv[++i], std::ios::app);
            continue;
        }
        args.emplace_back(argv[i]);
    }
    if (args.size() < 3) {
        std::cerr << "usage: peer_test_server LIBRARY_FOLDER USER_FOLDER PEER_ID [THUMBNAIL_FOLDER]\n";
        return 2;
    }
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
    if (log_file) applog::ostream_sink::add_sink(*log_file, applog::log_level::debug);
    comm::local_id_string = "VLEngine-peer-test/1.0";

    std::filesystem::path const library = args[0];
    std::filesystem::path const user = args[1];
    long long const peer = std::stoll(args[2]);
    std::filesystem::path const thumbnails =
        args.size() > 3 ? std::filesystem::path(args[3]) : user / "thumbs";
    std::filesystem::create_directories(thumbnails);
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, user);
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, thumbnails);
    auto const udb = Data::UserDB::create();
    auto const lib = Data::LibDB::open(library, Data::LibDB::idle_analyze::skip);

    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(
        [peer](boost::shared_ptr<comm::connection> const&,
               comm::protocol::protocol_type) -> boost::shared_ptr<comm::message_processor> {
            return Logic::PeerState::create(Data::User::PeerId(peer), {});
        },
        0);
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    Data::LibDB::close();
    Data::UserDB::close();
    return 0;
}
