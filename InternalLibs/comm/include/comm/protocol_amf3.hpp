#pragma once
// RPC messages as AMF3 values written back to back. A ping request is the empty anonymous object
// 0x0A 0x0B 0x01 0x01, a ping reply the null marker 0x01. The options "amf3_chunk_encode",
// "amf3_optimize_decode" and "amf3_stream_extension" are taken from the parameter negotiation.

#include "comm/protocol_rpc.hpp"

#include <atomic>
#include <cstddef>
#include <functional>

namespace json {
struct decoder_input_type;
}

namespace comm {

class protocol_amf3 : public protocol_rpc {
  public:
    protocol_amf3(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                  boost::shared_ptr<connection> const& conn);
    ~protocol_amf3() override;

    protocol_type type() const override { return AMF3; }
    bool write_message(json::value_puller const& message, write_options options) override;
    bool push_message(json::value_pusher const& message, bool is_reply) override;
    json::string ping_message(bool request) const override;

    bool chunk_encode() const noexcept { return m_chunk_encode.load(); }
    bool optimize_decode() const noexcept { return m_optimize_decode.load(); }
    bool stream_extension() const noexcept { return m_stream_extension.load(); }

  protected:
    void process_some(std::string& data) override;
    bool encode_whole(std::string& out, std::initializer_list<whole_member> members) const override;
    void set_amf3_options(json::object const& params, bool with_chunk) override;
    void add_amf3_options(json::object& params) const override;

  private:
    std::atomic<bool> m_chunk_encode{false};
    std::atomic<bool> m_optimize_decode{false};
    std::atomic<bool> m_stream_extension{false};
};

} // namespace comm
