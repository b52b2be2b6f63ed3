/*
 * Sends HTTP requests over one connection and pairs replies with requests by order alone. submit
 * appends a record to the pending list and queues the rendered request; process_some parses
 * incoming bytes into the front record and removes it once the body is complete. The list and the
 * request count are guarded by m_pending_mutex, which is released while replies are parsed and
 * callbacks run. Once m_close is set, the client shuts the connection down after the next
 * completed reply. The destructor completes or cancels what is still pending.
 */
#include "comm/protocol_http_client.hpp"

#include "applog/logger.hpp"
#include "comm/connection.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>

#include <memory>
#include <stdexcept>

namespace comm {

namespace {

// The destructor runs callbacks through here, since an exception leaving a destructor ends the
// program. boost::exception is caught first, so that a type derived from both bases is logged with
// its diagnostic information.
void call_guarded(protocol_http_client::reply_callback const& cb, http_reply const& reply) {
    try {
        cb(reply);
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::error)
            << "protocol_http_client: exception in callback: " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "protocol_http_client: exception in callback: " << e.what();
    }
}

} // namespace

// Does nothing here. process_some calls it once a reply's head is read and m_close is not set,
// with the number of requests waiting behind that reply.
void protocol_http_client::connection_state::trigger_next_message(unsigned) {}

protocol_http_client::protocol_http_client(strand_ptr strand,
                                           boost::shared_ptr<message_processor> const& processor,
                                           boost::shared_ptr<connection> const& conn)
    : protocol(std::move(strand), processor, conn, 2) {}

protocol_http_client::~protocol_http_client() {
    std::list<record_ptr> pending;
    {
        // Swapping the list out under the lock lets the callbacks below run without it.
        lock_type lock(m_pending_mutex);
        pending.swap(m_pending(lock));
    }
    if (pending.empty()) return;
    // With two or more records the later ones have no reply at all, so the end of the connection
    // can complete a reply only when it is the single one left.
    if (pending.size() == 1 && pending.front()->head_done) {
        // A body delimited by the end of the connection: that end has come.
        APPLOG(applog::log_level::info) << "completing reply of unspecified length";
        auto& rec = *pending.front();
        std::string const none;
        auto pos = none.cbegin();
        bool complete = false;
        try {
            // parse_some_content returns true while it wants more, hence the negation. The empty
            // range adds no bytes and just asks whether the body may end here.
            complete = !rec.reply.parse_some_content(none, pos);
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning)
                << m_log_name << "reply of unspecified length failed: " << e.what();
        }
        if (complete) {
            // Without whole_reply the callback already ran when the head was read, so there is
            // nothing left to call.
            if (rec.whole_reply && rec.callback) call_guarded(rec.callback, rec.reply);
            add_message_count(1);
            return;
        }
    }
    APPLOG(applog::log_level::warning) << m_log_name << "canceling pending http requests";
    // An empty http_reply stands for failure. Records whose callback was handed out earlier hold
    // an empty one and are skipped.
    for (auto& rec : pending)
        if (rec->callback) call_guarded(rec->callback, http_reply());
}

bool protocol_http_client::send_notification(json::string const&, json::value const&, applog::log_level,
                                             bool) {
    return false;
}

bool protocol_http_client::ping(bool) {
    APPLOG(applog::log_level::warning) << m_log_name << "cannot ping http connection";
    return false;
}

void protocol_http_client::close() {
    if (auto c = get_connection()) c->write_shutdown();
}

void protocol_http_client::send_call(json::string const&, json::object const&, call_callback_base* callback,
                                     applog::log_level) {
    // Takes ownership first, so that the throw deletes the callback instead of leaking it.
    std::unique_ptr<call_callback_base> owned(callback);
    throw std::logic_error("not implemented");
}

void protocol_http_client::send_call_raw(json::value const&, json::string const&, json::object const&,
                                         call_callback_base* callback, applog::log_level, bool) {
    std::unique_ptr<call_callback_base> owned(callback);
    throw std::logic_error("not implemented");
}

// A request counts as pending until its body is complete and its callback has returned, so a
// callback still sees the connection as busy.
bool protocol_http_client::is_idle() const {
    lock_type lock(m_pending_mutex);
    return m_pending(lock).empty();
}

