#pragma once

// A copy-on-write vector: copies share one body (a standard vector behind a shared pointer) until one of
// them is changed. Read operations through a const handle never copy; every non-const operation
// (including the non-const begin, end and operator[]) first makes the body private to its handle.
// An empty handle holds no body at all and stands for the process-wide empty body.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace stdx {

template <class T, class A = std::allocator<T>> class vector {
  public:
    using base_type = std::vector<T, A>;
    using value_type = T;
    using allocator_type = A;
    using size_type = typename base_type::size_type;
    using difference_type = typename base_type::difference_type;
    using reference = typename base_type::reference;
    using const_reference = typename base_type::const_reference;
    using iterator = typename base_type::iterator;
    using const_iterator = typename base_type::const_iterator;
    using reverse_iterator = typename base_type::reverse_iterator;
    using const_reverse_iterator = typename base_type::const_reverse_iterator;

    vector() noexcept = default;
    vector(vector const&) noexcept = default;
    vector(vector&&) noexcept = default;
    vector& operator=(vector const&) noexcept = default;
    vector& operator=(vector&&) noexcept = default;

    vector(size_type n, T const& v) {
        if (n) body_ = std::make_shared<base_type>(n, v);
    }
    template <class It>
    requires requires(It i) {
        *i;
        ++i;
    }
    vector(It first, It last) {
        if (first != last) body_ = std::make_shared<base_type>(first, last);
    }
    vector(std::initializer_list<T> l) {
        if (l.size()) body_ = std::make_shared<base_type>(l);
    }
    // Takes over a standard vector.
    explicit vector(base_type&& v) {
        if (!v.empty()) body_ = std::make_shared<base_type>(std::move(v));
    }

    // Read operations: never change the shared body.
    const_iterator begin() const noexcept { return body().begin(); }
    const_iterator end() const noexcept { return body().end(); }
    const_iterator cbegin() const noexcept { return body().begin(); }
    const_iterator cend() const noexcept { return body().end(); }
    const_reverse_iterator rbegin() const noexcept { return body().rbegin(); }
    const_reverse_iterator rend() const noexcept { return body().rend(); }
    const_reverse_iterator crbegin() const noexcept { return body().rbegin(); }
    const_reverse_iterator crend() const noexcept { return body().rend(); }
    size_type size() const noexcept { return body_ ? body_->size() : 0; }
    bool empty() const noexcept { return !body_ || body_->empty(); }
    const_reference operator[](size_type i) const noexcept { return (*body_)[i]; }
    const_reference front() const noexcept { return body_->front(); }
    const_reference back() const noexcept { return body_->back(); }

    // The body as a read-only standard vector (no copy).
    base_type const& base() const noexcept { return body(); }

    // Changing operations: detach first.
    iterator begin() { return base_vector().begin(); }
    iterator end() { return base_vector().end(); }
    reverse_iterator rbegin() { return base_vector().rbegin(); }
    reverse_iterator rend() { return base_vector().rend(); }
    reference operator[](size_type i) { return base_vector()[i]; }
    void push_back(T const& v) { base_vector().push_back(v); }
    void push_back(T&& v) { base_vector().push_back(std::move(v)); }
    template <class... Args> reference emplace_back(Args&&... args) {
        return base_vector().emplace_back(std::forward<Args>(args)...);
    }
    // Positions are taken from this handle (after a detach) or are indices.
    iterator insert(const_iterator pos, T const& v) {
        difference_type const at = pos - cbegin();
        base_type& b = base_vector();
        return b.insert(b.begin() + at, v);
    }
    template <class It> iterator insert(const_iterator pos, It first, It last) {
        difference_type const at = pos - cbegin();
        base_type& b = base_vector();
        return b.insert(b.begin() + at, first, last);
    }
    iterator erase(const_iterator pos) {
        difference_type const at = pos - cbegin();
        base_type& b = base_vector();
        return b.erase(b.begin() + at);
    }
    void pop_back() { base_vector().pop_back(); }
    void resize(size_type n, T const& v = T()) { base_vector().resize(n, v); }
    void reserve(size_type n) { base_vector().reserve(n); }

    // On a shared body these drop the handle's reference instead of copying elements about to go.
    void clear() noexcept {
        if (body_ && body_.use_count() == 1)
            body_->clear();
        else
            body_.reset();
    }
    template <class It> void assign(It first, It last) {
        if (body_ && body_.use_count() == 1)
            body_->assign(first, last);
        else
            *this = vector(first, last);
    }

    // Makes the body private to this handle and returns it.
    base_type& base_vector() {
        if (!body_)
            body_ = std::make_shared<base_type>();
        else if (body_.use_count() != 1)
            body_ = std::make_shared<base_type>(*body_);
        return *body_;
    }

    static base_type const& empty_vector() noexcept {
        static base_type const e;
        return e;
    }

    // Whether both handles share one body (two empty handles always do).
    bool shares_with(vector const& o) const noexcept { return body_ == o.body_; }

    // Element by element, so a shared body holding a NaN real is not equal to itself.
    friend bool operator==(vector const& a, vector const& b) { return a.body() == b.body(); }
    friend bool operator<(vector const& a, vector const& b) {
        return a.body_ != b.body_ && a.body() < b.body();
    }
    friend bool operator>(vector const& a, vector const& b) { return b < a; }
    friend bool operator<=(vector const& a, vector const& b) { return !(b < a); }
    friend bool operator>=(vector const& a, vector const& b) { return !(a < b); }
    friend bool operator==(vector const& a, base_type const& b) { return a.body() == b; }
    friend bool operator<(vector const& a, base_type const& b) { return a.body() < b; }

  private:
    base_type const& body() const noexcept { return body_ ? *body_ : empty_vector(); }

    std::shared_ptr<base_type> body_;
};

} // namespace stdx
