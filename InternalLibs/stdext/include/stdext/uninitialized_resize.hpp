#pragma once

// Sets the length of a string to n so that the caller can overwrite the characters (a read from a
// socket, file or cipher straight into the string). The standard library of this platform offers no
// way to skip the fill of the added characters, so they are zeroed; callers must not rely on either.

#include <cstddef>
#include <string>

namespace stdx {

template <class C, class Tr, class A>
void uninitialized_resize(std::basic_string<C, Tr, A>& s, std::size_t n) {
    s.reserve(n);
    s.resize(n);
}

} // namespace stdx
