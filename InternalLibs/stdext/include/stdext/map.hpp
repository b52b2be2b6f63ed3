#pragma once

// A copy-on-write ordered map: copies share one body (a reference-counted block) until one of them is
// changed. The key order is the body's comparison object, so it travels with the body through copies.
// Read operations through a const handle never copy; every non-const operation (including the non-const
// begin, end and find) first makes the body private. An empty handle holds no body and stands for the
// process-wide empty body with the default order.
//
// The members lie in one array in key order, inside the body's own block: a map of n members costs one
// allocation and walks its members as a plain array. A member that goes after every other one is
// appended; one that goes elsewhere waits in a small ordered side set of its body (so inserting many keys
// in any order stays O(n log n)), and the side set is merged into the array, in place, by the next
// operation that reads the order (begin, find, any const lookup) or once it grows as large as the array.
// Like a vector's, references and iterators to members therefore stay valid only until the map is
// changed or, after an insertion that did not append, read again.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "stdext/check.hpp"
#include "stdext/detail/counted_body.hpp"

namespace stdx {

template <class K, class V, class P = std::less<K>> class map {
  public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using key_compare = P;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = value_type const&;
    using iterator = value_type*;
    using const_iterator = value_type const*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    // The handle is its own sorted member range.
    using base_type = map;

    map() noexcept = default;
    map(map const&) noexcept = default;
    map(map&&) noexcept = default;
    map& operator=(map const&) noexcept = default;
    map& operator=(map&&) noexcept = default;

    // A new empty body ordered by the predicate.
    explicit map(P const& pred) : body_(body_ptr::make(0, pred)) {}

    // A new empty body ordered by the predicate, with room for n members in its own block.
    static map with_capacity(P const& pred, size_type n) {
        map m;
        m.body_ = body_ptr::make(region_bytes(n), pred);
        return m;
    }

    // Of members with equal keys the first stays.
    template <class It>
    requires requires(It i) {
        *i;
        ++i;
    }
    map(It first, It last) {
        if (first != last) assign_range(first, last, P());
    }
    template <class It>
    requires requires(It i) {
        *i;
        ++i;
    }
    map(It first, It last, P const& pred) { assign_range(first, last, pred); }
    map(std::initializer_list<value_type> l) {
        if (l.size()) assign_range(l.begin(), l.end(), P());
    }

    // Read operations: never change the shared members (a waiting side set is merged, see above).
    const_iterator begin() const noexcept { return settled(); }
    const_iterator end() const noexcept { return body_ ? body_->data() + size() : nullptr; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    const_reverse_iterator rbegin() const noexcept {
        settled();
        return const_reverse_iterator(end());
    }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    size_type size() const noexcept { return body_ ? body_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    // Members the body holds room for without a new block.
    size_type capacity() const noexcept { return body_ ? body_->cap_ : 0; }
    const_iterator find(K const& k) const {
        if (!body_) return nullptr;
        body_type const& b = *body_;
        settle(*body_);
        const_iterator const e = b.data() + b.size_;
        const_iterator const at = lower(b, const_iterator(b.data()), e, k);
        return at != e && !b.pred_(k, at->first) ? at : e;
    }
    size_type count(K const& k) const { return contains(k) ? 1 : 0; }
    bool contains(K const& k) const { return find(k) != end(); }
    P key_comp() const { return pred_of(); }

    // The value under the key, or the default value when the key is absent; never inserts or throws.
    V const& operator[](K const& k) const {
        const_iterator const at = find(k);
        return at != end() ? at->second : default_data();
    }

    // Whether a member with this key would be appended to the array within its room, moving no member.
    bool fits_at_end(K const& k) const {
        if (!body_) return false;
        body_type const& b = *body_;
        return b.pending_.load(std::memory_order_acquire) == nullptr && b.size_ < b.cap_ &&
               (b.size_ == 0 || b.pred_(b.data()[b.size_ - 1].first, k));
    }

    // The members as a read-only sorted range (no copy).
    base_type const& base() const noexcept { return *this; }
    // The address of the members' block (for prefetching), or null.
    void const* storage() const noexcept { return body_.get(); }

    // Changing operations: detach first.
    iterator begin() {
        own();
        settle(*body_);
        return body_->data();
    }
    // The end stays where it is when begin merges the side set, which needs no new block.
    iterator end() {
        own();
        return body_->data() + body_->size();
    }
    iterator find(K const& k) {
        body_type& b = own();
        iterator at = lower(b, b.data(), b.data() + b.size_, k);
        if (at != b.data() + b.size_ && !b.pred_(k, at->first)) return at;
        pending_set* s = b.pending_.load(std::memory_order_relaxed);
        if (!s || s->find(k) == s->end()) return b.data() + b.size();
        settle(b);
        at = lower(b, b.data(), b.data() + b.size_, k);
        return at;
    }
    V& operator[](K const& k) { return emplace_key(k).first->second; }
    // Inserted only when the key is absent; an existing value stays.
    std::pair<iterator, bool> insert(value_type const& v) { return emplace_key(v.first, v.second); }
    std::pair<iterator, bool> insert(value_type&& v) {
        return emplace_key(std::move(v.first), std::move(v.second));
    }
    template <class It> void insert(It first, It last) {
        for (; first != last; ++first)
            insert(value_type(*first));
    }
    template <class... Args> std::pair<iterator, bool> emplace(Args&&... args) {
        value_type v(std::forward<Args>(args)...);
        return emplace_key(std::move(v.first), std::move(v.second));
    }
    // The hint is not needed: a key after the last one is appended anyway.
    template <class... Args> iterator emplace_hint(const_iterator, Args&&... args) {
        return emplace(std::forward<Args>(args)...).first;
    }
    template <class KK, class... Args> std::pair<iterator, bool> try_emplace(KK&& k, Args&&... args) {
        return emplace_key(std::forward<KK>(k), std::forward<Args>(args)...);
    }
    // Inserted, or the existing member's value replaced (its key stays).
    template <class KK, class M> std::pair<iterator, bool> insert_or_assign(KK&& k, M&& v) {
        own();
        if (fits_at_end(k)) return {append(std::forward<KK>(k), std::forward<M>(v)), true};
        auto r = emplace_key(std::forward<KK>(k));
        r.first->second = std::forward<M>(v);
        return r;
    }
    template <class KK, class M> iterator insert_or_assign(const_iterator, KK&& k, M&& v) {
        return insert_or_assign(std::forward<KK>(k), std::forward<M>(v)).first;
    }
    size_type erase(K const& k) {
        if (!body_ || !contains_unsettled(*body_, k)) return 0;
        body_type& b = own();
        if (pending_set* s = b.pending_.load(std::memory_order_relaxed)) {
            auto it = s->find(k);
            if (it != s->end()) {
                s->erase(it);
                --b.total_;
                return 1;
            }
        }
        iterator const at = lower(b, b.data(), b.data() + b.size_, k);
        std::move(at + 1, b.data() + b.size_, at);
        b.data()[--b.size_].~value_type();
        --b.total_;
        return 1;
    }

    // On a shared body the handle gets a new empty body with the same order; no member is copied.
    void clear() {
        if (!body_) return;
        if (body_.unique())
            body_->clear();
        else
            body_ = body_ptr::make(0, body_->pred_);
    }

    // Makes the body private to this handle and returns the handle.
    base_type& base_map() {
        own();
        return *this;
    }

    static base_type const& empty_map() noexcept {
        static base_type const e;
        return e;
    }
    static V const& default_data() noexcept {
        static V const d{};
        return d;
    }

    bool shares_with(map const& o) const noexcept { return body_ == o.body_; }

    // Member by member in key order; keys and values with their own equality and order (not the map's
    // predicate).
    friend bool operator==(map const& a, map const& b) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(), e = a.end(); i != e; ++i, ++j)
            if (!(i->first == j->first) || !(i->second == j->second)) return false;
        return true;
    }
    friend bool operator<(map const& a, map const& b) {
        if (a.body_ == b.body_) return false;
        auto i = a.begin(), j = b.begin();
        auto const ae = a.end(), be = b.end();
        for (; i != ae && j != be; ++i, ++j) {
            if (i->first < j->first) return true;
            if (j->first < i->first) return false;
            if (i->second < j->second) return true;
            if (j->second < i->second) return false;
        }
        return i == ae && j != be;
    }
    friend bool operator>(map const& a, map const& b) { return b < a; }
    friend bool operator<=(map const& a, map const& b) { return !(b < a); }
    friend bool operator>=(map const& a, map const& b) { return !(a < b); }

  private:
    // Orders side-set members by key and finds them by key.
    struct by_key {
        using is_transparent = void;
        P pred;
        bool operator()(value_type const& a, value_type const& b) const { return pred(a.first, b.first); }
        bool operator()(value_type const& a, K const& b) const { return pred(a.first, b); }
        bool operator()(K const& a, value_type const& b) const { return pred(a, b.first); }
    };
    using pending_set = std::set<value_type, by_key>;

    // The member array starts right after the body (the block's region), so the body keeps no pointer
    // to it; the counts fit in 32 bits (a body of 2^32 members would need more memory than a process
    // has). With a run-time order, the count and the body take 48 bytes ahead of the members.
    struct body_type {
        body_type(void* region, std::size_t bytes, P const& pred)
            : pred_(pred), cap_(static_cast<std::uint32_t>(bytes / sizeof(value_type))) {
            static_assert(alignof(value_type) <= alignof(std::uint64_t));
            STDX_CHECK(region == static_cast<void*>(this + 1));
            STDX_CHECK(bytes / sizeof(value_type) <= max_members);
        }
        body_type(body_type const&) = delete;
        body_type& operator=(body_type const&) = delete;
        ~body_type() { clear(); }

        value_type* data() const noexcept {
            return reinterpret_cast<value_type*>(const_cast<body_type*>(this) + 1);
        }
        // Changed only by changing operations, so readers merging the side set never disturb it.
        std::size_t size() const noexcept { return total_; }
        void clear() noexcept {
            std::destroy_n(data(), size_);
            size_ = 0;
            total_ = 0;
            delete pending_.exchange(nullptr, std::memory_order_relaxed);
        }

        P pred_;
        std::atomic<pending_set*> pending_{nullptr};
        std::uint32_t size_ = 0;  // members in the array
        std::uint32_t total_ = 0; // members in the array and the side set
        std::uint32_t cap_;       // members the array has room for; at least size_ plus the side set's
        std::atomic<bool> merging_{false};
    };
    static constexpr std::size_t max_members = 0xFFFFFFFFu;
    // Members of at most 8-byte alignment (checked where they are complete: the body's constructor).
    using body_ptr = detail::counted_body<body_type, alignof(std::uint64_t)>;
    static_assert(body_ptr::region_follows_body);

    static constexpr std::size_t region_bytes(size_type n) noexcept { return n * sizeof(value_type); }

    P pred_of() const { return body_ ? body_->pred_ : P(); }
    template <class It> static It lower(body_type const& b, It first, It last, K const& k) {
        return std::partition_point(first, last, [&](value_type const& m) { return b.pred_(m.first, k); });
    }

    static bool contains_unsettled(body_type const& b, K const& k) {
        value_type const* at = lower(b, b.data(), b.data() + b.size_, k);
        if (at != b.data() + b.size_ && !b.pred_(k, at->first)) return true;
        pending_set const* s = b.pending_.load(std::memory_order_acquire);
        return s && s->find(k) != s->end();
    }

    // The first member after merging any side set; several threads may call it on one shared body.
    value_type const* settled() const noexcept {
        if (!body_) return nullptr;
        settle(*body_);
        return body_->data();
    }
    static void settle(body_type& b) noexcept {
        if (b.pending_.load(std::memory_order_acquire) == nullptr) return;
        while (b.merging_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
        if (pending_set* s = b.pending_.load(std::memory_order_relaxed)) {
            merge(b, *s);
            delete s;
            b.pending_.store(nullptr, std::memory_order_release);
        }
        b.merging_.store(false, std::memory_order_release);
    }
    // Merges from the back into the room after the array; the side set's members are moved out.
    static void merge(body_type& b, pending_set& s) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<value_type>);
        value_type* const d = b.data();
        std::size_t i = b.size_, w = b.size_ + s.size();
        auto it = s.end();
        while (it != s.begin()) {
            auto prev = std::prev(it);
            value_type& from_set = const_cast<value_type&>(*prev);
            if (i > 0 && b.pred_(from_set.first, d[i - 1].first)) {
                ::new (static_cast<void*>(d + --w)) value_type(std::move(d[--i]));
                d[i].~value_type();
            } else {
                ::new (static_cast<void*>(d + --w)) value_type(std::move(from_set));
                it = prev;
            }
        }
        b.size_ += s.size();
    }

