#pragma once
// The HTTP exchanges of the UPnP code: fetching the router's descriptions and posting its SOAP calls.
// The UPnP code builds the request (method, absolute URL, extra headers, typed body) and reads the reply's
// status and body; everything in between (splitting the URL into Host and request target, the default
// User-Agent, Content-Type and the exact Content-Length from the body, up to 5 redirects that stay on the
// router's address, connection reuse) belongs to the HTTP client behind this interface.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace comm {

struct upnp_http_request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // beyond those the client adds itself
    std::string content_type;                                 // with a body only
    std::string body;
};

// A reply that never came (refused, broken, timed out) is status 500 with the phrase of the status table.
struct upnp_http_reply {
    unsigned status = 500;
    std::string reason = "Internal Server Error";
    std::string body;
};

class upnp_http_exchange {
  public:
    using callback = std::function<void(upnp_http_reply const&)>;

    virtual ~upnp_http_exchange() = default;

    // Sends the request and returns at once; the callback runs exactly once, later, on one of the
    // exchange's own threads, with the whole reply or a failure reply.
    virtual void request(upnp_http_request const& req, callback cb) = 0;

    // Sends the request and blocks until its reply or until `wait_seconds` have passed (a failure reply).
    virtual upnp_http_reply request_sync(upnp_http_request const& req, unsigned wait_seconds) = 0;

    // Whether the calling thread is one of the exchange's own: such a thread must never wait for a reply
    // of the exchange, since it may be the one that has to read it.
    virtual bool on_exchange_thread() const = 0;
};

// The exchange over comm::http_client (the UPnP code's default): its callbacks run on the HTTP pool,
// never inside request itself, also when the request cannot be sent.
std::shared_ptr<upnp_http_exchange> make_http_client_exchange();

} // namespace comm
