/*
 * Describes a new array in terms of an old one: the output holds a bare integer for one copied old
 * element, a b/e object for a longer run of consecutive old indexes, and a nested array for
 * elements the old array lacks. One pass over the new elements builds it, and the copy run and the
 * pending list are not both non-empty at once.
 */
#include "json/array_delta.hpp"

#include <vector>

namespace json {

namespace detail {

value range_object(std::int64_t b, std::int64_t e) {
    object o;
    o[string("b")] = value(static_cast<long long>(b));
    o[string("e")] = value(static_cast<long long>(e));
    return value(std::move(o));
}

} // namespace detail

array array_delta(value const* old_first, value const* old_last, value const* new_first,
                  value const* new_last) {
    detail::index_map index;
    std::int64_t i = 0;
    for (value const* p = old_first; p != old_last; ++p, ++i)
        index.emplace(*p, i); // a later duplicate keeps the first index

    std::vector<value> out;
    std::vector<value> pending;
    // The run [b, e) of old indexes that copies consecutive old elements.
    std::int64_t b = 0;
    std::int64_t e = 0;
    auto const flush_run = [&] {
        if (e - b == 1)
            out.emplace_back(static_cast<long long>(b));
        else if (e - b > 1)
            out.push_back(detail::range_object(b, e));
        b = e = 0;
    };
    auto const flush_pending = [&] {
        out.emplace_back(array(pending.begin(), pending.end()));
        pending.clear();
    };

    for (value const* p = new_first; p != new_last; ++p) {
        auto const found = index.find(*p);
        if (found == index.end()) {
            flush_run();
            pending.push_back(*p);
            continue;
        }
        std::int64_t const k = found->second;
        if (!pending.empty()) flush_pending();
        // Old a b c d and new b c x a: b and c form the run [1, 3), x emits it and goes pending, a
        // emits [x] and leaves the index 0.
        if (k != e) {
            flush_run();
            b = k;
        }
        e = k + 1;
    }
    if (pending.empty())
        flush_run();
    else
        flush_pending();
    return array(out.begin(), out.end());
}

} // namespace json
