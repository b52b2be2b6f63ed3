#pragma once
// The engine's HTTP and HTTPS client. Handles are cheap: every handle shares one process-wide state with
// a service pool "HTTP" of two threads, one TLS client context, and a connection pool per scheme and
// Host value (up to four keep-alive connections each, requests pipelined as reply heads arrive).
//
// Every callback is called exactly once; whenever no real reply can come (no connection, a malformed
// reply, stop_instance) it gets a new http_reply: status 500 "Internal Server Error". Callers tell
// success by the status.
//
// Redirects (3xx with a Location) are followed up to the count given. A Location that names the machine
// itself (localhost, 127.0.0.0/8, ::1) is followed only when the request that got it went there too, so
// an outside server cannot steer the engine into its own loopback services; such a reply, and one whose
// Location cannot be followed, reaches the caller as it is. TLS always verifies the server's chain
// against the system's trusted roots (OpenSSL's default paths, SSL_CERT_FILE and SSL_CERT_DIR included)
// and its name against the host asked for.

#include "comm/http_object.hpp"
#include "json/puller.hpp"
#include "json/value.hpp"

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace comm {

class http_client {
  public:
    using reply_callback = boost::function<void(http_reply const&)>;
    using seconds = boost::optional<std::uint32_t>;
    class detail;

    // The callback that follows a redirect: resubmits the request to the Location's host and path, with
    // one redirect fewer, or hands the reply to the caller.
    struct redirect_handler {
        boost::shared_ptr<detail> state;
        http_request request;
        reply_callback callback;
        bool whole_reply;
        std::uint32_t remaining_redirects;
        bool https;
        seconds idle_timeout;
        void operator()(http_reply const& reply) const;
    };

    // A handle on the process-wide state, created when absent.
    http_client();
    ~http_client();

    // Returns at once; the callback runs once later, on an HTTP thread. whole_reply false calls it at the
    // reply head, while the body goes on arriving into the reply object.
    void request(http_request const& request, reply_callback callback, bool whole_reply,
                 std::uint32_t max_redirects, bool https, seconds idle_timeout = boost::none);
    void https_request(http_request const& request, reply_callback callback, bool whole_reply,
                       std::uint32_t max_redirects, seconds idle_timeout = boost::none);
    // Waits for the reply (at most wait_seconds when given); a default reply (500) when none came.
    http_reply request_sync(http_request const& request, seconds wait_seconds, std::uint32_t max_redirects,
                            bool https);

    // (body, Content-Type) of a URL; a body makes the request a POST. Throws std::runtime_error
    // "<status> <reason>" for any status but 200, and the URL's std::logic_error before sending.
    std::pair<std::string, std::string> fetch(std::string const& url, json::binary_puller const& body,
                                              std::string const& content_type, seconds wait_seconds,
                                              std::uint32_t max_redirects);
    std::pair<std::string, std::string> fetch(std::string const& url, json::string const& body,
                                              std::string const& content_type, seconds wait_seconds,
                                              std::uint32_t max_redirects);
    std::pair<std::string, std::string> fetch(std::string const& url, seconds wait_seconds,
                                              std::uint32_t max_redirects);

    // Detaches the process-wide state and stops its pools: queued requests get status 500, connections
    // close. A second call does nothing.
    static void stop_instance();
    static bool is_https(std::string const& url);

    // Whether the calling thread is one of the current HTTP pool's: such a thread must not wait for a
    // reply. Creates no state.
    static bool on_pool_thread();
    // Runs f later on an HTTP thread (for a caller that must answer from there without a request).
    void post(boost::function<void()> f);

  private:
    boost::shared_ptr<detail> m_detail;
};

} // namespace comm
