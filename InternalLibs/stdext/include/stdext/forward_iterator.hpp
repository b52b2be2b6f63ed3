#pragma once

// A forward iterator over elements of one type that hides the type of the iterator it wraps. It owns a
// heap copy of the wrapped iterator; the element is produced by value (converted to T), so an iterator
// over json values can be read as an iterator of value pushers. Objects are not shared between threads.

#include <cstddef>
#include <iterator>
#include <typeinfo>
#include <utility>

namespace stdx {

namespace detail {

// Holds the element produced by value, so that operator-> has an address to return.
template <class T> class pointer_proxy {
  public:
    explicit pointer_proxy(T v) : v_(std::move(v)) {}
    T const* operator->() const noexcept { return &v_; }

  private:
    T v_;
};

template <class T> class forward_base {
  public:
    explicit forward_base(std::type_info const* t) noexcept : type(t) {}
    virtual ~forward_base() = default;
    virtual forward_base* new_copy() const = 0;
    virtual T dereference() const = 0;
    virtual void increment() = 0;
    virtual bool equal_iter(forward_base const& o) const = 0;

    // Iterators of different wrapped types are never equal.
    bool equal(forward_base const& o) const { return *type == *o.type && equal_iter(o); }

    std::type_info const* type;
};

template <class T, class It> class forward_iter : public forward_base<T> {
  public:
    explicit forward_iter(It i) : forward_base<T>(&typeid(It)), it(std::move(i)) {}
    void increment() override { ++it; }
    bool equal_iter(forward_base<T> const& o) const override {
        return it == static_cast<forward_iter const&>(o).it;
    }

    It it;
};

template <class T, class It> class forward_obj final : public forward_iter<T, It> {
  public:
    using forward_iter<T, It>::forward_iter;
    forward_base<T>* new_copy() const override { return new forward_obj(this->it); }
    T dereference() const override { return T(*this->it); }
};

} // namespace detail

template <class T> class forward_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;
    using pointer = detail::pointer_proxy<T>;

    forward_iterator() noexcept = default;

    template <class It>
    requires(!std::is_same_v<std::remove_cvref_t<It>, forward_iterator>) explicit forward_iterator(It it)
        : obj_(new detail::forward_obj<T, It>(std::move(it))) {}

    forward_iterator(forward_iterator const& o) : obj_(o.obj_ ? o.obj_->new_copy() : nullptr) {}
    forward_iterator(forward_iterator&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    forward_iterator& operator=(forward_iterator const& o) {
        if (this != &o) {
            detail::forward_base<T>* n = o.obj_ ? o.obj_->new_copy() : nullptr;
            delete obj_;
            obj_ = n;
        }
        return *this;
    }
    forward_iterator& operator=(forward_iterator&& o) noexcept {
        if (this != &o) {
            delete obj_;
            obj_ = std::exchange(o.obj_, nullptr);
        }
        return *this;
    }
    ~forward_iterator() { delete obj_; }

    forward_iterator& operator++() {
        obj_->increment();
        return *this;
    }
    forward_iterator operator++(int) {
        forward_iterator r(*this);
        obj_->increment();
        return r;
    }
    T operator*() const { return obj_->dereference(); }
    pointer operator->() const { return pointer(obj_->dereference()); }

    friend bool operator==(forward_iterator const& a, forward_iterator const& b) {
        if (!a.obj_ || !b.obj_) return a.obj_ == b.obj_;
        return a.obj_->equal(*b.obj_);
    }

  private:
    detail::forward_base<T>* obj_ = nullptr;
};

} // namespace stdx
