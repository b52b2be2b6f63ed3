#pragma once
// The server side of HTTP/1.1 on one accepted connection. Every complete request becomes a call of the
// connection's endpoint, exactly like an RPC call message: the method is the URL-decoded first segment
// of the path, the arguments are the query fields (GET), the form or JSON body (POST) or the body text
// (PUT), plus "HTTP-Path", "HTTP-Method", "HTTP-Headers" and, for POST and PUT, "HTTP-Content". The
// call's context answers through write_http_reply, and replies leave in request order: a pipelined
// request is parsed only once the reply before it has been queued.
//
// A malformed request, or one beyond the parser's bounds, closes the connection without a reply and
// without a call. On a connection accepted by a local-only listener (the interface port), a request is
// served only when its Host is a loopback name or address and a browser does not mark it cross-site;
// any other is answered 403 without a call.

#include "comm/http_object.hpp"
#include "comm/protocol.hpp"
#include "stdext/mutex.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace comm {

class protocol_http_server : public protocol, public boost::enable_shared_from_this<protocol_http_server> {
  public:
    enum request_state : int {
        READ_HEAD = 0,  // the request line and headers are being read
        READ_BODY = 1,  // the body is being read, or the complete request is being dispatched
        DISPATCHED = 2, // handed to the mapping; its reply may still be outstanding
    };

    // Bytes the protocol holds while a reply is outstanding: one whole request of the parser's bounds.
    static constexpr std::size_t max_pending_bytes =
        http_object::max_head_size + http_object::default_max_body_size;
    // Reply pieces: larger for a loopback peer.
    static constexpr std::size_t local_piece_size = 16384;
    static constexpr std::size_t remote_piece_size = 4096;

    protocol_http_server(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                         boost::shared_ptr<connection> const& conn);
    ~protocol_http_server() override;

    using protocol::send_call;
    protocol_type type() const override { return HTTP; }
    bool send_notification(json::string const& kind, json::value const& data, applog::log_level level,
                           bool with_ping) override;
    bool ping(bool request) override;
    void close() override;
    // Both take ownership of the callback and throw std::logic_error "cannot make call from http server".
    void send_call(json::string const& method, json::object const& args, call_callback_base* callback,
                   applog::log_level level) override;
    void send_call_raw(json::value const& id, json::string const& method, json::object const& args,
                       call_callback_base* callback, applog::log_level level, bool with_ping) override;

    // Queues the reply to the request in progress and returns true. Throws comm::connection_failure
    // "connection not available" when the connection has gone and std::logic_error "no http request in
    // progress" when no request waits for a reply.
    bool write_http_reply(http_reply const& reply, bool close);

    // The builders of a complete request's call.
    void handle_get(http_request const& request);
    void handle_post(http_request const& request);
    void handle_put(http_request const& request);
    void handle_delete(http_request const& request);

    // Fields split at runs of '&': "name" alone is true, "name=value" decodes the value as JSON after
    // URL-decoding both; a later field replaces an earlier one of the same name.
    static json::object parse_query(std::string_view text);

    // Whether a request passes the interface port's rule (see above).
    static bool local_request_allowed(http_request const& request);

  protected:
    void process_some(std::string& data) override;

  private:
    using mutex_type = boostx::mutex<protocol_http_server>;
    using lock_type = mutex_type::scoped_lock;

    // Parses and dispatches what the buffer holds, as far as replies allow; entered and left locked.
    void process_buffer(lock_type& lock);
    void dispatch(http_request const& request);
    void build_call(http_request const& request, char const* log_text, json::object args, std::string path);
    void answer_error(http_request const& request, class exception const& e);
    // A failure while parsing outside process_some: the connection ends after its queued writes.
    void fail(lock_type& lock, char const* what);

    bool m_host_check = false;
    mutable mutex_type m_request_mutex;
    boostx::guarded<std::string, lock_type> m_buffer;
    boostx::guarded<boost::optional<http_request>, lock_type> m_request;
    boostx::guarded<request_state, lock_type> m_state{READ_HEAD};
    boostx::guarded<bool, lock_type> m_replied{false};
    boostx::guarded<std::uint32_t, lock_type> m_dispatched{0};
    // A request is being dispatched with the lock released; bytes that arrive meanwhile wait.
    boostx::guarded<bool, lock_type> m_dispatching{false};
    boostx::guarded<bool, lock_type> m_failed{false};
    boostx::guarded<bool, lock_type> m_local_peer{false};
};

} // namespace comm
