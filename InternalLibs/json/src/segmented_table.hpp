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
    segmented_table(segmented_table&& o) noexcept : blocks_(std::move(o.blocks_)), size_(o.size_) {
        o.size_ = 0;
    }
    segmented_table& operator=(segmented_table&& o) noexcept {
        if (this != &o) {
            resize(0);
            blocks_ = std::move(o.blocks_);
            size_ = o.size_;
            o.size_ = 0;
        }
        return *this;
    }
    segmented_table(segmented_table const&) = delete;
    segmented_table& operator=(segmented_table const&) = delete;
    ~segmented_table() { resize(0); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return blocks_[i / per_block][i % per_block]; }
    T const& operator[](std::size_t i) const noexcept { return blocks_[i / per_block][i % per_block]; }

    void push_back(T v) {
        if (size_ == blocks_.size() * per_block)
            blocks_.push_back(block(static_cast<T*>(::operator new(sizeof(T) * per_block))));
        ::new (static_cast<void*>(&(*this)[size_])) T(std::move(v));
        ++size_;
    }
    void emplace_back() { push_back(T()); }

    // Shrinking destroys the entries past n (their blocks stay for reuse); growing appends T().
    void resize(std::size_t n) {
        while (size_ > n)
            (*this)[--size_].~T();
        while (size_ < n)
            push_back(T());
    }
    void clear() { resize(0); }
    // Blocks come as they are needed.
    void reserve(std::size_t) noexcept {}

  private:
    // Small enough for the allocator's per-thread cache, so that a short message pays little for them.
    static constexpr std::size_t per_block = sizeof(T) >= 64 ? 16 : 1024 / sizeof(T);
    struct raw_delete {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };
    using block = std::unique_ptr<T[], raw_delete>;

    std::vector<block> blocks_;
    std::size_t size_ = 0;
};

} // namespace json::detail
