#pragma once

// Array_List<T>: a growable list whose buffer (count, capacity, slots on the C heap) is shared by every
// copy: appending through one copy is seen through all of them.
//
// Growth on append: when count + 1 >= capacity, the capacity becomes
// max(count + 1, min(capacity + 8192, 2 * capacity)), so from empty it runs 1, 2, 4, 8, ... and after 8192
// every growth adds 8192 slots. A failed allocation raises std::bad_alloc and leaves the list unchanged.
//
// Trivially copyable elements move with realloc and byte moves. Other elements (which may point into
// themselves, as std::string's short buffer does) move into new storage by move construction, and removal
// shifts them by move assignment.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/types/array.hpp"

template <class T> class Array_List {
  public:
    struct buf_t {
        int count = 0;
        int capacity = 0;
        T* data = nullptr;

        buf_t() = default;
        buf_t(buf_t const&) = delete;
        buf_t& operator=(buf_t const&) = delete;
        ~buf_t() {
            if constexpr (!std::is_trivially_destructible_v<T>)
                for (int i = 0; i < count; ++i)
                    data[i].~T();
            count = 0;
            std::free(data);
        }

        // Slots for at least n elements; the elements keep their values.
        void reserve_exactly(int n) {
            std::size_t const bytes = std::size_t(n) * sizeof(T);
            if constexpr (std::is_trivially_copyable_v<T>) {
                void* p = std::realloc(data, bytes);
                if (!p) throw std::bad_alloc();
                data = static_cast<T*>(p);
            } else {
                T* p = static_cast<T*>(std::malloc(bytes));
                if (!p) throw std::bad_alloc();
                for (int i = 0; i < count; ++i) {
                    new (p + i) T(std::move(data[i]));
                    data[i].~T();
                }
                std::free(data);
                data = p;
            }
            capacity = n;
        }
    };

    // An empty list with slots for capacity elements (none for 0 or less).
    explicit Array_List(int capacity = 0) : buf_(std::make_shared<buf_t>()) {
        if (capacity > 0) buf_->reserve_exactly(capacity);
    }

    int count() const { return buf_->count; }
    int capacity() const { return buf_->capacity; }
    T* data() const { return buf_->data; }
    std::shared_ptr<buf_t> const& buffer() const { return buf_; }

    T& operator[](int i) const { return buf_->data[i]; }
    T* begin() const { return buf_->data; }
    T* end() const { return buf_->data + buf_->count; }

    void append(T const& value) {
        buf_t& b = *buf_;
        if (b.count + 1 >= b.capacity) b.reserve_exactly(grown_capacity(b.count, b.capacity));
        new (b.data + b.count) T(value);
        ++b.count;
    }

    // Drops the element at position p (0 <= p < count); later elements move down by one. A caller that
    // needs the element copies it out first.
    void remove(int p) {
        buf_t& b = *buf_;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(b.data + p), b.data + p + 1,
                         std::size_t(b.count - p - 1) * sizeof(T));
        } else {
            for (int i = p; i + 1 < b.count; ++i)
                b.data[i] = std::move(b.data[i + 1]);
            b.data[b.count - 1].~T();
        }
        --b.count;
    }

    // The list's elements as an Array sharing this buffer; valid until the list next grows.
    Array<T> to_array() const { return Array<T>(buf_->count, buf_->data, buf_); }

    // A list with a buffer of its own, whose capacity is this list's count, holding copies of the elements.
    Array_List deep_copy() const {
        Array_List copy(count());
        for (int i = 0; i < count(); ++i) {
            new (copy.buf_->data + i) T(buf_->data[i]);
            ++copy.buf_->count;
        }
        return copy;
    }

    static int grown_capacity(int count, int capacity) {
        std::int64_t const wanted = std::int64_t(count) + 1;
        std::int64_t next = std::min<std::int64_t>(std::int64_t(capacity) + 8192, 2 * std::int64_t(capacity));
        next = std::max(next, wanted);
        if (next > std::numeric_limits<int>::max()) throw std::bad_alloc();
        return static_cast<int>(next);
    }

  private:
    std::shared_ptr<buf_t> buf_;
};

// A list of lists as an array of arrays: each element is the to_array view of one inner list.
template <class U> Array<Array<U>> to_array_of_arrays(Array_List<Array_List<U>> const& lists) {
    Array<Array<U>> result(lists.count());
    for (int i = 0; i < lists.count(); ++i)
        result[i] = lists[i].to_array();
    return result;
}
