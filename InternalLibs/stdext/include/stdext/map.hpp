#pragma once

// A copy-on-write ordered map: copies share one body (a standard map behind a shared pointer) until one
// of them is changed. The key order is the body's comparison object, so it travels with the body through
// copies. Read operations through a const handle never copy; every non-const operation (including the
// non-const begin, end and find) first makes the body private. An empty handle holds no body and stands
// for the process-wide empty body with the default order.

#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

namespace stdx {

template <class K, class V, class P = std::less<K>, class A = std::allocator<std::pair<K const, V>>>
class map {
  public:
    using base_type = std::map<K, V, P, A>;
    using key_type = K;
    using mapped_type = V;
    using value_type = typename base_type::value_type;
    using key_compare = P;
    using allocator_type = A;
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
    explicit map(P const& pred, A const& alloc = A()) : body_(std::make_shared<base_type>(pred, alloc)) {}

    template <class It>
    requires requires(It i) {
        *i;
        ++i;
    }
    map(It first, It last) {
        if (first != last) body_ = std::make_shared<base_type>(first, last);
    }
    template <class It>
    requires requires(It i) {
        *i;
        ++i;
    }
    map(It first, It last, P const& pred) : body_(std::make_shared<base_type>(first, last, pred)) {}
    map(std::initializer_list<value_type> l) {
        if (l.size()) body_ = std::make_shared<base_type>(l);
    }
    // Takes over a standard map.
    explicit map(base_type&& m) : body_(std::make_shared<base_type>(std::move(m))) {}

    // Read operations: never change the shared body.
    const_iterator begin() const noexcept { return body().begin(); }
    const_iterator end() const noexcept { return body().end(); }
    const_iterator cbegin() const noexcept { return body().begin(); }
    const_iterator cend() const noexcept { return body().end(); }
    const_reverse_iterator rbegin() const noexcept { return body().rbegin(); }
    const_reverse_iterator rend() const noexcept { return body().rend(); }
    size_type size() const noexcept { return body_ ? body_->size() : 0; }
    bool empty() const noexcept { return !body_ || body_->empty(); }
    const_iterator find(K const& k) const { return body().find(k); }
    size_type count(K const& k) const { return body_ ? body_->count(k) : 0; }
    bool contains(K const& k) const { return body_ && body_->find(k) != body_->end(); }
    P key_comp() const { return body().key_comp(); }

    // The value under the key, or the default value when the key is absent; never inserts or throws.
    V const& operator[](K const& k) const {
        if (body_) {
            auto it = body_->find(k);
            if (it != body_->end()) return it->second;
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
    size_type erase(K const& k) { return body_ && body_->count(k) ? base_map().erase(k) : 0; }

    // On a shared body the handle gets a new empty body with the same order; no member is copied.
    void clear() {
        if (!body_) return;
        if (body_.use_count() == 1)
            body_->clear();
        else
            body_ = std::make_shared<base_type>(body_->key_comp(), body_->get_allocator());
    }

    // Makes the body private to this handle and returns it.
    base_type& base_map() {
        if (!body_)
            body_ = std::make_shared<base_type>();
        else if (body_.use_count() != 1)
            body_ = std::make_shared<base_type>(*body_);
        return *body_;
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
    base_type const& body() const noexcept { return body_ ? *body_ : empty_map(); }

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

    std::shared_ptr<base_type> body_;
};

} // namespace stdx
