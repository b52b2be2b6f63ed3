#pragma once

// Base class that gives the deriving class a conversion usable only as a condition: true when the
// deriving class's `boolean_test()` (public, or with this base as a friend) returns true. Such an object
// can be tested but neither compared with another nor used in arithmetic.

namespace stdx {

template <class Derived> class safe_bool {
  public:
    explicit operator bool() const { return static_cast<Derived const*>(this)->boolean_test(); }

  protected:
    safe_bool() = default;
    ~safe_bool() = default;
};

} // namespace stdx
