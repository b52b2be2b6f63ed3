// The UPnP code's HTTP exchange over the engine's HTTP client.

#include "comm/http_client.hpp"
#include "comm/http_object.hpp"
#include "comm/upnp_http_exchange.hpp"

#include "applog/logger.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace comm {

namespace {

// Router descriptions supply parts of the head (the SOAPAction names the service type); the request
// object asserts on bytes that would break a head line, so they are refused here first.
bool fits_head_line(std::string const& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

http_request build_request(upnp_http_request const& req) {
    http_request out(req.url);
    if (req.method.empty() || req.method.find_first_of(std::string(" \r\n\0", 4)) != std::string::npos)
        throw std::logic_error("invalid method");
    out.set_method(req.method);
    for (auto const& [name, value] : req.headers) {
        if (name.empty() || name.find(':') != std::string::npos || !fits_head_line(name) ||
            !fits_head_line(value))
            throw std::logic_error("invalid header");
        out.set_header(name, value);
    }
    if (!req.body.empty() || !req.content_type.empty()) {
        if (req.content_type.empty() || !fits_head_line(req.content_type))
            throw std::logic_error("invalid content type");
        out.set_content(json::string(req.body), req.content_type);
    }
    return out;
}

upnp_http_reply convert(http_reply const& reply) {
    upnp_http_reply out;
    out.status = reply.status();
    out.reason = reply.reason();
    out.body = reply.get_content().final_value().str();
    return out;
}

// Redirects the client follows for a router, as for every other request of the engine.
constexpr std::uint32_t max_redirects = 5;

class http_client_exchange final : public upnp_http_exchange {
  public:
    void request(upnp_http_request const& req, callback cb) override {
        http_client client;
        try {
            client.request(
                build_request(req), [cb](http_reply const& reply) { cb(convert(reply)); }, true,
                max_redirects, http_client::is_https(req.url));
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "upnp: cannot send " << req.method << " " << req.url << ": " << e.what();
            // The caller may hold its locks here: the failure is answered later, like any reply.
            client.post([cb] { cb(upnp_http_reply()); });
        }
    }

    upnp_http_reply request_sync(upnp_http_request const& req, unsigned wait_seconds) override {
        try {
            http_request const out = build_request(req);
            return convert(
                http_client().request_sync(out, wait_seconds, max_redirects, http_client::is_https(req.url)));
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "upnp: cannot send " << req.method << " " << req.url << ": " << e.what();
            return upnp_http_reply();
        }
    }

    bool on_exchange_thread() const override { return http_client::on_pool_thread(); }
};

} // namespace

std::shared_ptr<upnp_http_exchange> make_http_client_exchange() {
    return std::make_shared<http_client_exchange>();
}

} // namespace comm
