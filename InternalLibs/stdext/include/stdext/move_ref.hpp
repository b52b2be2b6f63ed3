#pragma once

// A marker that lets a constructor or assignment take over an object's buffer instead of copying it.
// The object is left empty. Plain rvalue references do the same; the marker keeps call sites explicit
// where an lvalue is to be emptied.

namespace stdx {

template <class T> class move_ref {
  public:
    explicit move_ref(T& r) noexcept : ref_(&r) {}
    T& get() const noexcept { return *ref_; }

  private:
    T* ref_;
};

template <class T> move_ref(T&) -> move_ref<T>;

} // namespace stdx
