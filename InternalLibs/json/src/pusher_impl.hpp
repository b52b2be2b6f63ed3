/*
 * Pieces pushed into a stream collect in a shared state until a value or range handler takes them,
 * or until the closed stream is assembled into one value. Containers keep elements that arrive
 * complete in a separate compact store and turn them into pushers only on demand. Pushes and newly
 * installed handlers go through deliver(), which stops a container at a child that is still open
 * and leaves a parent handler on that child to resume it. Once the stream is closed and nothing is
 * stalled, the final handler runs, followed by the parent handlers. A stream must be closed once,
 * after its last piece, and has at most one value or range handler at a time.
 */
#pragma once

// The stream machinery behind json/pusher.hpp: the piece queues, the per-kind operations, the shared
// stream state and its delivery. Only the library's own sources include it; pusher.cpp instantiates
// the four pushers, so that a caller of json/pusher.hpp compiles none of it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "applog/assert.hpp"
#include "applog/level.hpp"
#include "json/pusher.hpp"

namespace json::detail {

// Log lines of the pusher machinery.
void pusher_log(applog::log_level level, std::string const& text);
// The text of an exception for a log line: boost's diagnostic information for a boost exception,
// otherwise what().
std::string exception_text(std::exception const& e);

// A queue of pieces with removal at the front. Unlike std::deque it allocates nothing while empty,
// which matters because every decoded string, array and object owns one.
template <class T> class piece_queue {
  public:
    using iterator = typename std::vector<T>::iterator;

    // Slots before head_ have been consumed but still exist in the vector, so emptiness, size and
    // indexing are all relative to head_.
    bool empty() const noexcept { return head_ == v_.size(); }
    std::size_t size() const noexcept { return v_.size() - head_; }
    T& front() noexcept { return v_[head_]; }
    T& operator[](std::size_t i) noexcept { return v_[head_ + i]; }
    iterator begin() noexcept { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() noexcept { return v_.end(); }

    void push_back(T const& x) {
        // The first piece reserves room for four, which spares short queues the reallocations at
        // sizes 1, 2 and 3.
        if (v_.capacity() == 0) v_.reserve(4);
        v_.push_back(x);
    }
    void push_back(T&& x) {
        if (v_.capacity() == 0) v_.reserve(4);
        v_.push_back(std::move(x));
    }

    // Removes n pieces, of which at least n must be queued; this is not checked. An emptied queue
    // keeps its capacity for later pieces. Iterators and references into the queue do not survive
    // the call.
    void pop_front(std::size_t n = 1) {
        // Consumed slots stay in the vector for a while, so each is overwritten at once to let go
        // of what the piece held, such as a child stream.
        for (std::size_t i = 0; i < n; ++i)
            v_[head_ + i] = T();
        head_ += n;
        if (head_ == v_.size()) {
            v_.clear();
            head_ = 0;
        } else if (head_ >= 32 && head_ * 2 >= v_.size()) {
            // Compaction waits until 32 slots, and at least half of the vector, are consumed, so
            // it moves no more pieces than have been removed since the last one. With 100 pieces
            // taken one by one it happens at the 50th.
            v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    // Puts the pieces in front of those already queued, in their order.
    void push_front_all(std::vector<T>&& xs) {
        // Only the live pieces are moved over; the consumed slots vanish with the old vector,
        // which is why head_ can return to 0.
        xs.insert(xs.end(), std::make_move_iterator(begin()), std::make_move_iterator(end()));
        v_ = std::move(xs);
        head_ = 0;
    }

    void clear() noexcept {
        v_.clear();
        head_ = 0;
    }

  private:
    std::vector<T> v_;
    std::size_t head_ = 0;
};

// The kept text or bytes of a stream: at most one value, held without an allocation of its own.
template <class V> class one_value_buffer {
  public:
    bool empty() const noexcept { return !v_; }
    std::size_t size() const noexcept { return v_ ? 1 : 0; }
    // Must not be called while the buffer is empty; final_const() and deliver() test for that
    // first.
    V const& front() const noexcept { return *v_; }
    // The one value doubles as an array of length one, so plain pointers serve as iterators; an
    // empty buffer gives two null pointers, an empty range.
    V const* begin() const noexcept { return v_ ? &*v_ : nullptr; }
    V const* end() const noexcept { return v_ ? &*v_ + 1 : nullptr; }
    void push_back(V v) {
        // A second value would mean that the stream was assembled twice without clearing the first
        // result.
        APPLOG_ASSERT(!v_);
        v_.emplace(std::move(v));
    }
    void clear() noexcept { v_.reset(); }

  private:
    std::optional<V> v_;
};

// The compact pieces of a text or byte stream: there are none (only containers keep complete elements
// as values).
struct no_compact {
    // These constant answers let has_pieces() be written once for every kind of stream.
    bool empty() const noexcept { return true; }
    std::size_t size() const noexcept { return 0; }
    void clear() noexcept {}
};

// The operations of a text or byte stream (V: json::string or json::binary), whose pieces are V and
// whose kept value is at most one V.
template <class V> struct bytes_pusher_ops {
    using piece_type = V;
    using final_type = V;
    using const_buffer_type = one_value_buffer<V>;
    using compact_type = no_compact;
    // Both flags are tested with if constexpr, so the compact store and the stall handling are not
    // even compiled for text and bytes, whose pieces have no open children.
    static constexpr bool has_compact = false;
    static constexpr bool can_stall = false;
    // Text and bytes count their length towards the final size, whereas arrays and objects count 1
    // per piece.
    static std::size_t size(V const& p) noexcept { return p.size(); }
    static std::size_t size_of_final(V const& v) noexcept { return v.size(); }
    static bool is_complete(V const&) noexcept { return true; }
    static V final_value(typename piece_queue<V>::iterator first, typename piece_queue<V>::iterator last,
                         json::key_ordering const&);
    static void fill_const_buffer(const_buffer_type& buf, V&& v) { buf.push_back(std::move(v)); }
    static V const& final_const(const_buffer_type const& buf);
    // Reads front() without a test; deliver() calls it only when the kept value is not empty.
    static std::vector<V> unpack(const_buffer_type const& buf) { return {buf.front()}; }
    static bool const_empty(const_buffer_type const& buf) noexcept { return buf.empty(); }
    static void const_clear(const_buffer_type& buf) noexcept { buf.clear(); }
    // The handler gets the kept value as a range of one piece, without a trip through the queue.
    template <class R> static void call_range_const(R& r, const_buffer_type const& buf) {
        r(stdx::forward_iterator<V>(buf.begin()), stdx::forward_iterator<V>(buf.end()));
    }
};

struct string_pusher_ops : bytes_pusher_ops<json::string> {
    static char const* type_name() noexcept { return "json::string"; }
};

struct binary_pusher_ops : bytes_pusher_ops<json::binary> {
    static char const* type_name() noexcept { return "json::binary"; }
};

struct array_pusher_ops {
    using piece_type = value_pusher;
    using final_type = json::array;
    using const_buffer_type = json::array;
    // Complete elements pushed as values while nothing else is buffered or delivered: a pusher of each
    // is made only when a value or range handler asks for the pieces.
    using compact_piece = json::value;
    using compact_type = std::vector<json::value>;
    static constexpr bool has_compact = true;
    static constexpr std::size_t compact_reserve = 4; // the storage becomes the assembled array's
    static constexpr bool can_stall = true;
    static char const* type_name() noexcept { return "json::array"; }
    static std::size_t size(value_pusher const&) noexcept { return 1; }
    static std::size_t size_of_final(json::array const& v) noexcept { return v.size(); }
    // A child that is itself a stream counts as complete once it is closed and not stalled; until
    // then it can hold up this array.
    static bool is_complete(value_pusher const& p) { return p.is_complete(); }
    template <class F> static void set_parent_handler(value_pusher& p, F f) {
        p.set_parent_handler(std::move(f));
    }
    static json::array final_value(piece_queue<value_pusher>::iterator first,
                                   piece_queue<value_pusher>::iterator last, json::key_ordering const&);
    static json::array final_value(compact_type&& compact, piece_queue<value_pusher>::iterator first,
                                   piece_queue<value_pusher>::iterator last, json::key_ordering const&);
    static value_pusher expand(json::value const& v) { return value_pusher(v); }
    // A recorded order makes the child a stream that replays its parts in that order; without one
    // the value is wrapped directly.
    static value_pusher expand(json::value const& v, text_order* order) {
        return order ? ordered_pusher(v, order) : value_pusher(v);
    }
    // The child must be complete, since its value is taken here.
    static json::value to_compact(value_pusher const& p) { return p.to_value(); }
    static void fill_const_buffer(const_buffer_type& buf, json::array&& v) { buf = std::move(v); }
    static json::array const& final_const(const_buffer_type const& buf) noexcept { return buf; }
    static std::vector<value_pusher> unpack(const_buffer_type const& buf) {
        return std::vector<value_pusher>(buf.begin(), buf.end());
    }
    static bool const_empty(const_buffer_type const& buf) noexcept { return buf.empty(); }
    static void const_clear(const_buffer_type& buf) noexcept { buf = json::array(); }
    template <class R> static void call_range_const(R& r, const_buffer_type const& buf) {
        r(stdx::forward_iterator<value_pusher>(buf.begin()), stdx::forward_iterator<value_pusher>(buf.end()));
    }
};

struct object_pusher_ops {
    using piece_type = member_pusher;
    using final_type = json::object;
    using const_buffer_type = json::object;
    using compact_piece = std::pair<json::string, json::value>;
    using compact_type = std::vector<compact_piece>;
    static constexpr bool has_compact = true;
    static constexpr std::size_t compact_reserve = 8;
    static constexpr bool can_stall = true;
    static char const* type_name() noexcept { return "json::object"; }
    static std::size_t size(member_pusher const&) noexcept { return 1; }
    static std::size_t size_of_final(json::object const& v) noexcept { return v.size(); }
    // Only the member's value can be open; its key is a finished string from the start.
    static bool is_complete(member_pusher const& p) { return p.second.is_complete(); }
    template <class F> static void set_parent_handler(member_pusher& p, F f) {
        p.second.set_parent_handler(std::move(f));
    }
    static json::object final_value(piece_queue<member_pusher>::iterator first,
                                    piece_queue<member_pusher>::iterator last,
                                    json::key_ordering const& pred);
    static json::object final_value(compact_type&& compact, piece_queue<member_pusher>::iterator first,
                                    piece_queue<member_pusher>::iterator last,
                                    json::key_ordering const& pred);
    static member_pusher expand(compact_piece const& c) {
        return member_pusher(c.first, value_pusher(c.second));
    }
    static member_pusher expand(compact_piece const& c, text_order* order) {
        return member_pusher(c.first, order ? ordered_pusher(c.second, order) : value_pusher(c.second));
    }
    static compact_piece to_compact(member_pusher const& p) {
        return compact_piece(p.first, p.second.to_value());
    }
    static void fill_const_buffer(const_buffer_type& buf, json::object&& v) { buf = std::move(v); }
    static json::object const& final_const(const_buffer_type const& buf) noexcept { return buf; }
    static std::vector<member_pusher> unpack(const_buffer_type const& buf);
    static bool const_empty(const_buffer_type const& buf) noexcept { return buf.empty(); }
    static void const_clear(const_buffer_type& buf) noexcept { buf = json::object(); }
    template <class R> static void call_range_const(R& r, const_buffer_type const& buf) {
        r(stdx::forward_iterator<member_pusher>(buf.begin()),
          stdx::forward_iterator<member_pusher>(buf.end()));
    }
};

// ---- the stream state and its delivery ----

template <class T, class FINAL, class OPS> struct basic_pusher<T, FINAL, OPS>::internal {
    using value_handler_ptr = std::unique_ptr<value_handler_base>;
    using range_handler_ptr = std::unique_ptr<range_handler_base>;

    // Holds the assembled value after the first request for it, or the value the pusher was built
    // from. It and the pieces are not filled at the same time: assembling empties the stores, and
    // replaying to a value handler clears this buffer.
    typename OPS::const_buffer_type const_buffer;
    // Complete elements pushed as values. They come before every piece in `buffer`, unless
    // `piece_at` says otherwise: then it holds, for each piece in `buffer`, how many compact elements
    // come before it.
    typename OPS::compact_type compact;
    // The orders within compact elements, by rising index into `compact`.
    std::vector<text_order> orders;
    piece_queue<T> buffer;
    // Stays empty until a complete element follows a piece. Pushing piece P0, complete element c0
    // and piece P1 gives 0, 1: nothing precedes P0 and one compact element precedes P1, so the
    // order reads P0, c0, P1.
    std::vector<std::size_t> piece_at;
    // Set while the container waits for a child. Together with `final` it decides completeness: a
    // closed stream that is stalled is not complete.
    bool stalled = false;
    // A value or range handler was installed: pieces are kept as pieces from then on.
    bool streaming = false;
    // Index in `buffer` of the child waited for, set only while that child is still queued. If
    // `stalled` is set without it, the child has already gone to a handler and nothing may be
    // delivered until it completes.
    boost::optional<std::size_t> stall_position;
    // At most one of this and range_handler is set. Both slots are empty while a handler runs,
    // because deliver() moves the handler out for the call.
    value_handler_ptr value_handler;
    range_handler_ptr range_handler;
    std::unique_ptr<final_handler_base> final_handler;
    json::key_ordering key_predicate;
    std::vector<std::unique_ptr<parent_handler_base>> parent_handlers; // newest last
    // The announced total until the stream is closed, then the total that actually arrived.
    boost::optional<std::size_t> final_size;
    std::size_t size_thus_far = 0;
    bool final = false;

    internal() = default;
    internal(internal const&) = delete;
    internal& operator=(internal const&) = delete;

    // Only reports. A completed stream is silent, one that was never touched gives an info line,
    // and one dropped after a push, an announced size or a stall gives a warning.
    ~internal() {
        if (final && !stalled) return;
        if (!final && !stalled && !final_size && size_thus_far == 0) {
            pusher_log(applog::log_level::info, std::string("pusher[") + OPS::type_name() + "] not used");
        } else {
            pusher_log(applog::log_level::warning,
                       std::string("pusher[") + OPS::type_name() + "] destructed before complete");
        }
    }

    // Resumes a stalled container when the child it waits for completes.
    struct parent_handler {
        // Keeps the waiting container alive for as long as the child holds this handler, even if
        // nobody else refers to the container any more.
        std::shared_ptr<internal> ptr;
        void operator()() const {
            APPLOG_ASSERT(ptr->stalled);
            // Both marks must be gone before deliver() runs: with `stalled` still set it would
            // return at once, or stop again at the old position.
            ptr->stalled = false;
            ptr->stall_position.reset();
            deliver(ptr);
        }
    };

    bool has_pieces() const noexcept { return !buffer.empty() || !compact.empty(); }

    // Puts the compact elements, as pushers of their complete values, in front of the buffered pieces.
    void expand_compact() {
        if constexpr (OPS::has_compact) {
            if (!piece_at.empty()) {
                // Interleaved: every element, in order, as a piece.
                std::vector<T> pieces;
                // Merges the two stores. With compact c0 and piece_at 0, 1 the loop emits P0, then
                // c0 and P1; compact elements pushed after the last piece follow in the second
                // loop.
                pieces.reserve(compact.size() + buffer.size());
                std::size_t c = 0;
                std::size_t o = 0;
                std::size_t const n = buffer.size();
                for (std::size_t k = 0; k < n; ++k) {
                    for (; c < piece_at[k]; ++c)
                        pieces.push_back(expand_at(c, o));
                    pieces.push_back(std::move(buffer[k]));
                }
                for (; c < compact.size(); ++c)
                    pieces.push_back(expand_at(c, o));
                // Piece i has piece_at[i] compact elements before it, so it lands at i +
                // piece_at[i]. In the example of P0, c0, P1 a stall at 1 moves to 2.
                if (stall_position) *stall_position += piece_at[*stall_position];
                // Swapping with a temporary frees the storage, where clear() would keep the
                // capacity.
                typename OPS::compact_type().swap(compact);
                std::vector<text_order>().swap(orders);
                std::vector<std::size_t>().swap(piece_at);
                // The queued pieces were moved out above; without this the emptied shells would be
                // queued again behind the merged ones.
                buffer.clear();
                buffer.push_front_all(std::move(pieces));
                return;
            }
            if (compact.empty()) return;
            std::vector<T> pieces;
            pieces.reserve(compact.size());
            std::size_t o = 0;
            for (std::size_t c = 0; c < compact.size(); ++c)
                pieces.push_back(expand_at(c, o));
            typename OPS::compact_type().swap(compact);
            std::vector<text_order>().swap(orders);
            std::size_t const n = pieces.size();
            buffer.push_front_all(std::move(pieces));
            // Here all n compact elements went in front, so the awaited child moved back by n.
            if (stall_position) *stall_position += n;
        }
    }

    // The pusher of compact element c; o walks `orders` along.
    T expand_at(std::size_t c, std::size_t& o) {
        // Must be called with rising c, because o only steps forward through orders sorted by
        // index. An order that matches is used up by the expansion.
        if constexpr (OPS::has_compact) {
            if (o < orders.size() && orders[o].index == c) return OPS::expand(compact[c], &orders[o++]);
            return OPS::expand(compact[c]);
        } else {
            return T();
        }
    }

    // Gives the values of the pieces their places among the compact elements. Kept out of assemble(),
    // which runs once per nesting level of a value and so must keep a small frame.
    [[gnu::noinline]] void merge_interleaved() {
        // Turns the pieces into values in their proper places, so that afterwards everything is in
        // `compact` and the queue and piece_at are empty. The pieces must all be complete.
        if constexpr (OPS::has_compact) {
            typename OPS::compact_type all;
            all.reserve(compact.size() + buffer.size());
            std::size_t c = 0;
            std::size_t const n = buffer.size();
            for (std::size_t k = 0; k < n; ++k) {
                for (; c < piece_at[k]; ++c)
                    all.push_back(std::move(compact[c]));
                all.push_back(OPS::to_compact(buffer[k]));
            }
            for (; c < compact.size(); ++c)
                all.push_back(std::move(compact[c]));
            typename OPS::compact_type().swap(compact);
            std::vector<std::size_t>().swap(piece_at);
            buffer.clear();
            // The indexes in `orders` no longer fit the merged store; assemble() drops them right
            // after.
            compact = std::move(all);
        }
    }

    // The value of all pieces kept so far, which leave the stream.
    FINAL assemble(json::key_ordering const& pred) {
        // Requires a complete stream, as each child is asked for its value. All stores are empty
        // afterwards, so the caller has to keep the result; do_final() and final_value_with() put
        // it into const_buffer.
        FINAL v;
        if constexpr (OPS::has_compact) {
            if (!piece_at.empty()) merge_interleaved();
            v = OPS::final_value(std::move(compact), buffer.begin(), buffer.end(), pred);
            // Final_value() may leave the vector's storage behind, so it is released here,
            // whatever the overload did with its argument.
            typename OPS::compact_type().swap(compact);
            std::vector<text_order>().swap(orders); // the assembled value no longer needs them
        } else {
            v = OPS::final_value(buffer.begin(), buffer.end(), pred);
        }
        buffer.clear();
        return v;
    }

    template <class H> static void put_back(std::unique_ptr<H>& slot, std::unique_ptr<H>& h) {
        slot = std::move(h); // a handler installed meanwhile is destroyed
    }

    static void log_exception(char const* what, std::exception const& e) {
        pusher_log(applog::log_level::error,
                   std::string("pusher[") + OPS::type_name() + "] " + what + exception_text(e));
    }

    // Runs the final handler at most once, since it is moved out of its slot first, and then the
    // parent handlers. Pieces already taken by a value or range handler are gone, so the final
    // handler sees only what was still kept, possibly an empty value.
    void do_final() {
        APPLOG_ASSERT(final && !stalled);
        if (final_handler) {
            std::unique_ptr<final_handler_base> h = std::move(final_handler);
            try {
                // A stream built from a value, or read earlier through final_value(), has no
                // pieces left and hands out its kept value directly.
                if (has_pieces()) {
                    APPLOG_ASSERT(OPS::const_empty(const_buffer));
                    OPS::fill_const_buffer(const_buffer, assemble(key_predicate));
                }
                (*h)(OPS::final_const(const_buffer));
            } catch (std::exception const& e) {
                log_exception("exception during final: ", e);
                // The handler and everything it captured is released before the parents run. The
                // parents must run even after a failure, or a container waiting for this stream
                // would stay stalled.
                h.reset();
                do_parent();
                throw;
            }
        }
        do_parent();
    }

    // Each handler is removed before it is called, so it runs once. A failing one does not stop
    // the others; the last exception caught is rethrown when all have run.
    void do_parent() {
        APPLOG_ASSERT(final && !stalled);
        std::exception_ptr error;
        while (!parent_handlers.empty()) {
            std::unique_ptr<parent_handler_base> h = std::move(parent_handlers.back());
            parent_handlers.pop_back();
            try {
                (*h)();
            } catch (std::exception const& e) {
                log_exception("exception from parent: ", e);
                error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
    }

    // The single place from which handlers are driven. It may be called at any time: it delivers
    // what is possible in the present state and otherwise returns without effect.
    static void deliver(std::shared_ptr<internal> const& sp) {
        internal& s = *sp;
        // The awaited child was already given to a handler, so the pieces behind it must wait
        // until the child's parent handler calls back.
        if (s.stalled && !s.stall_position) return;
        if (s.value_handler) {
            // Handlers work on pieces alone, so the compact elements have to become pushers before
            // anything is delivered.
            s.expand_compact();
            if (!OPS::const_empty(s.const_buffer)) {
                // A value that was already assembled is taken apart again, so a handler installed
                // late still receives content.
                s.buffer.push_front_all(OPS::unpack(s.const_buffer));
                OPS::const_clear(s.const_buffer);
            }
            // With the slot empty, a push made from inside the handler only queues its piece,
            // which the loop below then picks up, instead of entering the handler again.
            value_handler_ptr h = std::move(s.value_handler);
            if (s.stall_position) {
                // The stream was closed and stalled before this handler came. The awaited child
                // itself is delivered too, hence the + 1: a position of 2 delivers three pieces.
                std::size_t const n = *s.stall_position + 1;
                for (std::size_t i = 0; i < n; ++i) {
                    T piece = s.buffer.front();
                    (*h)(piece);
                    s.buffer.pop_front();
                }
                // The child already carries a parent handler from the earlier stall, so none is
                // added. `stalled` stays set and the position is cleared: from now on the stream
                // waits for a child that has left the queue.
                s.stall_position.reset();
                put_back(s.value_handler, h);
                return;
            }
            while (!s.buffer.empty()) {
                // A copy, because a push from inside the handler may reallocate the queue. The
                // original stays at the front until the call has returned, so an exception leaves
                // it queued.
                T piece = s.buffer.front();
                (*h)(piece);
                if constexpr (OPS::can_stall) {
                    // Tested after the call, as the handler may have completed the child itself.
                    // Only a child that is still open gets a parent handler, which
                    // set_parent_handler_obj() also asserts.
                    if (!OPS::is_complete(piece)) {
                        OPS::set_parent_handler(piece, parent_handler{sp});
                        s.buffer.pop_front();
                        s.stall_position.reset();
                        s.stalled = true;
                        put_back(s.value_handler, h);
                        return;
                    }
                }
                s.buffer.pop_front();
            }
            // The stream is still open: the handler goes back to its slot to wait for the next
            // piece.
            if (!s.final) {
                put_back(s.value_handler, h);
                return;
            }
            // The call without a piece tells the handler that the stream has ended. If it throws,
            // the final and parent handlers still run before the exception goes on.
            try {
                (*h)();
            } catch (std::exception const& e) {
                log_exception("exception during push: ", e);
                h.reset();
                s.do_final();
                throw;
            }
            s.do_final();
            return;
        }
        if (s.range_handler) {
            s.expand_compact();
            range_handler_ptr r = std::move(s.range_handler);
            if (!OPS::const_empty(s.const_buffer)) {
                // The kept value goes to the handler as one range and is dropped afterwards;
                // unlike the value handler's path, it does not pass through the queue.
                OPS::call_range_const(*r, s.const_buffer);
                OPS::const_clear(s.const_buffer);
            }
            if (s.stall_position) {
                // Delivers everything up to and including the child that the closed stream was
                // waiting for, and then keeps waiting for that child.
                std::size_t const n = *s.stall_position + 1;
                auto first = s.buffer.begin();
                (*r)(iterator(first), iterator(first + static_cast<std::ptrdiff_t>(n)));
                s.stall_position.reset();
                s.buffer.pop_front(n);
                put_back(s.range_handler, r);
                return;
            }
            while (!s.buffer.empty()) {
                std::size_t n = s.buffer.size();
                bool stops = false;
                if constexpr (OPS::can_stall) {
                    // A range ends with the first open child. Of five pieces with the third one
                    // open, the handler gets three; the other two follow when that child is
                    // complete.
                    for (std::size_t i = 0; i < n; ++i) {
                        if (!OPS::is_complete(s.buffer[i])) {
                            n = i + 1;
                            stops = true;
                            break;
                        }
                    }
                }
                // The iterators point into the queue's own storage, so they are good only for the
                // length of this call.
                auto first = s.buffer.begin();
                (*r)(iterator(first), iterator(first + static_cast<std::ptrdiff_t>(n)));
                if constexpr (OPS::can_stall) {
                    // The child may have been completed during the call, in which case the loop
                    // goes straight on with the pieces behind it. It is still queued here, so it
                    // can be reached at n - 1.
                    if (stops && !OPS::is_complete(s.buffer[n - 1])) {
                        OPS::set_parent_handler(s.buffer[n - 1], parent_handler{sp});
                        s.buffer.pop_front(n);
                        s.stall_position.reset();
                        s.stalled = true;
                        put_back(s.range_handler, r);
                        return;
                    }
                }
                s.buffer.pop_front(n);
            }
            if (!s.final) {
                put_back(s.range_handler, r);
                return;
            }
            try {
                // An empty range is the end signal for range handlers, matching operator()(first,
                // last), where an empty range closes the stream.
                auto end = s.buffer.end();
                (*r)(iterator(end), iterator(end));
            } catch (std::exception const& e) {
                log_exception("exception during push: ", e);
                r.reset();
                s.do_final();
                throw;
            }
            s.do_final();
            return;
        }
        // Without a streaming handler there is nothing to do until the stream is closed. Then its
        // children are awaited one after another: with the second and fourth of four open, it
        // stalls at 1, later at 3, and only then goes on to do_final().
        if (s.final && !s.stalled) {
            if constexpr (OPS::can_stall) {
                // Compact elements are complete by nature, so only the queue is searched. Each
                // resumption starts from the front again.
                for (std::size_t i = 0, n = s.buffer.size(); i < n; ++i) {
                    if (!OPS::is_complete(s.buffer[i])) {
                        OPS::set_parent_handler(s.buffer[i], parent_handler{sp});
                        // The child stays queued, since it is still needed for assembly; its
                        // position lets a handler installed during the wait receive the pieces up
                        // to it.
                        s.stall_position = i;
                        s.stalled = true;
                        return;
                    }
                }
            }
            s.do_final();
        }
    }
};

template <class T, class FINAL, class OPS>
basic_pusher<T, FINAL, OPS>::basic_pusher(boost::optional<std::size_t> const& final_size)
    : state(std::make_shared<internal>()) {
    state->final_size = final_size;
}

template <class T, class FINAL, class OPS>
basic_pusher<T, FINAL, OPS>::basic_pusher(FINAL const& v) : state(std::make_shared<internal>()) {
    // The stream is born closed, with its size known and its value in place. No handler can exist
    // yet, so nothing is delivered.
    state->final_size = OPS::size_of_final(v);
    OPS::fill_const_buffer(state->const_buffer, FINAL(v));
    state->final = true;
}

template <class T, class FINAL, class OPS> void basic_pusher<T, FINAL, OPS>::operator()(T const& piece) {
    APPLOG_ASSERT(!state->final);
    std::size_t const size = OPS::size(piece);
    // An announced size is an upper limit at every push; falling short of it is noticed only when
    // the stream is closed.
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    internal& s = *state;
    s.size_thus_far += size;
    s.buffer.push_back(piece);
    if constexpr (OPS::has_compact) {
        // Once the stores interleave, each new piece must record its place, or piece_at would no
        // longer match the queue entry for entry.
        if (!s.piece_at.empty()) s.piece_at.push_back(s.compact.size());
    }
    if (!s.value_handler && !s.range_handler) return;
    // A second owner of the state, so that it survives a handler that destroys this pusher during
    // delivery.
    std::shared_ptr<internal> sp = state;
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS> void basic_pusher<T, FINAL, OPS>::operator()(T&& piece) {
    APPLOG_ASSERT(!state->final);
    // Measured before the piece is moved from.
    std::size_t const size = OPS::size(piece);
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    internal& s = *state;
    s.size_thus_far += size;
    s.buffer.push_back(std::move(piece));
    if constexpr (OPS::has_compact) {
        if (!s.piece_at.empty()) s.piece_at.push_back(s.compact.size());
    }
    // Without a value or range handler an open stream only keeps its pieces: nothing to deliver.
    if (!s.value_handler && !s.range_handler) return;
    std::shared_ptr<internal> sp = state;
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
template <class C>
void basic_pusher<T, FINAL, OPS>::push_complete(C&& c, text_order* order) {
    internal& s = *state;
    // Once a handler has been installed, elements must arrive as pieces, so the value is expanded
    // and takes the normal path. A closed stream goes the same way and meets the assertion there.
    if (s.final || s.streaming || s.value_handler || s.range_handler) {
        (*this)(OPS::expand(c, order));
        return;
    }
    if (order) {
        // The order is tied to the slot the element is about to take. As indexes are handed out in
        // push order, `orders` stays sorted, which expand_at() relies on.
        order->index = s.compact.size();
        s.orders.push_back(std::move(*order));
    }
    std::size_t const size = 1;
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    if (!s.buffer.empty() && s.piece_at.empty()) {
        // The first complete element after pieces: from now on the two stores interleave.
        s.piece_at.assign(s.buffer.size(), s.compact.size());
    }
    if (s.compact.capacity() == 0) s.compact.reserve(OPS::compact_reserve);
    s.compact.push_back(std::forward<C>(c));
    s.size_thus_far += size;
}

template <class T, class FINAL, class OPS>
template <class R>
void basic_pusher<T, FINAL, OPS>::push_complete_run(R&& run, std::vector<text_order>&& orders) {
    // The run becomes the compact store itself rather than being appended, so it must have exactly
    // that type.
    static_assert(std::is_same_v<std::remove_cvref_t<R>, typename OPS::compact_type>);
    internal& s = *state;
    // Allowed only on an open stream that holds nothing and has no handler, since anything already
    // in `compact` would be overwritten. The indexes in `orders` must rise and refer to positions
    // in the run.
    APPLOG_ASSERT(!s.final && !s.has_pieces() && !s.value_handler && !s.range_handler);
    std::size_t const size = run.size();
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    s.compact = std::forward<R>(run);
    s.orders = std::move(orders);
    s.size_thus_far += size;
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::operator()(boost::optional<T> const& piece) {
    if (piece)
        (*this)(*piece);
    else
        (*this)();
}

template <class T, class FINAL, class OPS> void basic_pusher<T, FINAL, OPS>::operator()() {
    // Closes the stream, which can happen only once.
    APPLOG_ASSERT(!state->final);
    std::shared_ptr<internal> sp = state;
    // A stream shorter than announced is logged and still closed; final_size() then reports what
    // really arrived. A longer one cannot get here, because each push asserts the limit.
    if (sp->final_size && *sp->final_size != sp->size_thus_far) {
        pusher_log(applog::log_level::error, std::string("pusher[") + OPS::type_name() + "] short stream (" +
                                                 std::to_string(sp->size_thus_far) + " < " +
                                                 std::to_string(*sp->final_size) + ")");
    }
    sp->final = true;
    sp->final_size = sp->size_thus_far;
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::operator()(iterator first, iterator last) {
    // An empty range means the end of the stream, not a push of nothing; callers with a batch that
    // may be empty must skip the call.
    if (first == last) {
        (*this)();
        return;
    }
    APPLOG_ASSERT(!state->final);
    std::size_t size = 0;
    // The range is walked twice, once for its size and once to queue it, so the iterators must
    // allow a second pass.
    for (iterator i = first; !(i == last); ++i)
        size += OPS::size(*i);
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    std::shared_ptr<internal> sp = state;
    sp->size_thus_far += size;
    for (; !(first == last); ++first) {
        sp->buffer.push_back(*first);
        if constexpr (OPS::has_compact) {
            if (!sp->piece_at.empty()) sp->piece_at.push_back(sp->compact.size());
        }
    }
    // Delivery happens once after the whole batch is queued, so a range handler can receive it in
    // a single call.
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::set_final_size(std::size_t final_size) {
    // Repeating the same size is allowed, changing it is not, and it may not lie below what has
    // already arrived.
    APPLOG_ASSERT(!state->final_size || *state->final_size == final_size);
    APPLOG_ASSERT(state->size_thus_far <= final_size);
    state->final_size = final_size;
}

template <class T, class FINAL, class OPS>
boost::optional<std::size_t> basic_pusher<T, FINAL, OPS>::final_size() const {
    return state->final_size;
}

template <class T, class FINAL, class OPS> bool basic_pusher<T, FINAL, OPS>::is_complete() const {
    return state->final && !state->stalled;
}

template <class T, class FINAL, class OPS> FINAL const& basic_pusher<T, FINAL, OPS>::final_value() const {
    // Uses the ordering given with the final handler, or a default one if no final handler was
    // set.
    return final_value_with(state->key_predicate);
}

template <class T, class FINAL, class OPS>
FINAL const& basic_pusher<T, FINAL, OPS>::final_value_with(json::key_ordering const& pred) const {
    APPLOG_ASSERT(state->final && !state->stalled);
    // Assembles on the first call and keeps the result, so a later call with another ordering
    // still returns the value in the first one. The reference points into the shared state and is
    // good until that value is replayed to a handler or consumed.
    if (state->has_pieces()) {
        APPLOG_ASSERT(OPS::const_empty(state->const_buffer));
        OPS::fill_const_buffer(state->const_buffer, state->assemble(pred));
    }
    return OPS::final_const(state->const_buffer);
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::set_value_handler_obj(value_handler_base* p) {
    // Takes ownership before anything else, so the handler is freed even if a later step throws.
    std::unique_ptr<value_handler_base> h(p);
    APPLOG_ASSERT(!state->value_handler && !state->range_handler);
    std::shared_ptr<internal> sp = state;
    sp->value_handler = std::move(h);
    // Stays set when the handler is gone, so that push_complete() goes on producing pieces.
    sp->streaming = true;
    // Pieces that arrived before the handler are delivered now, within this call.
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::set_range_handler_obj(range_handler_base* p) {
    std::unique_ptr<range_handler_base> h(p);
    // Value and range handlers exclude each other, as both take the pieces out of the same queue.
    APPLOG_ASSERT(!state->value_handler && !state->range_handler);
    std::shared_ptr<internal> sp = state;
    sp->range_handler = std::move(h);
    sp->streaming = true;
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::set_parent_handler_obj(parent_handler_base* p) {
    std::unique_ptr<parent_handler_base> h(p);
    // A complete stream has already run its parent handlers, so one added now would not be called.
    APPLOG_ASSERT(!state->final || state->stalled);
    state->parent_handlers.push_back(std::move(h));
}

template <class T, class FINAL, class OPS>
void basic_pusher<T, FINAL, OPS>::set_final_handler_obj(final_handler_base* p,
                                                        json::key_ordering const& pred) {
    std::unique_ptr<final_handler_base> h(p);
    APPLOG_ASSERT(!state->final_handler);
    std::shared_ptr<internal> sp = state;
    sp->final_handler = std::move(h);
    // The ordering must be stored before deliver(), which may assemble the value and call the
    // handler at once if the stream is already complete.
    sp->key_predicate = pred;
    internal::deliver(sp);
}

template <class T, class FINAL, class OPS>
FINAL const* basic_pusher<T, FINAL, OPS>::whole_value() const noexcept {
    internal const& s = *state;
    // Gives the value only if it lies ready and no handler has a claim on it. Null does not mean
    // incomplete: a value whose pieces are not yet assembled gives null, and so does an empty one.
    if (!s.final || s.stalled || s.has_pieces() || OPS::const_empty(s.const_buffer) || s.value_handler ||
        s.range_handler || s.final_handler)
        return nullptr;
    return &OPS::final_const(s.const_buffer);
}

template <class T, class FINAL, class OPS> void basic_pusher<T, FINAL, OPS>::consume_whole_value() noexcept {
    // Meant to follow whole_value(), whose pointer must not be used for the old content
    // afterwards. The stream remains closed and from then on reads as empty.
    OPS::const_clear(state->const_buffer);
}

template <class T, class FINAL, class OPS>
boost::optional<std::size_t> basic_pusher<T, FINAL, OPS>::size_watch::final_size() const {
    // The watch does not keep the stream alive; once the stream is gone, the answer is none, just
    // as for a size that was not announced.
    auto s = m_state.lock();
    return s ? s->final_size : boost::none;
}

} // namespace json::detail
