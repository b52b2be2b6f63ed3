// A loopback server whose connections get local interface sessions, for the RPC benchmark (not
// shipped). It prints "port N" and serves until its standard input closes; warnings go to standard
// error, and with "--log-dir DIR" every line at INFO also goes to a log file in DIR, as in the engine.

#include "Logic/LocalUI.hpp"
#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
    std::shared_ptr<applog::file_sink> file;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--log-dir") == 0)
            file = applog::make_file_sink(argv[i + 1], "vle", 10, applog::log_level::info);
    comm::local_id_string = "VLEngine-test/1.0";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop(2);
    return 0;
}
