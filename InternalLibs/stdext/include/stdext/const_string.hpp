#pragma once

// An immutable text whose copies share one reference-counted buffer. Copying costs one atomic
// increment; the empty string allocates nothing. The buffer is a constant standard string, so a const
// string can be used wherever a `std::string const&` is expected without copying the characters.
//
// The handle is one pointer to a block holding the count and the standard string: a text of up to 15
// characters costs one 40-byte allocation, and a member key or a value that holds a text stays small.

#include <atomic>
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "stdext/move_ref.hpp"

namespace stdx {

template <class C, class Tr = std::char_traits<C>, class A = std::allocator<C>> class basic_const_string {
  public:
    using native_rep = std::basic_string<C, Tr, A>;
    using traits_type = Tr;
    using value_type = C;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using const_iterator = C const*;
    using iterator = const_iterator;
    using const_reference = C const&;
    using reference = const_reference;
    static constexpr size_type npos = native_rep::npos;

    basic_const_string() noexcept = default;

    basic_const_string(C const* s, A const& a = A()) {
        if (s && *s) b_ = new block(s, a);
    }

    basic_const_string(C const* s, size_type n, A const& a = A()) {
        if (n) b_ = new block(s, n, a);
    }

    // Takes over the standard string's buffer.
    basic_const_string(native_rep s) {
        if (!s.empty()) b_ = new block(std::move(s));
    }

    basic_const_string(move_ref<native_rep> m) {
        native_rep& s = m.get();
        if (!s.empty()) b_ = new block(std::move(s));
        s.clear();
    }

    // Copies at most n characters from pos, never beyond the end; pos past the end throws.
    basic_const_string(native_rep const& s, size_type pos, size_type n = npos) {
        if (pos > s.size()) throw std::out_of_range("basic_const_string: position out of range");
        if (n > s.size() - pos) n = s.size() - pos;
        if (n) b_ = new block(s.data() + pos, n);
    }

    basic_const_string(typename native_rep::const_iterator first, typename native_rep::const_iterator last) {
        if (first != last) b_ = new block(first, last);
    }

    basic_const_string(basic_const_string const& o) noexcept : b_(o.b_) {
        if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    basic_const_string(basic_const_string&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    basic_const_string& operator=(basic_const_string const& o) noexcept {
        basic_const_string(o).swap(*this);
        return *this;
    }
    basic_const_string& operator=(basic_const_string&& o) noexcept {
        basic_const_string(std::move(o)).swap(*this);
        return *this;
    }
    ~basic_const_string() { release(b_); }

    void swap(basic_const_string& o) noexcept { std::swap(b_, o.b_); }

    basic_const_string& operator=(C const* s) { return *this = basic_const_string(s); }
    basic_const_string& operator=(native_rep s) { return *this = basic_const_string(std::move(s)); }
    basic_const_string& operator=(move_ref<native_rep> m) { return *this = basic_const_string(m); }

    C const* data() const noexcept { return b_ ? b_->text.data() : empty_rep().data(); }
    C const* c_str() const noexcept { return data(); }
    size_type size() const noexcept { return b_ ? b_->text.size() : 0; }
    size_type length() const noexcept { return size(); }
    bool empty() const noexcept { return !b_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    C const& operator[](size_type i) const noexcept { return data()[i]; }

    // The text as a read-only standard string (no copy).
    native_rep const& str() const noexcept { return b_ ? b_->text : empty_rep(); }
    operator native_rep const&() const noexcept { return str(); }

    // A shared pointer to a constant standard string that shares this buffer (and keeps it alive).
    std::shared_ptr<native_rep const> make_shared() const {
        if (!b_) return std::shared_ptr<native_rep const>(std::shared_ptr<native_rep const>(), &empty_rep());
        b_->refs.fetch_add(1, std::memory_order_relaxed);
        // Should the control block fail to allocate, the deleter runs and lets the reference go.
        return std::shared_ptr<native_rep const>(&b_->text, releaser{b_});
    }

    // Three-way byte comparison: bytes as unsigned values, then lengths.
    int compare(basic_const_string const& o) const noexcept {
        if (b_ == o.b_) return 0;
        return compare(o.data(), o.size());
    }
    int compare(C const* s, size_type n) const noexcept {
        size_type const a = size();
        size_type const m = a < n ? a : n;
        C const* const d = data();
        // Keys and other short texts: an inline loop costs less than the library call.
        if (m <= short_compare) {
            for (size_type i = 0; i < m; ++i)
                if (!Tr::eq(d[i], s[i])) return Tr::lt(d[i], s[i]) ? -1 : 1;
        } else if (int r = Tr::compare(d, s, m)) {
            return r;
        }
        return a < n ? -1 : (a > n ? 1 : 0);
    }

    size_type find(native_rep const& s, size_type pos = 0) const noexcept { return str().find(s, pos); }
    size_type find(C c, size_type pos = 0) const noexcept { return str().find(c, pos); }

    // A copy of at most n characters from pos; pos past the end throws std::out_of_range.
    basic_const_string substr(size_type pos = 0, size_type n = npos) const {
        return basic_const_string(str(), pos, n);
    }

    // Whether both handles share one buffer.
    bool shares_with(basic_const_string const& o) const noexcept { return b_ == o.b_; }

  private:
    static constexpr size_type short_compare = 16;

    struct block {
        template <class... Args> explicit block(Args&&... args) : text(std::forward<Args>(args)...) {}
        std::atomic<std::size_t> refs{1};
        native_rep const text;
    };

    struct releaser {
        block* b;
        void operator()(native_rep const*) const noexcept { release(b); }
    };

    // The last handle frees the block. A count of one needs no atomic change: no other handle exists
    // that could copy it meanwhile, and the acquire load sees everything the handles let go before did.
    static void release(block* b) noexcept {
        if (b && (b->refs.load(std::memory_order_acquire) == 1 ||
                  b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1))
            delete b;
    }

    static native_rep const& empty_rep() noexcept {
        static native_rep const e;
        return e;
    }

    block* b_ = nullptr;
};

template <class C, class Tr, class A>
bool operator==(basic_const_string<C, Tr, A> const& a, basic_const_string<C, Tr, A> const& b) noexcept {
    return a.size() == b.size() && (a.shares_with(b) || a.compare(b) == 0);
}
template <class C, class Tr, class A>
std::strong_ordering operator<=>(basic_const_string<C, Tr, A> const& a,
                                 basic_const_string<C, Tr, A> const& b) noexcept {
    return a.compare(b) <=> 0;
}

template <class C, class Tr, class A>
bool operator==(basic_const_string<C, Tr, A> const& a, std::basic_string<C, Tr, A> const& b) noexcept {
    return a.size() == b.size() && a.compare(b.data(), b.size()) == 0;
}
template <class C, class Tr, class A>
std::strong_ordering operator<=>(basic_const_string<C, Tr, A> const& a,
                                 std::basic_string<C, Tr, A> const& b) noexcept {
    return a.compare(b.data(), b.size()) <=> 0;
}

// A C string counts up to its first NUL.
template <class C, class Tr, class A>
bool operator==(basic_const_string<C, Tr, A> const& a, C const* b) noexcept {
    std::size_t const n = Tr::length(b);
    return a.size() == n && a.compare(b, n) == 0;
}
template <class C, class Tr, class A>
std::strong_ordering operator<=>(basic_const_string<C, Tr, A> const& a, C const* b) noexcept {
    return a.compare(b, Tr::length(b)) <=> 0;
}

template <class C, class Tr, class A>
std::basic_string<C, Tr, A> operator+(std::basic_string<C, Tr, A> const& a,
                                      basic_const_string<C, Tr, A> const& b) {
    std::basic_string<C, Tr, A> r;
    r.reserve(a.size() + b.size());
    r.append(a).append(b.data(), b.size());
    return r;
}
template <class C, class Tr, class A>
std::basic_string<C, Tr, A> operator+(C const* a, basic_const_string<C, Tr, A> const& b) {
    std::basic_string<C, Tr, A> r(a);
    r.append(b.data(), b.size());
    return r;
}
template <class C, class Tr, class A>
std::basic_string<C, Tr, A> operator+(basic_const_string<C, Tr, A> const& a,
                                      std::basic_string<C, Tr, A> const& b) {
    std::basic_string<C, Tr, A> r;
    r.reserve(a.size() + b.size());
    r.append(a.data(), a.size()).append(b);
    return r;
}
template <class C, class Tr, class A>
std::basic_string<C, Tr, A> operator+(basic_const_string<C, Tr, A> const& a, C const* b) {
    std::basic_string<C, Tr, A> r(a.data(), a.size());
    r.append(b);
    return r;
}

// Writes the characters as a standard string with the same text would be written (width and fill apply).
template <class C, class Tr, class A>
std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, basic_const_string<C, Tr, A> const& s) {
    return os << s.str();
}

using const_string = basic_const_string<char>;

} // namespace stdx
