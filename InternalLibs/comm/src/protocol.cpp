/*
 * Holds what the wire protocols share, and the default behaviour of a message processor. The first
 * received byte selects a protocol; create builds it and gives the processor a weak link back,
 * while the protocol holds the processor by a shared pointer. Chunks are decoded on the strand,
 * and a decoding error ends reading for good. Limits agreed through negotiate_parameters or
 * set_parameters live in m_parameters, which is reached with a held lock. The base send functions
 * refuse, for protocols that do not override them.
 */
#include "comm/protocol.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/call_context.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/protocol_amf3.hpp"
#include "comm/protocol_http_client.hpp"
#include "comm/protocol_http_server.hpp"
#include "comm/protocol_json.hpp"
#include "comm/rpc_keys.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <stdexcept>

namespace comm {

// The name is copied because m_connection does not keep the connection alive, and log lines are
// still written after it is gone.
protocol::protocol(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                   boost::shared_ptr<connection> const& conn, int max_message_type)
    : m_log_name(conn ? conn->name() : std::string()), m_strand(std::move(strand)), m_processor(processor),
      m_connection(conn) {
    APPLOG_ASSERT(m_processor);
    mutex_type::scoped_lock lock(m_mutex);
    m_parameters(lock).max_message_type = max_message_type;
}

protocol::~protocol() {
    APPLOG(applog::log_level::debug) << m_log_name << "protocol destructor";
    // Another count means that something else still holds the processor while its protocol goes
    // away.
    if (m_processor && m_processor.use_count() != 1)
        APPLOG(applog::log_level::info)
            << m_log_name << "message_processor is not unique (" << m_processor.use_count() << ")";
}

void protocol::connection_shutdown() {
    APPLOG_ASSERT(m_processor);
    m_processor->connection_shutdown();
}

// The swap takes the chunk without copying and leaves the caller an empty string. The handler
// holds self, so the protocol outlives a queued chunk.
void protocol::process_some(boost::shared_ptr<protocol> const& self, std::string& data) {
    auto chunk = boost::make_shared<std::string>();
    chunk->swap(data);
    auto strand = self->m_strand;
    // Run in place when possible: the read loop goes on only after the chunk is decoded, so input that
    // arrives faster than it is decoded waits in the socket instead of piling up here.
    strand->dispatch(process_some_handler{self, std::move(chunk)});
}

void protocol::process_some_handler::operator()() const {
    // Taken before decoding, so chunk_decoded gets the number of received bytes whatever the
    // decoder does to the string.
    std::size_t const size = data->size();
    // read_failed is not reset here: after a failed decode the place in the stream is lost, so
    // later chunks are dropped.
    if (proto->read_failed) {
        APPLOG(applog::log_level::info) << proto->m_log_name << "read data discarded due to previous error";
    } else {
        // The boost::exception handler comes first, since an error that is also a std::exception
        // would otherwise be logged without its attached details.
        try {
            proto->process_some(*data);
        } catch (boost::exception const& e) {
            APPLOG(applog::log_level::warning)
                << proto->m_log_name << "exception during process_some: " << boost::diagnostic_information(e);
            proto->read_failed = true;
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning)
                << proto->m_log_name << "exception during process_some: " << e.what();
            proto->read_failed = true;
        }
        // Reached by the chunk that failed but not by those discarded later, so they do not ask
        // for the shutdown again.
        if (proto->read_failed)
            if (auto c = proto->get_connection()) c->write_shutdown();
    }
    // Failed and discarded chunks are reported as well.
    if (auto c = proto->get_connection()) c->chunk_decoded(size);
}

