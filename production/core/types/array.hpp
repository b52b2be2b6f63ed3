#pragma once

// Array<T>: a fixed-size array whose element block is shared by every copy. Copying never copies elements:
// a copy takes another reference (an atomic count) on the block, and the block goes with its last holder.
//
// - A default array has size 0 and a zero-length block of its own, so data() is never null.
// - Array(n) makes n elements with T's default construction (int, float and byte elements stay
//   uninitialised); the block's deleter destroys class elements from the last to the first.
// - A view addresses memory the array does not own (a mapped file, another container): its storage
//   handle is empty and copies of it stay views.
// - resize below 1 leaves size 0 and no data.
// Only the reference count is thread-safe: one thread at a time changes the elements.

#include <algorithm>
#include <cstddef>
#include <memory>

template <class T> class Array {
  public:
    using value_type = T;

    Array() : size_(0), data_(new T[0]), storage_(data_, std::default_delete<T[]>()) {}

    // n elements in new shared storage; n below 0 counts as 0.
    explicit Array(int n) : size_(std::max(n, 0)), data_(new T[std::max(n, 0)]) {
        storage_ = std::shared_ptr<void>(data_, std::default_delete<T[]>());
    }

    // Size and data over a block held by storage; an empty storage handle makes a view.
    Array(int size, T* data, std::shared_ptr<void> storage)
        : size_(size), data_(data), storage_(std::move(storage)) {}

    // A view over memory kept alive elsewhere.
    static Array view(T* data, int size) { return Array(size, data, nullptr); }

    int size() const { return size_; }
    T* data() const { return data_; }
    std::shared_ptr<void> const& storage() const { return storage_; }
    bool is_view() const { return storage_ == nullptr; }

    // No range test: callers keep indexes in 0 to size - 1.
    T& operator[](int i) const { return data_[i]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }

    void fill(T const& value) const { std::fill(data_, data_ + size_, value); }

    // A new block of n elements holding the first min(n, size) elements; copies taken before keep the old
    // block. n below 1 releases the storage and leaves no data.
    void resize(int n) {
        if (n < 1) {
            storage_.reset();
            data_ = nullptr;
            size_ = 0;
            return;
        }
        Array fresh(n);
        std::copy(data_, data_ + std::min(n, size_), fresh.data_);
        *this = std::move(fresh);
    }

  private:
    int size_;
    T* data_;
    std::shared_ptr<void> storage_;
};
