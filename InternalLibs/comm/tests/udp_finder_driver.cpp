// Drives the local-network discovery from the command line, for tests across processes:
//
//   udp_finder_driver server REPORTED_PORT      prints "UDP_PORT KEY_TEXT", answers probes until killed
//   udp_finder_driver search UDP_PORT KEY_TEXT  runs one search, prints "ADDRESS:PORT" or "none"

#include "applog/sink.hpp"
#include "comm/service_pool.hpp"
#include "comm/udp_finder.hpp"

#include <future>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    // The discovery's own lines go to standard error.
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::info);
    comm::service_pool pool(1, "FINDER");
    if (mode == "server" && argc == 3) {
        auto server = comm::udp_finder::start_server(pool, static_cast<unsigned>(std::stoul(argv[2])));
        std::cout << server->local_port() << ' ' << server->key_text() << std::endl;
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "search" && argc == 4) {
        std::promise<std::string> result;
        auto token = comm::udp_finder::start_client(
            pool, static_cast<unsigned>(std::stoul(argv[2])), argv[3],
            [&](boost::optional<comm::udp_finder::endpoint> const& found) {
                result.set_value(found ? found->address().to_string() + ":" + std::to_string(found->port())
                                       : "none");
            });
        std::cout << result.get_future().get() << std::endl;
        token.reset();
        pool.join();
        return 0;
    }
    std::cerr << "usage: udp_finder_driver server REPORTED_PORT | search UDP_PORT KEY_TEXT\n";
    return 2;
}
