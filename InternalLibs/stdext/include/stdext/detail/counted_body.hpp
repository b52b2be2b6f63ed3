#pragma once

// A reference-counted body allocated in one block together with a trailing region of raw bytes that the
// body uses as it likes (e.g. the first nodes of its container). Copies of the handle share the body;
// the last one destroys it and frees the block. The count is atomic, so handles may be copied and
// dropped from several threads, as with std::shared_ptr.

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace stdx::detail {

// The region is aligned for RegionAlign (for any fundamental type unless told otherwise).
template <class T, std::size_t RegionAlign = alignof(std::max_align_t)> class counted_body {
    struct block {
        template <class... Args>
        explicit block(void* region, std::size_t bytes, Args&&... args)
            : body(region, bytes, std::forward<Args>(args)...) {}
        std::atomic<std::size_t> refs{1};
        T body;
    };
    static_assert(RegionAlign && (RegionAlign & (RegionAlign - 1)) == 0 &&
                  RegionAlign <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // The region starts here.
    static constexpr std::size_t region_offset = (sizeof(block) + RegionAlign - 1) / RegionAlign * RegionAlign;

  public:
    // Whether the region starts right where the body ends (the count before the body is all the block
    // adds), so that a body can find its region from its own address.
    static constexpr bool region_follows_body = alignof(T) <= sizeof(std::atomic<std::size_t>) &&
                                                sizeof(block) == sizeof(std::atomic<std::size_t>) + sizeof(T) &&
                                                region_offset == sizeof(block);

    counted_body() noexcept = default;
    counted_body(counted_body const& o) noexcept : b_(o.b_) {
        if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    counted_body(counted_body&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    counted_body& operator=(counted_body const& o) noexcept {
        counted_body(o).swap(*this);
        return *this;
    }
    counted_body& operator=(counted_body&& o) noexcept {
        counted_body(std::move(o)).swap(*this);
        return *this;
    }
    ~counted_body() { release(); }

    // A new body made from args, with a region of `region_bytes` bytes after it in the same block.
    template <class... Args> static counted_body make(std::size_t region_bytes, Args&&... args) {
        void* raw = ::operator new(region_offset + region_bytes);
        counted_body h;
        try {
            h.b_ = ::new (raw)
                block(static_cast<char*>(raw) + region_offset, region_bytes, std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(raw);
            throw;
        }
        return h;
    }

    T* get() const noexcept { return b_ ? &b_->body : nullptr; }
    T& operator*() const noexcept { return b_->body; }
    T* operator->() const noexcept { return &b_->body; }
    explicit operator bool() const noexcept { return b_ != nullptr; }

    // Whether this is the only handle of its body; with acquire order, so that everything other former
    // handles did before they let go is seen before the body is changed.
    bool unique() const noexcept { return b_ && b_->refs.load(std::memory_order_acquire) == 1; }

    void reset() noexcept { counted_body().swap(*this); }
    void swap(counted_body& o) noexcept { std::swap(b_, o.b_); }

    friend bool operator==(counted_body const& a, counted_body const& b) noexcept { return a.b_ == b.b_; }

  private:
    void release() noexcept {
        if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            b_->~block();
            ::operator delete(static_cast<void*>(b_));
        }
        b_ = nullptr;
    }

    block* b_ = nullptr;
};

} // namespace stdx::detail
