#pragma once
// The open paged arrays of one session. "arrayOpen" runs a method that returns an array, through the
// owning session's own dispatch (so under that session's rules), and keeps the result under a handle;
// "arraySlice" reads slices of it, "arrayCompare" runs the method again and answers only the difference
// of a slice (json::array_delta), "arrayClose" drops it. Handles count 1, 2, 3, ... across every
// session of the process and are never reused; they travel as Data::ArrayHandle ids (token "ah") and are
// found again by json comparison, so a caller sends a handle back in the form it received.
//
// The registry's mutex is held while the producing method runs, so a producing method may not itself
// be an array or live-query method: such a call is refused before anything is locked or stored. The
// same holds for an array method that the producing method reaches indirectly on the same thread (a
// batch of calls that holds one): it is refused instead of waiting for ever on the registry's mutex.

#include "stdext/mutex.hpp"
#include "json/puller.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace comm {
class state;
}

namespace Logic {

class StaticArray {
  public:
    struct array_record {
        json::string method;
        json::object args;
        json::array result;
    };
    using array_map_type = std::map<json::value, array_record>;

    // The owner runs the producing methods; it owns this registry, never the reverse.
    explicit StaticArray(comm::state& owner);
    // A registry that keeps at most `max_open` arrays: one more "arrayOpen" fails with
    // std::runtime_error "too many open arrays" and stores nothing.
    StaticArray(comm::state& owner, std::size_t max_open);
    // Logs every array still open as garbage-collected.
    ~StaticArray();
    StaticArray(StaticArray const&) = delete;
    StaticArray& operator=(StaticArray const&) = delete;

    json::value_puller arrayOpen(json::object const& args);
    json::value_puller arraySlice(json::object const& args);
    json::value arrayCompare(json::object const& args);
    json::value arrayClose(json::object const& args);

    // The elements [start, end) of a result of n elements by the slice rule: a negative start counts
    // from the back and stops at 0; a negative end counts from the back; an end above n becomes n; a start
    // at or beyond the end becomes the end. An end still negative gives the empty slice.
    struct bounds {
        std::int64_t start;
        std::int64_t end;
    };
    static bounds slice_bounds(std::int64_t start, std::int64_t end, std::int64_t n);

    // Throws std::logic_error "method '<name>' cannot run inside an array or live query" when the
    // method's table key names one of the four array or five live-query methods.
    static void refuse_nested_producer(json::string const& method);

    // Runs the method on the session and assembles its whole result.
    static json::value run_method(comm::state& session, json::string const& method, json::object const& args);

  private:
    using mutex_type = boostx::mutex<StaticArray>;
    using lock_type = mutex_type::scoped_lock;

    // Runs a producing method with this thread marked as producing.
    json::value run_producer(json::string const& method, json::object const& args);

    comm::state* owner_;
    std::size_t max_open_ = 0; // 0: no bound
    mutex_type mutex_;
    boostx::guarded<array_map_type, lock_type> arrays_;
};

} // namespace Logic
