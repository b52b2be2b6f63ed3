#pragma once

// An immutable byte range kept alive by a shared owner. The owner pointer holds the start address of
// the range (an aliasing pointer), so one owned block can back many ranges: slices and copies share the
// bytes and never copy them. Nothing writes through a binary.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stdext/check.hpp"
#include "stdext/const_string.hpp"
#include "stdext/move_ref.hpp"

namespace stdx {

class binary {
  public:
    using owner_type = std::shared_ptr<void const>;
    using value_type = unsigned char;
    using size_type = std::size_t;
    using const_iterator = unsigned char const*;
    using iterator = const_iterator;

    // Empty, no owner, no data.
    binary() noexcept = default;

    // Copies n bytes into a new block owned by the binary.
    binary(void const* p, size_type n) : len(n) {
        if (n == 0) {
            p_ = empty_data();
            return;
        }
        std::shared_ptr<unsigned char[]> block(new unsigned char[n]);
        std::memcpy(block.get(), p, n);
        p_ = owner_type(block, block.get());
    }

    // Refers to n bytes at the owner's address; copies nothing. Any smart pointer that keeps the block
    // alive will do (its copy is kept inside the owner).
    binary(owner_type owner, size_type n) noexcept : p_(std::move(owner)), len(n) {}
    template <class Owner>
    requires requires(Owner const& o) {
        static_cast<void const*>(o.get());
    } &&(!std::is_convertible_v<Owner, owner_type>)binary(Owner owner, size_type n) : len(n) {
        void const* at = owner.get();
        p_ = owner_type(at, [keep = std::move(owner)](void const*) mutable { keep = Owner(); });
    }

    // The bytes of the source from pos, as many as n asks for but no more than the source holds after
    // pos; shares the source's owner.
    binary(binary const& p, size_type pos, size_type n = size_type(-1)) {
        STDX_CHECK(pos <= p.len);
        size_type const rest = p.len - pos;
        len = n < rest ? n : rest;
        p_ = owner_type(p.p_, static_cast<unsigned char const*>(p.p_.get()) + pos);
    }

    // A shared constant copy of the string.
    explicit binary(std::string const& s) { assign(s); }

    // Takes over the container's buffer (no byte is copied); the container is left empty.
    binary(std::string&& s) { take(std::move(s)); }
    binary(std::basic_string<unsigned char>&& s) { take(std::move(s)); }
    binary(std::vector<unsigned char>&& v) { take(std::move(v)); }
    binary(move_ref<std::string> m) { take(std::move(m.get())); }
    binary(move_ref<std::basic_string<unsigned char>> m) { take(std::move(m.get())); }
    binary(move_ref<std::vector<unsigned char>> m) { take(std::move(m.get())); }

    // Views the text's characters as bytes, sharing the const string's buffer.
    binary(const_string const& s) { assign(s); }
    binary(move_ref<const_string> m) { assign(m.get()); }

    binary(binary const&) noexcept = default;
    binary(binary&& o) noexcept : p_(std::move(o.p_)), len(o.len) { o.len = 0; }
    binary& operator=(binary const&) noexcept = default;
    binary& operator=(binary&& o) noexcept {
        p_ = std::move(o.p_);
        len = o.len;
        if (this != &o) o.len = 0;
        return *this;
    }

    binary& operator=(std::string&& s) { return *this = binary(std::move(s)); }
    binary& operator=(move_ref<std::string> m) { return *this = binary(m); }
    binary& operator=(move_ref<std::basic_string<unsigned char>> m) { return *this = binary(m); }
    binary& operator=(move_ref<std::vector<unsigned char>> m) { return *this = binary(m); }
    binary& operator=(const_string const& s) { return assign(s); }
    binary& operator=(move_ref<const_string> m) { return assign(m.get()); }

    binary& assign(std::string const& s) {
        auto sp = std::make_shared<std::string const>(s);
        void const* at = sp->data();
        p_ = owner_type(std::move(sp), at);
        len = s.size();
        return *this;
    }
    binary& assign(const_string const& s) {
        auto sp = s.make_shared();
        void const* at = sp->data();
        p_ = owner_type(std::move(sp), at);
        len = s.size();
        return *this;
    }

    // Shortens the range to its first n bytes; a range never grows.
    void resize(size_type n) {
        STDX_CHECK(n <= len);
        len = n;
    }

    unsigned char const* data() const noexcept { return static_cast<unsigned char const*>(p_.get()); }
    char const* chars() const noexcept { return static_cast<char const*>(p_.get()); }
    size_type size() const noexcept { return len; }
    bool empty() const noexcept { return len == 0; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + len; }
    unsigned char operator[](size_type i) const noexcept { return data()[i]; }
    owner_type const& owner() const noexcept { return p_; }

    // A standard string holding a copy of the bytes.
    std::string str() const { return len ? std::string(chars(), len) : std::string(); }

  private:
    static owner_type empty_data() noexcept {
        static unsigned char const zero = 0;
        return owner_type(owner_type(), &zero);
    }

    template <class Container> void take(Container&& c) {
        len = c.size();
        if (len == 0) {
            p_ = empty_data();
            c.clear();
            return;
        }
        auto sp = std::make_shared<Container const>(std::move(c));
        void const* at = sp->data();
        p_ = owner_type(std::move(sp), at);
        c.clear();
    }

    owner_type p_;

  public:
    // The number of bytes in the range.
    size_type len = 0;
};

inline bool operator==(binary const& a, binary const& b) noexcept {
    if (a.len != b.len) return false;
    if (a.data() == b.data() || a.len == 0) return true;
    return std::memcmp(a.data(), b.data(), a.len) == 0;
}

// Byte-wise unsigned comparison over the shorter length; a prefix orders before the longer range.
inline bool operator<(binary const& a, binary const& b) noexcept {
    if (a.data() != b.data()) {
        std::size_t const n = a.len < b.len ? a.len : b.len;
        if (n) {
            if (int r = std::memcmp(a.data(), b.data(), n)) return r < 0;
        }
    }
    return a.len < b.len;
}
inline bool operator>(binary const& a, binary const& b) noexcept {
    return b < a;
}
inline bool operator<=(binary const& a, binary const& b) noexcept {
    return !(b < a);
}
inline bool operator>=(binary const& a, binary const& b) noexcept {
    return !(a < b);
}

} // namespace stdx