// On failure, with no connection or a refused write, the callback gets an empty http_reply before
// submit returns, and what it throws reaches the caller.
void protocol_http_client::submit(http_request const& request, reply_callback callback, bool whole_reply,
                                  boost::optional<std::uint32_t> idle_timeout) {
    if (!request.keep_alive()) m_close = true;
    std::string const method = request.get_method();
    bool const head = method == http_method_head;
    auto conn = get_connection();
    if (!conn) {
        APPLOG(applog::log_level::info)
            << "http_client request failed (no connection): " << method << " " << request.uri();
        if (callback) callback(http_reply());
        return;
    }
    APPLOG(applog::log_level::debug) << "http_client starting request: " << method << " " << request.uri();
    std::size_t const piece_size = conn->is_local() ? 16384 : 4096;
    // Keep-alive is settled before the request is counted below. The request that reaches the
    // limit is thus still rendered as if the connection stayed open, and process_some shuts it
    // down after a completed reply.
    auto rendered = request.render(piece_size, !m_close.load());
    auto rec =
        boost::make_shared<callback_record>(callback, head, whole_reply, rendered.second, idle_timeout);
    // The record is queued before the write, so that no byte of its reply can arrive before it. The
    // connection's last request marks it closing before the write too: once the reply's head is read,
    // the pool must not take the connection for another request.
    std::list<record_ptr>::iterator at;
    {
        lock_type lock(m_pending_mutex);
        auto& pending = m_pending(lock);
        // The idle timeout in force is that of the front request. One queued behind others gets
        // its turn in process_some when it becomes the front.
        if (pending.empty()) conn->set_idle_timeout(idle_timeout);
        // List iterators survive changes to other elements, so a failed write can remove exactly
        // this record even if more were added meanwhile.
        at = pending.insert(pending.end(), rec);
        if (++m_request_count(lock) >= max_requests_per_connection) m_close = true;
    }
    if (!conn->queue_write(rendered.first, false)) {
        {
            lock_type lock(m_pending_mutex);
            m_pending(lock).erase(at);
        }
        APPLOG(applog::log_level::warning) << "protocol_http_client: failed to write";
        if (callback) callback(http_reply());
        return;
    }
}

void protocol_http_client::process_some(std::string& data) {
    auto pos = data.cbegin();
    unsigned completed = 0;
    lock_type lock(m_pending_mutex);
    while (pos != data.cend() && !m_pending(lock).empty()) {
        record_ptr const rec = m_pending(lock).front();
        auto const n = static_cast<unsigned>(m_pending(lock).size());
        // Released so that a callback may call submit or is_idle, which take the same mutex. The
        // copied record pointer keeps the record alive meanwhile.
        lock.unlock();
        if (!rec->head_done) {
            // True means the head is incomplete. The parser's state stays in the record, and the
            // next read goes on from there.
            if (rec->reply.parse_headers(data, pos, rec->second_stage)) break;
            APPLOG(applog::log_level::trace) << "http_client reply headers complete";
            // A body delimited by the end of the connection leaves nothing to reuse.
            if (!rec->reply.keep_alive() || rec->reply.body_ends_with_connection()) m_close = true;
            if (!m_close.load())
                if (auto cs = boost::dynamic_pointer_cast<connection_state>(m_processor))
                    cs->trigger_next_message(n - 1);
            if (!rec->whole_reply && rec->callback) {
                // Moved out and then emptied explicitly, so the callback runs once and the later
                // checks see none. This caller gets the reply at its head, before the body is
                // complete.
                auto cb = std::move(rec->callback);
                rec->callback = reply_callback();
                cb(rec->reply);
            }
            rec->head_done = true;
        }
        // A body that ends with the connection stays open while the connection does, also when its head
        // ended exactly at the end of this chunk.
        if (pos == data.cend() && rec->reply.body_ends_with_connection()) break;
        if (rec->reply.parse_some_content(data, pos)) break;
        APPLOG(applog::log_level::trace) << "http_client reply body complete";
        if (m_close.load()) close();
        if (rec->whole_reply && rec->callback) {
            auto cb = std::move(rec->callback);
            rec->callback = reply_callback();
            cb(rec->reply);
        }
        lock.lock();
        auto& pending = m_pending(lock);
        // The list was unlocked during parsing and callbacks, so the front is compared again
        // before it is removed.
        if (!pending.empty() && pending.front() == rec) pending.pop_front();
        if (auto c = get_connection())
            c->set_idle_timeout(pending.empty() ? boost::none : pending.front()->idle_timeout);
        ++completed;
    }
    // The breaks above leave the loop unlocked, while its condition ends it locked.
    if (!lock.owns_lock()) lock.lock();
    bool const stray = pos != data.cend() && m_pending(lock).empty();
    lock.unlock();
    add_message_count(completed);
    if (stray) {
        auto const left = static_cast<std::size_t>(data.cend() - pos);
        // At most 32 bytes are logged, with unprintable ones as '?': of 50 stray bytes the log
        // gives the count 50 and shows the first 32.
        std::string shown(pos, pos + static_cast<std::ptrdiff_t>(std::min<std::size_t>(left, 32)));
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
        APPLOG(applog::log_level::warning)
            << "http_client: received " << left << " bytes without request\n\t" << shown;
        throw std::logic_error("received reply with no http calls pending");
    }
}

} // namespace comm
