/*
 * Keeps arrays returned by a session's methods, so that a client can page through a long result
 * and later ask what changed. arrayOpen runs a named method on the owning session and stores the
 * array with its method and arguments; arraySlice reads windows of it, arrayCompare runs the
 * method again and replies with a delta, and arrayClose drops the record. These four take mutex_,
 * and the producing method runs while it is held, so other array calls on the same object wait.
 * Checks made before locking stop a producer from coming back to an array method on its own
 * thread.
 */
#include "Logic/StaticArray.hpp"

#include "Data/Ids.hpp"
#include "Logic/RemoteState.hpp"
#include "Logic/SeriallyNumberedHandle.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "json/array_delta.hpp"
#include "json/encode.hpp"

#include <set>
#include <stdexcept>

namespace Logic {

namespace {

// One counter serves the whole process, so registries of different sessions draw their handles
// from the same sequence.
serially_numbered_handle<long long>& array_handles() {
    static serially_numbered_handle<long long> counter(1);
    return counter;
}

// Gives null both for a missing key and for a stored null, so callers treat the two alike.
json::value argument_member(json::object const& args, char const* key) {
    auto it = args.find(json::string(key));
    return it == args.end() ? json::value() : it->second;
}

bool present(json::object const& args, char const* key) {
    return !argument_member(args, key).is_null();
}

// Only integers count; anything else takes the default.
std::int64_t integer_or(json::object const& args, char const* key, std::int64_t fallback) {
    return argument_member(args, key).get_safe<long long>(fallback);
}

std::string text_of(json::value const& v) {
    return json::encode_json(v).str();
}

// Whether a producing method of some registry runs on this thread: an array method reached from it
// would wait on a registry's mutex that this thread may already hold.
thread_local bool producing = false;

// Holds the flag for the length of one producer call and clears it also when the producer throws.
// The destructor clears it outright instead of restoring an earlier value; arrayOpen and
// arrayCompare call refuse_inside_producer first, so neither nests marks on one thread.
struct producing_mark {
    producing_mark() { producing = true; }
    ~producing_mark() { producing = false; }
    producing_mark(producing_mark const&) = delete;
    producing_mark& operator=(producing_mark const&) = delete;
};

void refuse_inside_producer(char const* method) {
    if (producing)
        throw std::logic_error(std::string("method '") + method +
                               "' cannot run inside an array or live query");
}

} // namespace

// Keeps just the address of the owner, so the session must outlive this object; UI meets that by
// holding it as a member.
StaticArray::StaticArray(comm::state& owner) : owner_(&owner) {}

// A max_open of 0 means no limit; arrayOpen applies it.
StaticArray::StaticArray(comm::state& owner, std::size_t max_open) : owner_(&owner), max_open_(max_open) {}

json::value StaticArray::run_producer(json::string const& method, json::object const& args) {
    producing_mark const mark;
    return run_method(*owner_, method, args);
}

StaticArray::~StaticArray() {
    lock_type lock(mutex_);
    for (auto const& [handle, record] : arrays_(lock))
        APPLOG(applog::log_level::warning)
            << "garbage collecting open array " << text_of(handle) << " (" << record.result.size()
            << " elements; " << record.method.str() << ":" << text_of(json::value(record.args)) << ")";
}

// Turns a requested range into 0 <= start <= end <= n, with negative positions counted from the
// end. For n = 10: (-3, 10) gives [7, 10), (0, -1) gives [0, 9), (-20, 25) gives [0, 10). A start
// past the end gives an empty range, as (8, 3) becomes [3, 3), and an end still negative after
// adding n, as in (0, -20), gives [0, 0).
StaticArray::bounds StaticArray::slice_bounds(std::int64_t s, std::int64_t e, std::int64_t n) {
    if (s < 0) {
        s += n;
        if (s < 0) s = 0;
    }
    if (e < 0) e += n;
    if (e > n) e = n;
    if (s >= e) s = e;
    if (e < 0) s = e = 0;
    return {s, e};
}

// Refuses by name, before the method is run. The set has to keep up with the array and query
// methods in the interface's method table: a new one left out here would get past this check.
void StaticArray::refuse_nested_producer(json::string const& method) {
    static std::set<std::string> const producers{"arrayOpen",  "arrayClose",  "arrayCompare",
                                                 "arraySlice", "queryBegin",  "queryPage",
                                                 "queryState", "querySwitch", "queryEnd"};
    if (producers.count(RemoteState::method_key(method.str())))
        throw std::logic_error("method '" + method.str() + "' cannot run inside an array or live query");
}

// Goes through the session's own dispatcher with an empty status callback, and collects the reply
// into one complete value, which the callers then test for being an array.
json::value StaticArray::run_method(comm::state& session, json::string const& method,
                                    json::object const& args) {
    return session.dispatch_call(method, args, comm::state::status_function()).to_value();
}

// A known handle keeps its value and has its record replaced; a null or unknown one leads to a new
// record. Both "method" and "args" are required, so a method without arguments still needs an
// empty object.
json::value_puller StaticArray::arrayOpen(json::object const& args) {
    json::string const method = argument_member(args, "method").get<json::string>();
    json::object const call_args = argument_member(args, "args").get<json::object>();
    refuse_nested_producer(method);
    refuse_inside_producer("arrayOpen");

    lock_type lock(mutex_);
    auto& arrays = arrays_(lock);
    json::value handle = argument_member(args, "handle");
    bool const replacing = !handle.is_null() && arrays.count(handle) != 0;
    // Replacing adds no record, so it is allowed at the limit: with max_open_ at 3 and three
    // arrays open, a known handle passes and a new one throws. Testing before the producer spares
    // a refused call the work.
    if (max_open_ != 0 && !replacing && arrays.size() >= max_open_)
        throw std::runtime_error("too many open arrays");
    json::value const result = run_producer(method, call_args);
    APPLOG(applog::log_level::debug) << "arrayOpen: " << method.str() << " call complete";
    if (!result.is_type<json::array>()) throw std::runtime_error("method did not return an array");
    json::array const& elements = result.get<json::array>();
    auto const length = static_cast<std::int64_t>(elements.size());

    // Nothing has been stored yet, so a producer that throws or returns something other than an
    // array leaves an existing record as it was.
    auto found = handle.is_null() ? arrays.end() : arrays.find(handle);
    if (found != arrays.end()) {
        APPLOG(applog::log_level::debug) << "arrayOpen: replacing array " << text_of(handle);
        found->second = array_record{method, call_args, elements};
    } else {
        APPLOG(applog::log_level::debug) << "register_array: storing array of size: " << length;
        // This overwrites an unknown handle sent by the caller, so the client must go on with the
        // handle in the reply.
        handle = Data::ArrayHandle::to_json(Data::ArrayHandle(array_handles().next()));
        found = arrays.emplace(handle, array_record{method, call_args, elements}).first;
        APPLOG(applog::log_level::debug) << "register_array: number of open arrays: " << arrays.size();
    }

    json::object reply;
    reply[json::string("length")] = json::value(static_cast<long long>(length));
    reply[json::string("handle")] = handle;
    // Elements are sent along only on request: with 500 elements, an end of 50 returns the first
    // 50, and a start of 450 the last 50. Without either bound the reply has just length and
    // handle.
    if (present(args, "start") || present(args, "end")) {
        bounds const b = slice_bounds(integer_or(args, "start", 0), integer_or(args, "end", length), length);
        json::array const& stored = found->second.result;
        reply[json::string("data")] =
            json::value(json::array(stored.begin() + b.start, stored.begin() + b.end));
    }
    return json::value_puller(json::value(std::move(reply)));
}

// Reads the stored result without running the method again; with neither bound given, the window
// is the entire array.
json::value_puller StaticArray::arraySlice(json::object const& args) {
    refuse_inside_producer("arraySlice");
    lock_type lock(mutex_);
    auto& arrays = arrays_(lock);
    auto found = arrays.find(argument_member(args, "handle"));
    if (found == arrays.end()) {
        APPLOG(applog::log_level::warning) << "number of open arrays: " << arrays.size();
        throw comm::not_found_error("array handle not found");
    }
    json::array const stored = found->second.result;
    auto const n = static_cast<std::int64_t>(stored.size());
    bounds const b = slice_bounds(integer_or(args, "start", 0), integer_or(args, "end", n), n);
    return json::value_puller(stored, stored.begin() + b.start, stored.begin() + b.end);
}

// A method or argument object that is left out, or of the wrong kind, falls back to the stored
// one. Those used here are stored for later compares.
json::value StaticArray::arrayCompare(json::object const& args) {
    json::value const method_arg = argument_member(args, "method");
    if (method_arg.is_type<json::string>()) refuse_nested_producer(method_arg.get<json::string>());
    refuse_inside_producer("arrayCompare");

    lock_type lock(mutex_);
    auto& arrays = arrays_(lock);
    json::value const handle = argument_member(args, "handle");
    auto found = arrays.find(handle);
    if (found == arrays.end()) {
        APPLOG(applog::log_level::warning) << "number of open arrays: " << arrays.size();
        throw comm::not_found_error("array handle not found");
    }
    // This reference stays usable across the producer call because the lock is held throughout and
    // array methods on this thread are refused.
    array_record& record = found->second;
    json::array const old_result = record.result;
    json::string const method = method_arg.get_safe<json::string>(record.method);
    json::object const call_args = argument_member(args, "args").get_safe<json::object>(record.args);
    // The stored method was checked when it was stored.
    auto const old_n = static_cast<std::int64_t>(old_result.size());
    bounds const old_b = slice_bounds(integer_or(args, "start", 0), integer_or(args, "end", old_n), old_n);

    json::value const result = run_producer(method, call_args);
    APPLOG(applog::log_level::debug) << "arrayCompare: " << method.str() << " call complete";
    if (!result.is_type<json::array>()) throw std::runtime_error("method did not return an array");
    json::array const& now = result.get<json::array>();
    auto const new_n = static_cast<std::int64_t>(now.size());
    // The same start and end are resolved against both lengths, so negative ones follow the end of
    // each array: a start of -5 without an end compares [5, 10) of ten old elements with [7, 12)
    // of twelve new ones.
    bounds const new_b = slice_bounds(integer_or(args, "start", 0), integer_or(args, "end", new_n), new_n);

    json::object reply;
    reply[json::string("handle")] = handle;
    reply[json::string("length")] = json::value(static_cast<long long>(new_n));
    reply[json::string("delta")] =
        json::value(json::array_delta(old_result.begin() + old_b.start, old_result.begin() + old_b.end,
                                      now.begin() + new_b.start, now.begin() + new_b.end));
    // The full new result is stored, not just the compared window. Doing so after the delta is
    // built leaves the old baseline in place if an earlier step throws.
    record = array_record{method, call_args, now};
    return json::value(std::move(reply));
}

// An unknown handle is no error: it logs a warning and replies null, just as a successful close
// does.
json::value StaticArray::arrayClose(json::object const& args) {
    refuse_inside_producer("arrayClose");
    lock_type lock(mutex_);
    auto& arrays = arrays_(lock);
    if (arrays.erase(argument_member(args, "handle")))
        APPLOG(applog::log_level::debug) << "number of open arrays: " << arrays.size();
    else
        APPLOG(applog::log_level::warning)
            << "array handle not found (number of open arrays: " << arrays.size() << ")";
    return json::value();
}

} // namespace Logic
