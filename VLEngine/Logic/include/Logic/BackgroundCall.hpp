#pragma once
// Background calls: an interface method run on a thread of its own instead of the session's connection
// strand, through the starting session's own dispatch (so the method table and its local-only rule
// hold exactly as for a direct call).
//
// - "bgAsync" starts an asynchronous call of this session ({"bg": n}, n counted from 0 across the
//   process). Its statuses and its outcome reach the session as "CallUpdate" notifications
//   {"id", "code", "data" | "error"}; it ends with the session's connection.
// - "bgCall" starts a stored call: a row of the process-wide store (Data/Temp_BackgroundCalls.hpp)
//   that receives its statuses and its outcome. It outlives the starting connection; "bgGet" lists the
//   rows and "bgEnd" interrupts, joins, collects and removes one. Remote sessions see only the rows
//   that remote sessions started: the local interface's arguments and results never reach them.
//
// At most `max_running_threads` background threads run at once in the process; a start beyond that
// fails with std::runtime_error "too many background calls" before anything is started or stored. A
// background thread never lets an exception escape: an outcome that cannot be written or sent is
// logged at ERROR.

#include "json/value.hpp"

#include <cstddef>
#include <memory>

namespace comm {
class state;
}

namespace Logic {

class BackgroundCall {
  public:
    static constexpr std::size_t max_running_threads = 256;

    // The owner is the session that runs the calls; it owns this object. Opens the store once.
    explicit BackgroundCall(comm::state& owner);
    // Leaves running calls alone: each holds its own references.
    ~BackgroundCall();
    BackgroundCall(BackgroundCall const&) = delete;
    BackgroundCall& operator=(BackgroundCall const&) = delete;

    json::value bgAsync(json::object const& args);
    json::value bgCall(json::object const& args);
    json::value bgEnd(json::object const& args);
    json::value bgGet(json::object const& args);

    // Interrupts this session's asynchronous calls and returns at once.
    void interrupt_local_calls();
    // Interrupts this session's asynchronous calls and waits for their threads.
    void shutdown_local_calls();
    // Interrupts and joins every registered stored-call thread, one after the other, and forgets them;
    // the rows stay. Run once, by the local interface server's stop.
    static void shutdown_calls();

    // The number of background threads of either kind that run now.
    static std::size_t running_threads();

    struct m_internal;
    struct s_internal;

  private:
    std::unique_ptr<m_internal> m_internal_;
};

} // namespace Logic
