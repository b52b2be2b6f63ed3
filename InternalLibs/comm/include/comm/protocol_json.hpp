#pragma once
// RPC messages as JSON texts, each followed by a line feed; white space between texts is ignored. A
// ping request is "{}" and a line feed, a ping reply a lone line feed.

#include "comm/protocol_rpc.hpp"

#include <cstddef>
#include <functional>

namespace json {
struct decoder_input_type;
}

namespace comm {

class protocol_json : public protocol_rpc {
  public:
    protocol_json(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                  boost::shared_ptr<connection> const& conn);
    ~protocol_json() override;

    protocol_type type() const override { return JSON; }
    bool write_message(json::value_puller const& message, write_options options) override;
    bool push_message(json::value_pusher const& message, bool is_reply) override;
    json::string ping_message(bool request) const override;

  protected:
    void process_some(std::string& data) override;
    bool encode_whole(std::string& out, std::initializer_list<whole_member> members) const override;
};

} // namespace comm
