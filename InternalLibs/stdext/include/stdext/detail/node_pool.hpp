#pragma once

// Fixed-size slots for the nodes of one node-based container. Slots come first from a region the owner
// gives (usually the tail of the owner's own block), then from chunks the pool allocates and frees
// with itself; a released slot goes on a free list and is reused. One pool serves one container and is
// used only by the thread that may change that container, so nothing here is synchronised.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace stdx::detail {

class node_pool {
  public:
    node_pool() noexcept = default;
    // Slots of `slot` bytes (a multiple of the nodes' alignment, at least a pointer's size), the first
    // `region_bytes / slot` of them in the region.
    node_pool(std::size_t slot, void* region, std::size_t region_bytes) noexcept
        : slot_(slot), next_(static_cast<char*>(region)), end_(next_ + region_bytes / slot * slot) {}
    node_pool(node_pool const&) = delete;
    node_pool& operator=(node_pool const&) = delete;
    ~node_pool() {
        while (chunks_) {
            chunk* c = chunks_;
            chunks_ = c->next;
            ::operator delete(static_cast<void*>(c));
        }
    }

    std::size_t slot_size() const noexcept { return slot_; }

    void* allocate() {
        if (free_) {
            free_slot* s = free_;
            free_ = s->next;
            return s;
        }
        if (next_ == end_) grow();
        void* p = next_;
        next_ += slot_;
        return p;
    }

    void deallocate(void* p) noexcept {
        auto* s = static_cast<free_slot*>(p);
        s->next = free_;
        free_ = s;
    }

  private:
    struct free_slot {
        free_slot* next;
    };
    struct alignas(std::max_align_t) chunk {
        chunk* next;
    };

    // Each chunk holds as many slots as the pool served so far (at least 4, at most 256), so a container
    // growing one node at a time makes few chunks and wastes at most half a chunk.
    void grow() {
        std::size_t count = served_ < 4 ? 4 : (served_ > 256 ? 256 : served_);
        void* raw = ::operator new(sizeof(chunk) + count * slot_);
        auto* c = static_cast<chunk*>(raw);
        c->next = chunks_;
        chunks_ = c;
        next_ = static_cast<char*>(raw) + sizeof(chunk);
        end_ = next_ + count * slot_;
        served_ += count;
    }

    std::size_t slot_ = 0;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t served_ = 0;
    free_slot* free_ = nullptr;
    chunk* chunks_ = nullptr;
};

// The allocator of a container whose single-object allocations (its nodes) come from a node pool.
// Without a pool, or for a type that does not fit a slot, or for arrays, it is the global heap.
// Allocators of different pools are unequal and never move with their container, so a container's
// nodes stay in the pool of the body they were made in.
template <class T> class pool_allocator {
  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::false_type;
    using propagate_on_container_swap = std::false_type;
    using is_always_equal = std::false_type;

    pool_allocator() noexcept = default;
    explicit pool_allocator(node_pool* pool) noexcept : pool_(pool) {}
    template <class U> pool_allocator(pool_allocator<U> const& o) noexcept : pool_(o.pool()) {}

    T* allocate(std::size_t n) {
        if (n == 1 && fits() && pool_) return static_cast<T*>(pool_->allocate());
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && fits() && pool_)
            pool_->deallocate(p);
        else
            std::allocator<T>().deallocate(p, n);
    }

    // A copied container starts on the heap; the owner of a pool gives it one explicitly.
    pool_allocator select_on_container_copy_construction() const noexcept { return pool_allocator(); }

    node_pool* pool() const noexcept { return pool_; }

    template <class U> friend bool operator==(pool_allocator const& a, pool_allocator<U> const& b) noexcept {
        return a.pool_ == b.pool();
    }

  private:
    bool fits() const noexcept {
        return pool_ && sizeof(T) <= pool_->slot_size() && alignof(T) <= alignof(std::max_align_t);
    }

    node_pool* pool_ = nullptr;
};

} // namespace stdx::detail
