// A listener for checks under a low descriptor limit: starts a local-only comm::tcp_server on a port
// the system chooses, prints "port <N>", then lowers its own descriptor limit to the descriptors in use
// plus the given number. Every factory call is printed on standard output as "factory <type>". Runs
// until standard input closes. It registers no log sink of its own: out of descriptors, the sanitizers'
// type checks in the formatting of a log line cannot probe memory and would end the process.
//
//     comm_test_listener <spare descriptors>

#include "comm/server.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <mutex>

#if defined(VL_LISTENER_WITHOUT_TYPE_CHECK)
// The sanitizer build runs this program without the undefined-behaviour sanitizer's dynamic type check:
// out of descriptors, that check cannot open the pipe through which it probes a vtable, and it reports
// every virtual call as one on an object with an invalid vptr. These handlers take the place of the
// runtime's for the calls that the instrumented code makes on a type-cache miss; every other check of
// both sanitizers stays on.
extern "C" {
void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) {}
void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) {}
}
#endif

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
        n -= 3; // ".", ".." and the directory's own descriptor
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    int const spare = argc > 1 ? std::atoi(argv[1]) : 8;
    std::mutex out_mutex;
    auto server = comm::tcp_server::create(2);
    comm::server::limits limits;
    limits.first_bytes_deadline = std::chrono::seconds(60);
    limits.accept_retry_pause = std::chrono::milliseconds(50);
    server->set_limits(limits);
    server->start(
        [&out_mutex](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type type) {
            std::lock_guard<std::mutex> g(out_mutex);
            std::cout << "factory " << type << std::endl;
            return boost::shared_ptr<comm::message_processor>();
        },
        0);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + spare);
    setrlimit(RLIMIT_NOFILE, &limit);
    {
        std::lock_guard<std::mutex> g(out_mutex);
        std::cout << "port " << server->port() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop(0);
    return 0;
}
