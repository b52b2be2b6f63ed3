#pragma once
// The reply channel of a call that arrived as an HTTP request. An error becomes the exception's HTML
// page with its HTTP status; a result becomes a 200 reply whose body is the result's JSON text, or, for
// an object shaped as an HTTP answer (a "Content" member beside a string "Content-Type"), the content
// itself with the object's other members as headers. The first answer drops the link to the protocol,
// so later answers go nowhere; a call never answered is answered with call_interrupted (504).

#include "comm/call_context.hpp"
#include "comm/http_object.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace comm {

class protocol_http_server;

namespace detail {

class http_context : public call_context::internal, public boost::enable_shared_from_this<http_context> {
  public:
    // The request is not kept.
    http_context(boost::shared_ptr<protocol_http_server> const& protocol, http_request const& request,
                 json::value id);
    ~http_context() override;

    json::value id() const override { return m_id; }
    // HTTP has no interim status: nothing is sent.
    bool status(json::value_puller const& value) override;
    bool status(json::value_pusher const& value) override;
    void reply(json::value_puller const& result) override;
    void reply(json::value_pusher const& result) override;
    void error(comm::exception const& e) override;

    struct http_object_handler;
    struct http_json_encode;

  private:
    boost::shared_ptr<protocol_http_server> lock_link() const;
    // Writes the reply and drops the link.
    void write(protocol_http_server& p);

    boost::weak_ptr<protocol_http_server> m_protocol;
    json::value m_id;
    http_reply m_reply;
};

} // namespace detail

} // namespace comm
