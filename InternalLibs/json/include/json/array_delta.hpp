#pragma once

// The difference of two ranges of values as instructions that rebuild the new range from the old one,
// read left to right:
//   an integer i            copy the old range's element i;
//   an object {"b": i, "e": j}  copy the old range's elements i to j - 1;
//   an array                insert these values (none of them occurs in the old range).
// Indexes count from the first element of the old range. A value that occurs several times in the old
// range is always copied from its first occurrence. Identical ranges of n elements give
// [{"b": 0, "e": n}] ([0] for one element); an empty new range gives [].
//
//     json::array d = json::array_delta(old.begin(), old.end(), now.begin(), now.end());

#include <cstdint>
#include <map>

#include "json/value.hpp"

namespace json {

namespace detail {

// Every value of the old range -> the index of its first occurrence (ordered by the value order, so
// building and searching it costs n log n comparisons).
using index_map = std::map<value, std::int64_t>;

// The instruction that copies the old elements [b, e).
value range_object(std::int64_t b, std::int64_t e);

} // namespace detail

array array_delta(value const* old_first, value const* old_last, value const* new_first,
                  value const* new_last);

// Iterators of contiguous storage (json::array, std::vector<json::value>).
template <class It> array array_delta(It old_first, It old_last, It new_first, It new_last) {
    auto const ptr = [](It first, It last, It it) -> value const* {
        return first == last ? nullptr : &*first + (it - first);
    };
    return array_delta(ptr(old_first, old_last, old_first), ptr(old_first, old_last, old_last),
                       ptr(new_first, new_last, new_first), ptr(new_first, new_last, new_last));
}

} // namespace json