    // A private body for this handle (made, or copied from a shared one).
    body_type& own() {
        if (!body_)
            body_ = body_ptr::make(0, P());
        else if (!body_.unique())
            body_ = copy_of(*body_, 0);
        return *body_;
    }
    // A new body with the source's members and room for `extra` more.
    static body_ptr copy_of(body_type& src, std::size_t extra) {
        settle(src);
        body_ptr b = body_ptr::make(region_bytes(src.size_ + extra), src.pred_);
        for (std::size_t i = 0; i < src.size_; ++i) {
            ::new (static_cast<void*>(b->data() + i)) value_type(src.data()[i]);
            ++b->size_;
            ++b->total_;
        }
        return b;
    }
    // Room for one more member; a new block moves the members and takes the side set over.
    body_type& reserve_one() {
        body_type& b = *body_;
        if (b.size() < b.cap_) return b;
        std::size_t const n = std::max<std::size_t>(b.size() + 1, b.cap_ < 2 ? 4 : std::size_t(b.cap_) * 2);
        body_ptr nb = body_ptr::make(region_bytes(n), b.pred_);
        std::uninitialized_move_n(b.data(), b.size_, nb->data());
        std::destroy_n(b.data(), b.size_);
        nb->size_ = b.size_;
        nb->total_ = b.total_;
        b.size_ = 0;
        b.total_ = 0;
        nb->pending_.store(b.pending_.exchange(nullptr, std::memory_order_relaxed),
                           std::memory_order_relaxed);
        body_ = std::move(nb);
        return *body_;
    }
    template <class KK, class... A> iterator append(KK&& k, A&&... a) {
        body_type& b = reserve_one();
        value_type* const at = b.data() + b.size_;
        ::new (static_cast<void*>(at))
            value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(k)),
                       std::forward_as_tuple(std::forward<A>(a)...));
        ++b.size_;
        ++b.total_;
        return at;
    }

    template <class KK, class... A> std::pair<iterator, bool> emplace_key(KK&& k, A&&... a) {
        body_type* b = &own();
        pending_set* s = b->pending_.load(std::memory_order_relaxed);
        value_type* const last = b->data() + b->size_;
        if (b->size_ == 0 || b->pred_(last[-1].first, k)) {
            if (!s) return {append(std::forward<KK>(k), std::forward<A>(a)...), true};
        } else {
            value_type* const at = lower(*b, b->data(), last, k);
            if (!b->pred_(k, at->first)) return {at, false};
        }
        typename pending_set::iterator hint;
        if (s) {
            hint = s->lower_bound(k);
            if (hint != s->end() && !b->pred_(k, hint->first))
                return {const_cast<value_type*>(&*hint), false};
            // Every new member waits in the side set while it exists; it is merged once it holds as many
            // members as the array, so each member is moved O(log n) times at most.
            if (s->size() >= std::max<std::size_t>(16, b->size_)) {
                settle(*b);
                s = nullptr;
            }
        }
        b = &reserve_one();
        if (!s) {
            s = new pending_set(by_key{b->pred_});
            b->pending_.store(s, std::memory_order_relaxed);
            hint = s->end();
        }
        auto const r =
            s->emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(k)),
                            std::forward_as_tuple(std::forward<A>(a)...));
        ++b->total_;
        return {const_cast<value_type*>(&*r), true};
    }

    template <class It> void assign_range(It first, It last, P const& pred) {
        size_type n = 0;
        if constexpr (std::forward_iterator<It>) n = static_cast<size_type>(std::distance(first, last));
        body_ = body_ptr::make(region_bytes(n), pred);
        insert(first, last);
    }

    body_ptr body_;
};

} // namespace stdx
