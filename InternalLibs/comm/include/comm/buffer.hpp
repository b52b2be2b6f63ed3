#pragma once
// The writers that protocols queue on a connection. A writer is called with a continuation whenever the
// connection is ready for more bytes of one message and answers it exactly once, now or later, with a
// batch of byte ranges; a range without data (a default stdx::binary) is the end mark and ends the
// message.
//
// A message whose source fails is never followed by more bytes on the same stream: the peer would read
// the next message as part of the cut one. A failing writer hands out the bytes it already has, without
// its trailer, and at the connection's next call reports the failure through its failure handler (the
// protocols close the connection there; writers queued behind are dropped).

#include "stdext/binary.hpp"
#include "stdext/mutex.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <vector>

namespace comm {

using batch_continuation = boost::function<void(std::vector<stdx::binary> const&)>;
using batch_writer = boost::function<void(batch_continuation)>;
// Called once when a message is cut short, after its bytes so far have been written.
using failure_handler = boost::function<void()>;

namespace detail {

// The writer of one fixed byte range.
class binary_writer {
  public:
    explicit binary_writer(stdx::binary b) : m_binary(std::move(b)) {}
    void operator()(batch_continuation const& k);

  private:
    stdx::binary m_binary;
};

} // namespace detail

// Pulls chunks from a source until at least `threshold` bytes make a batch. The header goes in front of
// the first batch, the trailer just before the end mark.
class pull_buffer {
  public:
    using source_type = boost::function<boost::optional<stdx::binary>()>;

    pull_buffer(source_type source, std::size_t threshold, stdx::binary header, stdx::binary trailer,
                failure_handler on_failure = failure_handler());
    void pull(batch_continuation const& k);
    bool failed() const noexcept { return m_failed; }

  private:
    std::size_t m_threshold;
    stdx::binary m_header;
    stdx::binary m_trailer;
    source_type m_source;
    failure_handler m_on_failure;
    bool m_failed = false;
    bool m_failure_reported = false;
};

// Fed by a producer that pushes bytes (push_binary, the value handler of a json::binary_pusher) while
// the connection pulls batches of at least `threshold` bytes.
class pushpull_buffer : public boost::enable_shared_from_this<pushpull_buffer> {
  public:
    pushpull_buffer(std::size_t threshold, stdx::binary trailer,
                    failure_handler on_failure = failure_handler());
    ~pushpull_buffer();
    pushpull_buffer(pushpull_buffer const&) = delete;
    pushpull_buffer& operator=(pushpull_buffer const&) = delete;

    // A chunk, or none for the producer's end.
    void push_binary(boost::optional<stdx::binary> const& chunk);
    // The producer went away before its end: the message is cut.
    void producer_lost();
    void pull(batch_continuation const& k);

  private:
    using mutex_type = boostx::mutex<pushpull_buffer>;
    using lock_type = mutex_type::scoped_lock;
    void deliver_if_ready(lock_type& lock);

    mutable mutex_type m_mutex;
    boostx::guarded<std::size_t, lock_type> m_threshold;
    boostx::guarded<stdx::binary, lock_type> m_trailer;
    boostx::guarded<batch_continuation, lock_type> m_pull_callback;
    boostx::guarded<std::vector<stdx::binary>, lock_type> m_items;
    boostx::guarded<std::size_t, lock_type> m_buffered;
    boostx::guarded<bool, lock_type> m_complete;
    boostx::guarded<bool, lock_type> m_failed;
    boostx::guarded<bool, lock_type> m_failure_reported;
    failure_handler m_on_failure;
};

// Sends a first range, then hands over to a second writer once told to (or ends when cancelled).
class two_stage_buffer {
  public:
    two_stage_buffer(stdx::binary first, batch_writer second);
    ~two_stage_buffer();
    two_stage_buffer(two_stage_buffer const&) = delete;
    two_stage_buffer& operator=(two_stage_buffer const&) = delete;

    void pull(batch_continuation const& k);
    void start_second_stage();
    void cancel_second_stage();
    bool second_stage_started() const;

  private:
    using mutex_type = boostx::mutex<two_stage_buffer>;
    using lock_type = mutex_type::scoped_lock;
    void answer(lock_type& lock, batch_continuation k);

    mutable mutex_type m_mutex;
    boostx::guarded<stdx::binary, lock_type> m_first;
    boostx::guarded<batch_writer, lock_type> m_second;
    boostx::guarded<batch_continuation, lock_type> m_pull_callback;
    boostx::guarded<bool, lock_type> m_started;
};

} // namespace comm
