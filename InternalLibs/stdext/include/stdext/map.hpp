#pragma once

// A copy-on-write ordered map: copies share one body (a standard map behind a reference count) until one
// of them is changed. The key order is the body's comparison object, so it travels with the body through
// copies. Read operations through a const handle never copy; every non-const operation (including the
// non-const begin, end and find) first makes the body private. An empty handle holds no body and stands
// for the process-wide empty body with the default order.
//
// The nodes of a body come from a pool of its own: a body made for n members (a copy, a range, or
// `with_capacity`) holds their nodes in its own block, so a map of n members costs one allocation
// instead of n + 1. The body's standard map therefore must stay in its body: it is never moved out
// of it or swapped with another map.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <type_traits>
#include <utility>

#include "stdext/detail/counted_body.hpp"
#include "stdext/detail/node_pool.hpp"

namespace stdx {

template <class K, class V, class P = std::less<K>> class map {
  public:
    using base_type = std::map<K, V, P, detail::pool_allocator<std::pair<K const, V>>>;
    using key_type = K;
    using mapped_type = V;
    using value_type = typename base_type::value_type;
    using key_compare = P;
    using allocator_type = typename base_type::allocator_type;
    using size_type = typename base_type::size_type;
    using difference_type = typename base_type::difference_type;
    using reference = typename base_type::reference;
    using const_reference = typename base_type::const_reference;
    using iterator = typename base_type::iterator;
    using const_iterator = typename base_type::const_iterator;
    using reverse_iterator = typename base_type::reverse_iterator;
    using const_reverse_iterator = typename base_type::const_reverse_iterator;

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
    // Takes over a standard map. Nodes made by the heap allocator (a map the caller built itself) are
    // taken as they are, so pointers to its members stay valid; members of another body's map are moved
    // into nodes of this one.
    explicit map(base_type&& m) {
        if (m.get_allocator().pool() == nullptr) {
            body_ = body_ptr::make(0, std::move(m));
            return;
        }
        body_ = body_ptr::make(region_bytes(m.size()), m.key_comp());
        base_type& b = body_->map_;
        while (!m.empty()) {
            auto node = m.extract(m.begin());
            b.emplace_hint(b.end(), std::move(node.key()), std::move(node.mapped()));
        }
    }

    // Read operations: never change the shared body.
    const_iterator begin() const noexcept { return body().begin(); }
    const_iterator end() const noexcept { return body().end(); }
    const_iterator cbegin() const noexcept { return body().begin(); }
    const_iterator cend() const noexcept { return body().end(); }
    const_reverse_iterator rbegin() const noexcept { return body().rbegin(); }
    const_reverse_iterator rend() const noexcept { return body().rend(); }
    size_type size() const noexcept { return body_ ? body_->map_.size() : 0; }
    bool empty() const noexcept { return !body_ || body_->map_.empty(); }
    const_iterator find(K const& k) const { return body().find(k); }
    size_type count(K const& k) const { return body_ ? body_->map_.count(k) : 0; }
    bool contains(K const& k) const { return body_ && body_->map_.find(k) != body_->map_.end(); }
    P key_comp() const { return body().key_comp(); }

    // The value under the key, or the default value when the key is absent; never inserts or throws.
    V const& operator[](K const& k) const {
        if (body_) {
            auto it = body_->map_.find(k);
            if (it != body_->map_.end()) return it->second;
        }
        return default_data();
    }

    // The body as a read-only standard map (no copy).
    base_type const& base() const noexcept { return body(); }

    // Changing operations: detach first.
    iterator begin() { return base_map().begin(); }
    iterator end() { return base_map().end(); }
    iterator find(K const& k) { return base_map().find(k); }
    V& operator[](K const& k) { return base_map()[k]; }
    // Inserted only when the key is absent; an existing value stays.
    std::pair<iterator, bool> insert(value_type const& v) { return base_map().insert(v); }
    std::pair<iterator, bool> insert(value_type&& v) { return base_map().insert(std::move(v)); }
    template <class It> void insert(It first, It last) { base_map().insert(first, last); }
    template <class... Args> std::pair<iterator, bool> emplace(Args&&... args) {
        return base_map().emplace(std::forward<Args>(args)...);
    }
    size_type erase(K const& k) { return body_ && body_->map_.count(k) ? base_map().erase(k) : 0; }

    // On a shared body the handle gets a new empty body with the same order; no member is copied.
    void clear() {
        if (!body_) return;
        if (body_.unique())
            body_->map_.clear();
        else
            body_ = body_ptr::make(0, body_->map_.key_comp());
    }

    // Makes the body private to this handle and returns it. The map stays in the body: it is never moved
    // out or swapped (its nodes belong to the body).
    base_type& base_map() {
        if (!body_)
            body_ = body_ptr::make(0, P());
        else if (!body_.unique())
            body_ = copy_of(body_->map_);
        return body_->map_;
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

    // Member by member in each body's own iteration order; keys and values with their own equality and
    // order (not the map's predicate).
    friend bool operator==(map const& a, map const& b) { return equal(a.body(), b.body()); }
    friend bool operator<(map const& a, map const& b) {
        return a.body_ != b.body_ && less(a.body(), b.body());
    }
    friend bool operator>(map const& a, map const& b) { return b < a; }
    friend bool operator<=(map const& a, map const& b) { return !(b < a); }
    friend bool operator>=(map const& a, map const& b) { return !(a < b); }
    friend bool operator==(map const& a, base_type const& b) { return equal(a.body(), b); }
    friend bool operator<(map const& a, base_type const& b) { return less(a.body(), b); }

  private:
    // The pool comes before the map, so it outlives the map's nodes.
    struct body_type {
        body_type(void* region, std::size_t bytes, P const& pred)
            : pool_(slot_size, region, bytes), map_(pred, allocator_type(&pool_)) {}
        body_type(void*, std::size_t, base_type&& m) : map_(std::move(m)) {}
        detail::node_pool pool_;
        base_type map_;
    };
    using body_ptr = detail::counted_body<body_type>;

    // A node of the standard map: its links and colour (four words) and the member.
    static constexpr std::size_t slot_size =
        (4 * sizeof(void*) + sizeof(value_type) + alignof(value_type) - 1) / alignof(value_type) *
        alignof(value_type);
    static constexpr std::size_t region_bytes(size_type n) noexcept { return n * slot_size; }

    static body_ptr copy_of(base_type const& src) {
        body_ptr b = body_ptr::make(region_bytes(src.size()), src.key_comp());
        b->map_.insert(src.begin(), src.end());
        return b;
    }

    template <class It> void assign_range(It first, It last, P const& pred) {
        size_type n = 0;
        if constexpr (std::forward_iterator<It>) n = static_cast<size_type>(std::distance(first, last));
        body_ = body_ptr::make(region_bytes(n), pred);
        body_->map_.insert(first, last);
    }

    base_type const& body() const noexcept { return body_ ? body_->map_ : empty_map(); }

    static bool equal(base_type const& a, base_type const& b) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (!(i->first == j->first) || !(i->second == j->second)) return false;
        return true;
    }
    static bool less(base_type const& a, base_type const& b) {
        auto i = a.begin(), j = b.begin();
        for (; i != a.end() && j != b.end(); ++i, ++j) {
            if (i->first < j->first) return true;
            if (j->first < i->first) return false;
            if (i->second < j->second) return true;
            if (j->second < i->second) return false;
        }
        return i == a.end() && j != b.end();
    }

    body_ptr body_;
};

} // namespace stdx
