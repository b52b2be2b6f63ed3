// A loopback server whose connections get local interface sessions, for the RPC benchmark (not
// shipped). It prints "port N" and serves until its standard input closes; warnings go to standard
// error.

#include "Logic/LocalUI.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"

#include <iostream>
#include <string>

int main() {
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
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
