#include "comm/protocol.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <stdexcept>

namespace comm {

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
    if (m_processor && m_processor.use_count() != 1)
        APPLOG(applog::log_level::info)
            << m_log_name << "message_processor is not unique (" << m_processor.use_count() << ")";
}

void protocol::connection_shutdown() {
    APPLOG_ASSERT(m_processor);
    m_processor->connection_shutdown();
}

void protocol::process_some(boost::shared_ptr<protocol> const& self, std::string& data) {
    auto chunk = boost::make_shared<std::string>();
    chunk->swap(data);
    auto strand = self->m_strand;
    strand->dispatch(process_some_handler{self, std::move(chunk)});
}

void protocol::process_some_handler::operator()() const {
    std::size_t const size = data->size();
    if (proto->read_failed) {
        APPLOG(applog::log_level::info) << proto->m_log_name << "read data discarded due to previous error";
    } else {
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
        if (proto->read_failed)
            if (auto c = proto->get_connection()) c->write_shutdown();
    }
    if (auto c = proto->get_connection()) c->chunk_decoded(size);
}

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
    // The JSON, AMF3 and HTTP protocol classes register their branches here.
    default:
        APPLOG(applog::log_level::error) << name << "unknown protocol";
        throw std::logic_error("unknown protocol");
    }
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

message_processor::~message_processor() = default;

void message_processor::set_protocol(boost::shared_ptr<protocol> const& p) {
    APPLOG_ASSERT(m_protocol.expired());
    m_protocol = p;
}

} // namespace comm
