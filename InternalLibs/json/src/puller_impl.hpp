/*
 * Gives a value out in pieces through handles that share one stream record, fed either by pushing
 * pieces into a queue or by a source handler asked on demand. A pull empties the queue first, then
 * asks the source, and the first empty answer ends the stream. A piece's size is counted when it
 * enters the queue or comes straight from the source, and is checked against the announced total.
 * Since handles share the record, a piece pulled through one is gone for the others.
 */
#pragma once

// The machinery behind json/puller.hpp: the shared stream state, the per-kind operations and the
// members of the puller template. Only the library's own sources include it; puller.cpp instantiates
// the four pullers, so that a caller of json/puller.hpp compiles none of it.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "applog/assert.hpp"
#include "pusher_impl.hpp"
#include "json/puller.hpp"

namespace json::detail {

// Size is text length, not piece count: "ab" and "cde" count 5. A lone piece is returned as it is;
// several are copied into one buffer.
struct string_puller_ops {
    static char const* placeholder() noexcept { return "<STRING>"; }
    static std::size_t size(json::string const& p) noexcept { return p.size(); }
    static json::string final_value(piece_queue<json::string>::iterator first,
                                    piece_queue<json::string>::iterator last);
    // Prints buffered pieces; more: the stream may still give pieces that are not in the buffer.
    static void describe_buffer(std::ostream& os, std::string const& indent,
                                piece_queue<json::string>::iterator first,
                                piece_queue<json::string>::iterator last, bool more);
};

// Unlike text, even a lone piece is copied when the pieces are joined.
struct binary_puller_ops {
    static char const* placeholder() noexcept { return "<BINARY>"; }
    static std::size_t size(json::binary const& p) noexcept { return p.size(); }
    static json::binary final_value(piece_queue<json::binary>::iterator first,
                                    piece_queue<json::binary>::iterator last);
};

// An element counts 1 whatever it holds, so the final size is the element count. Joining calls
// to_value on each element, which can read nested streams to their end.
struct array_puller_ops {
    static char const* placeholder() noexcept { return "<ARRAY>"; }
    static std::size_t size(value_puller const&) noexcept { return 1; }
    static json::array final_value(piece_queue<value_puller>::iterator first,
                                   piece_queue<value_puller>::iterator last);
    // Prints buffered pieces; more: the stream may still give pieces that are not in the buffer.
    static void describe_buffer(std::ostream& os, std::string const& indent,
                                piece_queue<value_puller>::iterator first,
                                piece_queue<value_puller>::iterator last, bool more);
};

// Members are counted before equal keys merge: keys a, b, a give size 3 but an object of two,
// holding the later a.
struct object_puller_ops {
    static char const* placeholder() noexcept { return "<OBJECT>"; }
    static std::size_t size(member_puller const&) noexcept { return 1; }
    static json::object final_value(piece_queue<member_puller>::iterator first,
                                    piece_queue<member_puller>::iterator last);
    // Prints buffered pieces; more: the stream may still give pieces that are not in the buffer.
    static void describe_buffer(std::ostream& os, std::string const& indent,
                                piece_queue<member_puller>::iterator first,
                                piece_queue<member_puller>::iterator last, bool more);
};

template <class T, class FINAL, class OPS> struct basic_puller<T, FINAL, OPS>::internal {
    piece_queue<T> buffer;
    std::unique_ptr<handler_base> handler;
    // The announced size, or none while unknown; the end of the stream replaces it with the
    // counted size.
    boost::optional<std::size_t> final_size;
    std::size_t size_thus_far = 0;
    // Can be true while a handler is still set: a fixed source has a settled size but pieces left
    // to give.
    bool final = false;

    void make_final() {
        APPLOG_ASSERT(!final_size || *final_size == size_thus_far);
        final = true;
        final_size = size_thus_far;
        handler.reset();
    }

    // Leaves the handler set and the stream open at the source's end; the callers run make_final
    // afterwards.
    void pull_all() {
        while (handler) {
            boost::optional<T> piece = (*handler)();
            if (!piece) return;
            // Measured before the move below, which may empty the piece.
            std::size_t const size = OPS::size(*piece);
            APPLOG_ASSERT(!final_size || *final_size >= size_thus_far + size);
            buffer.push_back(std::move(*piece));
            size_thus_far += size;
        }
    }
};

template <class T, class FINAL, class OPS>
void basic_puller<T, FINAL, OPS>::handler_base::describe(std::ostream& os, std::string const&) const {
    os << OPS::placeholder();
}

template <class T, class FINAL, class OPS>
basic_puller<T, FINAL, OPS>::basic_puller(boost::optional<std::size_t> const& final_size)
    : state(std::make_shared<internal>()) {
    state->final_size = final_size;
}

template <class T, class FINAL, class OPS>
basic_puller<T, FINAL, OPS>::basic_puller(one_piece_t, T const& piece) : state(std::make_shared<internal>()) {
    std::size_t const size = OPS::size(piece);
    state->buffer.push_back(piece);
    state->final_size = size;
    state->size_thus_far = size;
    state->final = true;
}

// An empty optional ends the stream. Pushing is refused once a handler is set.
template <class T, class FINAL, class OPS>
void basic_puller<T, FINAL, OPS>::push_back(boost::optional<T> const& piece) {
    APPLOG_ASSERT(!state->final);
    APPLOG_ASSERT(!state->handler);
    if (!piece) {
        state->make_final();
        return;
    }
    std::size_t const size = OPS::size(*piece);
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    state->buffer.push_back(*piece);
    state->size_thus_far += size;
}

template <class T, class FINAL, class OPS>
void basic_puller<T, FINAL, OPS>::set_final_size(std::size_t final_size) {
    APPLOG_ASSERT(!state->final_size || *state->final_size == final_size);
    APPLOG_ASSERT(state->size_thus_far <= final_size);
    state->final_size = final_size;
}

// Pieces already queued are still given out before those of the source. A fixed source needs its
// size announced first, because total_size then answers without pulling.
template <class T, class FINAL, class OPS>
void basic_puller<T, FINAL, OPS>::set_handler_obj(handler_base* h, bool fixed) {
    // Owned before the checks, so that h is released if one of them throws.
    std::unique_ptr<handler_base> owned(h);
    APPLOG_ASSERT(!state->final && !state->handler);
    if (fixed) {
        APPLOG_ASSERT(state->final_size);
        state->final = true;
    }
    state->handler = std::move(owned);
}

template <class T, class FINAL, class OPS> boost::optional<T> basic_puller<T, FINAL, OPS>::operator()() {
    internal& s = *state;
    if (!s.buffer.empty()) {
        // Not counted here, as its size was added when it was queued.
        boost::optional<T> piece(std::move(s.buffer.front()));
        s.buffer.pop_front();
        return piece;
    }
    if (!s.handler) {
        // Pulling from an empty queue with no source ends the stream, so a later push_back fails
        // its assertion.
        if (!s.final) s.make_final();
        return boost::none;
    }
    std::shared_ptr<internal> keep = state; // a source may drop the last other handle
    boost::optional<T> piece = (*s.handler)();
    if (!piece) {
        s.make_final();
        return boost::none;
    }
    std::size_t const size = OPS::size(*piece);
    APPLOG_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    s.size_thus_far += size;
    return piece;
}

template <class T, class FINAL, class OPS>
boost::optional<std::size_t> basic_puller<T, FINAL, OPS>::final_size() const {
    return state->final_size;
}

// An open stream is read to its end to learn its size; the pieces stay queued and can still be
// pulled.
template <class T, class FINAL, class OPS> std::size_t basic_puller<T, FINAL, OPS>::total_size() {
    if (!state->final) {
        std::shared_ptr<internal> keep = state;
        keep->pull_all();
        keep->make_final();
    }
    return *state->final_size;
}

// Joins what is still to be pulled, without removing it: after one of three pieces was taken, the
// result holds the other two.
template <class T, class FINAL, class OPS> FINAL basic_puller<T, FINAL, OPS>::final_value() {
    std::shared_ptr<internal> keep = state;
    keep->pull_all();
    // A fixed source is already final but still has its handler; this drops it and checks the
    // announced size.
    if (keep->handler || !keep->final) keep->make_final();
    return OPS::final_value(keep->buffer.begin(), keep->buffer.end());
}

template <class T, class FINAL, class OPS> bool basic_puller<T, FINAL, OPS>::is_final() const noexcept {
    return state->final;
}

} // namespace json::detail
