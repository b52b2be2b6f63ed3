/*
 * Sources of a message's bytes that answer a request for more by handing a continuation a batch of
 * binaries, closed by a null binary as end mark. A source is either one ready binary, a function
 * called on the reader's thread, a producer that pushes chunks which a waiting request collects,
 * or an opening part followed by a writer that must first be released. The last two keep an
 * unanswered continuation under their mutex and take it out before using it, so a request is
 * answered once. A reader makes its next request only after the previous one was answered.
 */
#include "comm/buffer.hpp"

#include "applog/logger.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <cassert>
#include <exception>

namespace comm {

namespace detail {

// The binary is given out once: it is cleared before the continuation runs, so a further call, or
// a writer that held a null binary from the start, yields a batch with the end mark alone.
void binary_writer::operator()(batch_continuation const& k) {
    std::vector<stdx::binary> batch;
    if (m_binary.data()) batch.push_back(m_binary);
    batch.emplace_back();
    m_binary = stdx::binary();
    k(batch);
}

} // namespace detail

// ----- pull_buffer -------------------------------------------------------------------------------------

pull_buffer::pull_buffer(source_type source, std::size_t threshold, stdx::binary header, stdx::binary trailer,
                         failure_handler on_failure)
    : m_threshold(threshold), m_header(std::move(header)), m_trailer(std::move(trailer)),
      m_source(std::move(source)), m_on_failure(std::move(on_failure)) {}

// Collects until `n` reaches the threshold, the header's bytes included. With a threshold of 100,
// a header of 30 bytes and chunks of 40, one call hands out the header and two chunks (30 + 40 +
// 40 = 110), and the next call goes on with the third chunk.
void pull_buffer::pull(batch_continuation const& k) {
    std::vector<stdx::binary> batch;
    if (m_failed) {
        // The cut message's bytes are out; nothing may follow them on this stream.
        if (!m_failure_reported) {
            // Set before the handler runs, so a call made from inside it cannot report the failure
            // twice.
            m_failure_reported = true;
            if (m_on_failure) m_on_failure();
        }
        batch.emplace_back();
        k(batch);
        return;
    }
    std::size_t n = 0;
    if (m_header.data()) {
        n = m_header.size();
        batch.push_back(m_header);
        m_header = stdx::binary();
    }
    while (m_source) {
        boost::optional<stdx::binary> chunk;
        // An exception leaves `chunk` empty, so a failing source is dropped in the same way as one
        // that has ended; m_failed tells the two apart further down.
        try {
            chunk = m_source();
        } catch (boost::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "pull_buffer: exception during pull: " << boost::diagnostic_information(e);
            m_failed = true;
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << "pull_buffer: exception during pull: " << e.what();
            m_failed = true;
        }
        if (!chunk) {
            m_source = source_type();
            break;
        }
        // A chunk without data would read as the end mark.
        if (chunk->data())
            batch.push_back(*chunk);
        else
            batch.push_back(stdx::binary("", 0));
        n += chunk->size();
        if (n >= m_threshold) break;
    }
    // Without a failure handler a cut message falls through to the code below, which ends it
    // without its trailer.
    if (m_failed && m_on_failure) {
        if (n == 0) {
            // Nothing of the message is left to write: report at once.
            m_failure_reported = true;
            m_on_failure();
            batch.emplace_back();
            k(batch);
            return;
        }
        // Hand out what was produced; the failure is reported at the next call, once it is written.
        k(batch);
        // This batch has no end mark, so the reader asks again and reaches the branch at the top.
        return;
    }
    // If the threshold stopped the loop right after the last chunk, the end is noticed only at the
    // next call, whose batch is then the trailer and the end mark.
    if (!m_source) {
        if (m_trailer.data() && !m_failed) batch.push_back(m_trailer);
        m_trailer = stdx::binary();
        batch.emplace_back();
    }
    k(batch);
}

// ----- pushpull_buffer ---------------------------------------------------------------------------------

pushpull_buffer::pushpull_buffer(std::size_t threshold, stdx::binary trailer, failure_handler on_failure)
    : m_on_failure(std::move(on_failure)) {
    lock_type lock(m_mutex);
    m_threshold(lock) = threshold;
    m_trailer(lock) = std::move(trailer);
    m_buffered(lock) = 0;
    m_complete(lock) = false;
    m_failed(lock) = false;
    m_failure_reported(lock) = false;
}

// A reader still waiting gets what is buffered and the end mark, as no later push could answer it.
// The lock is released before the callback runs.
pushpull_buffer::~pushpull_buffer() {
    lock_type lock(m_mutex);
    if (m_pull_callback(lock)) {
        APPLOG(applog::log_level::warning) << "pushpull_buffer: destructor making callback";
        auto k = std::move(m_pull_callback(lock));
        // What a move leaves behind depends on the type, so the slot is emptied explicitly; a set
        // slot means that a reader waits.
        m_pull_callback(lock) = batch_continuation();
        std::vector<stdx::binary> batch;
        batch.swap(m_items(lock));
        lock.unlock();
        batch.emplace_back();
        try {
            k(batch);
        } catch (boost::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "pushpull_buffer: exception in destructor: " << boost::diagnostic_information(e);
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << "pushpull_buffer: exception in destructor: " << e.what();
        } catch (...) {
            // A destructor cannot pass it on: the process ends.
            APPLOG(applog::log_level::fatal) << "pushpull_buffer: throw in destructor";
            std::terminate();
        }
        APPLOG(applog::log_level::warning) << "pushpull_buffer: destructor done";
        return;
    }
    bool const trailer_left = m_trailer(lock).data() != nullptr && m_trailer(lock).size() != 0;
    if (m_items(lock).empty() && !trailer_left)
        APPLOG(applog::log_level::debug) << "pushpull_buffer: destructor";
    else
        APPLOG(applog::log_level::info) << "pushpull_buffer: destructor (buffer contains "
                                        << m_items(lock).size() << (trailer_left ? "+1" : "") << " items)";
}

// Producer's side: a chunk adds bytes, none ends the message. The trailer joins the items at the
// end, a second end is ignored, and after a failure everything pushed is dropped.
void pushpull_buffer::push_binary(boost::optional<stdx::binary> const& chunk) {
    lock_type lock(m_mutex);
    if (m_failed(lock)) return;
    if (chunk) {
        assert(!m_complete(lock));
        m_buffered(lock) += chunk->size();
        // A binary without data would read as the end mark, so chunks of no bytes are not queued.
        if (chunk->size() != 0) m_items(lock).push_back(*chunk);
    } else {
        if (m_complete(lock)) return;
        auto& t = m_trailer(lock);
        if (t.data() && t.size()) {
            m_buffered(lock) += t.size();
            m_items(lock).push_back(t);
        }
        t = stdx::binary();
        m_complete(lock) = true;
    }
    deliver_if_ready(lock);
}

// Does nothing once the message is complete. With a handler, the buffered items still go out first
// and the failure is reported at the request that finds none left.
void pushpull_buffer::producer_lost() {
    lock_type lock(m_mutex);
    if (m_complete(lock) || m_failed(lock)) return;
    APPLOG(applog::log_level::warning) << "pushpull_buffer: producer ended before the message did";
    m_failed(lock) = true;
    if (!m_on_failure) {
        // Without a way to report the cut, the message ends where it broke.
        m_trailer(lock) = stdx::binary();
        m_complete(lock) = true;
    }
    deliver_if_ready(lock);
}

// Answers the waiting reader once the threshold is reached or the message has completed or failed.
// With a threshold of 100, a push of 60 bytes waits and a further push of 50 releases both chunks.
// The lock is given up before the continuation runs, since that may ask for more and lock again.
void pushpull_buffer::deliver_if_ready(lock_type& lock) {
    if (!m_pull_callback(lock)) return;
    if (!m_complete(lock) && !m_failed(lock) && m_buffered(lock) < m_threshold(lock)) return;
    batch_continuation k = std::move(m_pull_callback(lock));
    m_pull_callback(lock) = batch_continuation();
    m_buffered(lock) = 0;
    std::vector<stdx::binary> batch;
    batch.swap(m_items(lock));
    if (m_complete(lock)) {
        batch.emplace_back();
    } else if (m_failed(lock)) {
        bool const report = !m_failure_reported(lock) && batch.empty();
        if (report) m_failure_reported(lock) = true;
        lock.unlock();
        if (report) {
            m_on_failure();
            batch.emplace_back();
        } else {
            // This binary has data of length zero, so it is no end mark: after a cut the message
            // stays open until the failure has been reported.
            batch.push_back(stdx::binary("", 0));
        }
        k(batch);
        return;
    }
    lock.unlock();
    k(batch);
}

// Only one request may wait at a time. If enough is buffered already, the continuation runs inside
// this call.
void pushpull_buffer::pull(batch_continuation const& k) {
    lock_type lock(m_mutex);
    assert(!m_pull_callback(lock));
    m_pull_callback(lock) = k;
    deliver_if_ready(lock);
}

// ----- two_stage_buffer --------------------------------------------------------------------------------

two_stage_buffer::two_stage_buffer(stdx::binary first, batch_writer second) {
    lock_type lock(m_mutex);
    m_first(lock) = std::move(first);
    m_second(lock) = std::move(second);
    m_started(lock) = false;
}

// A reader that waits for a second stage that can no longer start is given the end mark.
two_stage_buffer::~two_stage_buffer() {
    lock_type lock(m_mutex);
    if (!m_pull_callback(lock)) return;
    APPLOG(applog::log_level::warning) << "two_stage_buffer: destructor making callback";
    batch_continuation k = std::move(m_pull_callback(lock));
    m_pull_callback(lock) = batch_continuation();
    lock.unlock();
    k(std::vector<stdx::binary>{stdx::binary()});
    APPLOG(applog::log_level::warning) << "two_stage_buffer: destructor done";
}

// With a writer, the request is passed to it while the lock is held; with none, the message ends
// here.
void two_stage_buffer::answer(lock_type& lock, batch_continuation k) {
    if (m_second(lock)) {
        // The second-stage writer must not call back into this buffer synchronously.
        m_second(lock)(std::move(k));
        return;
    }
    lock.unlock();
    k(std::vector<stdx::binary>{stdx::binary()});
}

// The first part goes out without an end mark, whether or not the second stage has started. Later
// requests go to the second stage or wait for it.
void two_stage_buffer::pull(batch_continuation const& k) {
    lock_type lock(m_mutex);
    assert(!m_pull_callback(lock));
    if (m_first(lock).data() && m_first(lock).size()) {
        stdx::binary first = m_first(lock);
        m_first(lock) = stdx::binary();
        lock.unlock();
        k(std::vector<stdx::binary>{first});
        return;
    }
    if (m_started(lock)) {
        answer(lock, k);
        return;
    }
    m_pull_callback(lock) = k;
}

// Serves a reader that is already waiting. A second start, or one after a cancel, does nothing.
void two_stage_buffer::start_second_stage() {
    lock_type lock(m_mutex);
    if (m_started(lock)) return;
    m_started(lock) = true;
    if (!m_pull_callback(lock)) return;
    batch_continuation k = std::move(m_pull_callback(lock));
    m_pull_callback(lock) = batch_continuation();
    answer(lock, std::move(k));
}

// Counts as started but with no writer, so this and later requests end the message; a first part
// not yet fetched still goes out. After a start it has no effect.
void two_stage_buffer::cancel_second_stage() {
    lock_type lock(m_mutex);
    if (m_started(lock)) return;
    m_started(lock) = true;
    m_second(lock) = batch_writer();
    if (!m_pull_callback(lock)) return;
    batch_continuation k = std::move(m_pull_callback(lock));
    m_pull_callback(lock) = batch_continuation();
    lock.unlock();
    k(std::vector<stdx::binary>{stdx::binary()});
}

bool two_stage_buffer::second_stage_started() const {
    lock_type lock(m_mutex);
    return m_started(lock);
}

} // namespace comm
