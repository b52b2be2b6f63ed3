#pragma once

// Ranged_Array<T>: an array indexed over a closed range [start, end] of signed 32-bit indexes. It begins
// with its Array part, so it can be handed wherever an Array of the same element type is expected;
// element 0 of that array is the element at index start. An empty ranged array has count 0, the range
// [0, -1] and no elements. Copies share the element block.

#include <cstdint>
#include <limits>
#include <new>

#include "core/types/array.hpp"

template <class T> class Ranged_Array : public Array<T> {
  public:
    Ranged_Array() : Array<T>(0, nullptr, nullptr), origin_(nullptr), start_(0), end_(-1) {}

    // New storage for end - start + 1 elements; the empty ranged array when end < start.
    Ranged_Array(int start, int end) : Ranged_Array() {
        if (end < start) return;
        std::int64_t const n = std::int64_t(end) - start + 1;
        if (n > std::numeric_limits<int>::max()) throw std::bad_alloc();
        Array<T>::operator=(Array<T>(static_cast<int>(n)));
        set_range(start, end);
    }

    // A view over count elements at data, indexed from start; it owns nothing.
    static Ranged_Array view(T* data, int start, int end) {
        Ranged_Array r;
        if (end < start) return r;
        std::int64_t const n = std::int64_t(end) - start + 1;
        if (n > std::numeric_limits<int>::max()) throw std::bad_alloc();
        r.Array<T>::operator=(Array<T>::view(data, static_cast<int>(n)));
        r.set_range(start, end);
        return r;
    }

    int start() const { return start_; }
    int end() const { return end_; }
    // The address from which element i is origin()[i]; no range test.
    T* origin() const { return origin_; }
    T& operator[](int i) const { return origin_[i]; }

  private:
    void set_range(int start, int end) {
        start_ = start;
        end_ = end;
        // The origin may lie outside the block; it is only ever indexed back into it.
        origin_ = reinterpret_cast<T*>(
            reinterpret_cast<std::uintptr_t>(this->data()) -
            static_cast<std::uintptr_t>(std::intptr_t(start) * std::intptr_t(sizeof(T))));
    }

    T* origin_;
    int start_;
    int end_;
};
