// A fetch driver for the HTTP client checks (built with the tests, never installed).
//   http_fetch [--fetch] [--body TEXT] [--type CONTENT-TYPE] [--redirects N] [--wait SECONDS] URL
// With --fetch it calls http_client::fetch and prints "error <text>" when that throws; otherwise it calls
// request_sync. It prints "<status> <reason>", the Content-Type on a line of its own, then the body.
// Logs at WARNING to standard error.

#include "applog/sink.hpp"
#include "comm/http_client.hpp"

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    applog::ostream_sink::add_sink(std::cerr, applog::log_level::warning);
    bool use_fetch = false;
    boost::optional<std::string> body;
    std::string type = "text/plain";
    std::uint32_t redirects = 5;
    comm::http_client::seconds wait = 30;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--fetch") {
            use_fetch = true;
        } else if (a == "--body" && i + 1 < argc) {
            body = argv[++i];
        } else if (a == "--type" && i + 1 < argc) {
            type = argv[++i];
        } else if (a == "--redirects" && i + 1 < argc) {
            redirects = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (a == "--wait" && i + 1 < argc) {
            wait = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else {
            url = a;
        }
    }
    int status = 0;
    try {
        comm::http_client client;
        if (use_fetch) {
            auto const [text, content_type] =
                body ? client.fetch(url, json::string(*body), type, wait, redirects)
                     : client.fetch(url, wait, redirects);
            std::cout << "200 OK\n" << content_type << "\n" << text;
        } else {
            comm::http_request request(url);
            if (body) request.set_content(json::string(*body), type);
            auto const reply =
                client.request_sync(request, wait, redirects, comm::http_client::is_https(url));
            std::cout << reply.status() << " " << reply.reason() << "\n"
                      << reply.get_header("Content-Type") << "\n"
                      << reply.get_content().final_value().str();
        }
    } catch (std::exception const& e) {
        std::cout << "error " << e.what();
        status = 1;
    }
    std::cout << std::endl;
    comm::http_client::stop_instance();
    return status;
}
