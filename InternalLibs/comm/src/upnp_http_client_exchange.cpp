// The UPnP code's HTTP exchange over the engine's HTTP client.

#include "comm/http_client.hpp"
#include "comm/http_object.hpp"
#include "comm/upnp_http_exchange.hpp"

#include "applog/logger.hpp"
#include "upnp_internal.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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

// Redirects followed for a router, as for every other request of the engine. The exchange follows them
// itself, each target checked by upnp::redirect_target, so that a router's 3xx cannot send a request to a
// host that the checks of its search reply and description refused.
constexpr std::uint32_t max_redirects = 5;

// The request that a redirect reply leads to, or none when the reply is the answer: not a redirect, no
// redirect left, or a target that is refused (the caller then gets the redirect reply itself, which fails
// as any status other than 200 does).
std::optional<upnp_http_request> redirected(upnp_http_request const& req, http_reply const& reply,
                                            std::uint32_t redirects_left) {
    if (reply.status() < 300 || reply.status() > 399) return std::nullopt;
    std::string const location = reply.get_header("Location");
    if (location.empty() || redirects_left == 0) return std::nullopt;
    std::string const target = upnp::redirect_target(req.url, location);
    if (target.empty()) {
        APPLOG(applog::log_level::warning)
            << "upnp: ignoring redirect from " << req.url << " to " << location;
        return std::nullopt;
    }
    upnp_http_request next = req;
    next.url = target;
    return next;
}

// A redirect goes through the same client state as the request it answers: once that state has been
// stopped, it fails like any request sent after the stop.
void send(http_client client, upnp_http_request const& req, upnp_http_exchange::callback const& cb,
          std::uint32_t redirects_left) {
    try {
        client.request(
            build_request(req),
            [client, req, cb, redirects_left](http_reply const& reply) {
                if (auto next = redirected(req, reply, redirects_left))
                    send(client, *next, cb, redirects_left - 1);
                else
                    cb(convert(reply));
            },
            true, 0, http_client::is_https(req.url));
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "upnp: cannot send " << req.method << " " << req.url << ": " << e.what();
        // The caller may hold its locks here: the failure is answered later, like any reply.
        client.post([cb] { cb(upnp_http_reply()); });
    }
}

class http_client_exchange final : public upnp_http_exchange {
  public:
    void request(upnp_http_request const& req, callback cb) override {
        send(http_client(), req, cb, max_redirects);
    }

    upnp_http_reply request_sync(upnp_http_request const& req, unsigned wait_seconds) override {
        // The reply, or its absence, outlives this call: a reply after the wait finds the state alone.
        struct outcome {
            std::mutex mutex;
            std::condition_variable arrived;
            std::optional<upnp_http_reply> reply;
        };
        auto const state = std::make_shared<outcome>();
        send(
            http_client(), req,
            [state](upnp_http_reply const& reply) {
                std::lock_guard<std::mutex> g(state->mutex);
                state->reply = reply;
                state->arrived.notify_all();
            },
            max_redirects);
        std::unique_lock<std::mutex> l(state->mutex);
        state->arrived.wait_for(l, std::chrono::seconds(wait_seconds),
                                [&] { return state->reply.has_value(); });
        return state->reply ? *state->reply : upnp_http_reply();
    }

    bool on_exchange_thread() const override { return http_client::on_pool_thread(); }
};

} // namespace

std::shared_ptr<upnp_http_exchange> make_http_client_exchange() {
    return std::make_shared<http_client_exchange>();
}

} // namespace comm
