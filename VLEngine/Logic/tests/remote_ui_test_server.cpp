// A loopback interface server in remote-UI mode (not shipped): its connections get transfer sessions
// through a factory made from a "remote-ui" text, whose link goes to the relay host, port and root the
// command line gives instead of the built-in ones.
//
//     remote_ui_test_server LOGIN HOST PORT ROOT_PEM [--log-dir DIR]
//
// It prints "port N" and serves until its standard input closes; warnings go to standard error, and with
// "--log-dir DIR" every line at INFO also goes to a log file in DIR, as in the engine.

#include "Logic/TransferUI.hpp"
#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "comm/server.hpp"

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: remote_ui_test_server LOGIN HOST PORT ROOT_PEM [--log-dir DIR]\n";
        return 2;
    }
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
    std::shared_ptr<applog::file_sink> file;
    for (int i = 5; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--log-dir") == 0)
            file = applog::make_file_sink(argv[i + 1], "vle", 10, applog::log_level::info);
    std::ifstream in(argv[4], std::ios::binary);
    std::ostringstream root;
    root << in.rdbuf();
    auto settings = Logic::TransferUIManager::default_settings();
    settings.default_host = argv[2];
    settings.default_port = argv[3];
    settings.default_root = root.str();
    auto server = comm::tcp_server::create(2, boost::none, true);
    {
        Logic::TransferUIFactory factory(argv[1], settings);
        server->start(factory, 0);
    }
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    server.reset();
    return 0;
}
