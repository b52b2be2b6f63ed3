#pragma once

// The decoders' reference tables: a sequence that grows in blocks of its own and never moves, copies
// or frees what it holds while it grows.
//
// A vector that doubles frees its old storage at every step, and once that storage is large, freeing
// it makes malloc merge every small free chunk (a freshly destroyed value leaves millions) and hand the
// top of the heap back to the system, which the next allocations then fault in again: a table of a
// large document grown that way made its whole decode several times slower than its first one.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace json::detail {

template <class T> class segmented_table {
  public:
    segmented_table() noexcept = default;
    segmented_table(segmented_table&& o) { take(o); }
    segmented_table& operator=(segmented_table&& o) {
        if (this != &o) {
            resize(0);
            take(o);
        }
        return *this;
    }
    segmented_table(segmented_table const&) = delete;
    segmented_table& operator=(segmented_table const&) = delete;
    ~segmented_table() { resize(0); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return *slot(i); }
    T const& operator[](std::size_t i) const noexcept { return *const_cast<segmented_table*>(this)->slot(i); }

    void push_back(T v) {
        if (size_ >= inline_count && size_ - inline_count == blocks_.size() * per_block)
            blocks_.push_back(block(static_cast<T*>(::operator new(sizeof(T) * per_block))));
        ::new (static_cast<void*>(slot(size_))) T(std::move(v));
        ++size_;
    }
    void emplace_back() { push_back(T()); }

    // Shrinking destroys the entries past n (their blocks stay for reuse); growing appends T().
    void resize(std::size_t n) {
        while (size_ > n)
            slot(--size_)->~T();
        while (size_ < n)
            push_back(T());
    }
    void clear() { resize(0); }
    // Blocks come as they are needed.
    void reserve(std::size_t) noexcept {}

  private:
    // The first entries live in the table itself, so that a short message allocates nothing for them.
    // The blocks after stay below 1 KiB: the allocator's per-thread cache takes them, and a request of
    // 1 KiB or more would make malloc merge all its small free chunks first.
    static constexpr std::size_t inline_count = 16;
    static constexpr std::size_t per_block = sizeof(T) >= 60 ? 16 : 960 / sizeof(T);
    struct raw_delete {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };
    using block = std::unique_ptr<T[], raw_delete>;

    T* slot(std::size_t i) noexcept {
        if (i < inline_count) return std::launder(reinterpret_cast<T*>(inline_)) + i;
        i -= inline_count;
        return blocks_[i / per_block].get() + i % per_block;
    }

    void take(segmented_table& o) {
        for (std::size_t i = 0; i < o.size_; ++i)
            push_back(std::move(*o.slot(i)));
        o.resize(0);
    }

    alignas(T) unsigned char inline_[inline_count * sizeof(T)];
    std::vector<block> blocks_;
    std::size_t size_ = 0;
};

} // namespace json::detail