// A capital letter begins an HTTP method or the "HTTP/" of a reply. A line feed means AMF3, so
// JSON input may start with other white space but not with that.
protocol::protocol_type protocol::determine_protocol(std::string const& first_chunk) {
    if (first_chunk.empty()) return NONE;
    auto const c = static_cast<unsigned char>(first_chunk[0]);
    // Classified as in the C locale; bytes from 0x80 belong to no class.
    if (c >= 'A' && c <= 'Z') return HTTP;
    if (c == '\n') return AMF3;
    if (c == '{' || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return JSON;
    return NONE;
}

boost::shared_ptr<protocol> protocol::create(protocol_type type, strand_ptr strand,
                                             boost::shared_ptr<message_processor> const& processor,
                                             boost::shared_ptr<connection> const& conn, bool client) {
    std::string const name = conn ? conn->name() : std::string();
    boost::shared_ptr<protocol> p;
    switch (type) {
    case JSON:
        APPLOG(applog::log_level::info) << name << "setting protocol to JSON";
        p = boost::make_shared<protocol_json>(std::move(strand), processor, conn);
        break;
    case AMF3:
        APPLOG(applog::log_level::info) << name << "setting protocol to AMF3";
        p = boost::make_shared<protocol_amf3>(std::move(strand), processor, conn);
        break;
    case HTTP:
        APPLOG(applog::log_level::info) << name << "setting protocol to HTTP";
        if (client)
            p = boost::make_shared<protocol_http_client>(std::move(strand), processor, conn);
        else
            p = boost::make_shared<protocol_http_server>(std::move(strand), processor, conn);
        break;
    default:
        APPLOG(applog::log_level::error) << name << "unknown protocol";
        throw std::logic_error("unknown protocol");
    }
    // Needs the finished shared pointer, so it cannot happen in the constructor. set_protocol
    // asserts that no earlier protocol of this processor is alive.
    processor->set_protocol(p);
    return p;
}

void protocol::connection_established() const {
    m_processor->connection_established();
}

void protocol::request_shutdown() {
    m_processor->shutdown_requested();
}

void protocol::add_message_count(unsigned count) const {
    if (count == 0) return;
    if (auto c = get_connection()) c->add_message_count(count);
}

// The result false tells the caller that nothing was sent.
bool protocol::send_notification(json::string const& kind, json::value const&, applog::log_level, bool) {
    APPLOG(applog::log_level::debug) << m_log_name << "not sending notification[" << kind << "]";
    return false;
}

void protocol::send_call(json::string const&, json::object const&, call_callback_base* callback,
                         applog::log_level) {
    // The callback belongs to this function even though the call is refused: it is deleted as the
    // exception leaves, so the caller must not delete it.
    std::unique_ptr<call_callback_base> owned(callback);
    throw connection_failure("call failed");
}

void protocol::send_call_raw(json::value const&, json::string const&, json::object const&,
                             call_callback_base* callback, applog::log_level, bool) {
    // Same ownership rule as in send_call.
    std::unique_ptr<call_callback_base> owned(callback);
    throw connection_failure("call failed");
}

// For code that cannot go on without a connection; get_connection is used where a missing one is
// simply skipped.
boost::shared_ptr<connection> protocol::connection_ptr() const {
    auto c = m_connection.lock();
    if (!c) throw connection_failure("connection not available");
    return c;
}

namespace {

// Absent and null both count as missing.
json::value const* find_key(json::object const& o, json::string const& key) {
    auto it = o.find(key);
    if (it == o.end() || it->second.is_null()) return nullptr;
    // Points into o, so it is valid just as long as the entry stays there.
    return &it->second;
}

} // namespace

json::value protocol::get_parameters() const {
    json::object o;
    {
        mutex_type::scoped_lock lock(m_mutex);
        auto const& p = m_parameters(lock);
        // A stored version of 0 or less is reported as 1, the lowest that negotiate_parameters
        // accepts.
        o[keys::protocolVersion()] = json::value(p.protocol_version <= 0 ? 1 : p.protocol_version);
        o[keys::maxMessageType()] = json::value(p.max_message_type);
        o[keys::maxMessageSize()] = json::value(static_cast<long long>(p.max_message_size));
    }
    add_amf3_options(o);
    return json::value(std::move(o));
}

// Answers a peer's proposal. The type limit becomes the smaller of both sides: with an own limit
// of 5, a request for 3 gives 3 and one for 9 gives 5. A missing or null limit keeps the own
// value, but a missing version is refused.
json::value protocol::negotiate_parameters(json::object const& request) {
    set_amf3_options(request, true);
    json::value const* version = find_key(request, keys::protocolVersion());
    if (!version) throw std::logic_error("must specify protocolVersion");
    long long const v = version->get<long long>();
    if (v < 1) throw std::out_of_range("minimum protocolVersion is 1");
    json::object answer;
    {
        mutex_type::scoped_lock lock(m_mutex);
        auto& p = m_parameters(lock);
        long long t = p.max_message_type;
        if (auto m = find_key(request, keys::maxMessageType())) {
            long long const r = m->get<long long>();
            if (r < 2) throw std::out_of_range("minimum maxMessageType is 2");
            t = std::min(r, t);
        }
        std::uint32_t s = p.max_message_size;
        if (auto m = find_key(request, keys::maxMessageSize())) {
            long long const r = m->get<long long>();
            if (r < 256) throw std::out_of_range("minimum maxMessageSize is 256");
            s = std::min(static_cast<std::uint32_t>(r), s);
        }
        std::string remote = p.remote_id_string;
        if (auto m = find_key(request, keys::idString())) remote = std::string(m->get<json::string>().str());
        // Stored together after the last check, so a value refused above leaves m_parameters as it
        // was.
        p.protocol_version = static_cast<int>(v);
        p.max_message_type = static_cast<int>(t);
        p.max_message_size = s;
        p.remote_id_string = std::move(remote);
        // The answer states version 1 whatever the peer asked for; the requested version is what
        // gets stored.
        answer[keys::protocolVersion()] = json::value(1);
        answer[keys::idString()] = json::value(local_id_string);
        answer[keys::maxMessageType()] = json::value(t);
        answer[keys::maxMessageSize()] = json::value(static_cast<long long>(s));
    }
    add_amf3_options(answer);
    return json::value(std::move(answer));
}

// Applies the peer's answer to the own proposal. The type limit can only go down: from 5, an
// answer of 3 gives 3 and one of 7 changes nothing. Limits that are not integers are ignored.
void protocol::set_parameters(json::object const& answer) {
    mutex_type::scoped_lock lock(m_mutex);
    set_amf3_options(answer, false);
    auto& p = m_parameters(lock);
    auto it = answer.find(keys::protocolVersion());
    json::value const version = it == answer.end() ? json::value() : it->second;
    int const v = static_cast<int>(version.get<long long>());
    if (v != 1) APPLOG(applog::log_level::error) << m_log_name << "invalid protocol version: " << v;
    p.protocol_version = v;
    if (auto m = find_key(answer, keys::maxMessageType()); m && m->is_type<long long>())
        if (m->get<long long>() < p.max_message_type)
            p.max_message_type = static_cast<int>(m->get<long long>());
    if (auto m = find_key(answer, keys::maxMessageSize()); m && m->is_type<long long>())
        if (static_cast<std::uint32_t>(m->get<long long>()) < p.max_message_size)
            p.max_message_size = static_cast<std::uint32_t>(m->get<long long>());
    if (auto m = find_key(answer, keys::idString()))
        p.remote_id_string = std::string(m->get<json::string>().str());
}

std::string protocol::remoteIdString() const {
    // The text is copied while the lock is held; a reference would be read after its release.
    mutex_type::scoped_lock lock(m_mutex);
    return m_parameters(lock).remote_id_string;
}

int protocol::maxMessageType() const {
    mutex_type::scoped_lock lock(m_mutex);
    return m_parameters(lock).max_message_type;
}

std::uint32_t protocol::maxMessageSize() const {
    mutex_type::scoped_lock lock(m_mutex);
    return m_parameters(lock).max_message_size;
}

message_processor::~message_processor() = default;

// The link is weak, so a processor does not keep its protocol alive and must expect it to be gone.
boost::shared_ptr<protocol> message_processor::protocol_ptr() const {
    auto p = m_protocol.lock();
    if (!p) throw connection_failure("protocol not available");
    return p;
}

void message_processor::begin_call(json::string const& method, json::object_pusher const&,
                                   call_context& context) {
    // The refusal goes through the context and not out as an exception; a processor that offers
    // methods overrides this.
    context.error(method_not_found("method '" + std::string(method.str()) + "' was not found"));
}

void message_processor::begin_enc_call(stdx::binary const&, json::binary_pusher const&,
                                       call_context& context) {
    context.error(malformed_call());
}

// A notification has no context to report an error to, so an unhandled one is dropped silently.
void message_processor::begin_notification(json::string const&, json::value_pusher const&) {}

void message_processor::set_protocol(boost::shared_ptr<protocol> const& p) {
    APPLOG_ASSERT(m_protocol.expired());
    m_protocol = p;
}

} // namespace comm
