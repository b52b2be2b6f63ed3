#pragma once
// Failures of the face library and of the raw-image library, as exceptions that carry the library's
// result code. Every wrapper passes the code of its one C call through a check right after the call: 0
// returns, any other code writes one ERROR entry
//
//     Visimark Exception <code>: <the library's text for the code>
//     <TAB><the C call as the wrapper writes it>
//
// and throws. Catch vmk::exception for both kinds; what() is the library's own text for the code.

#include "vmk_sdk.h"

#include <exception>

namespace vmk {

// The common base; nothing throws it by itself.
class exception : public std::exception {};

// A face library result code; what() is vmk_error_message of the code.
class error : public exception {
  public:
    explicit error(vmk_error_type code) noexcept : code_(code) {}
    vmk_error_type code() const noexcept { return code_; }
    const char* what() const noexcept override;

  private:
    vmk_error_type code_;
};

// A raw-image library result code; what() is vmk_raw_image_error_message of the code.
class raw_image_error : public exception {
  public:
    explicit raw_image_error(vmk_raw_image_error_type code) noexcept : code_(code) {}
    vmk_raw_image_error_type code() const noexcept { return code_; }
    const char* what() const noexcept override;

  private:
    vmk_raw_image_error_type code_;
};

namespace detail {
[[noreturn]] void fail(vmk_error_type code, char const* call);
[[noreturn]] void fail_raw_image(vmk_raw_image_error_type code, char const* call);
} // namespace detail

// `call` is the call text: a TAB, the C function's name and its argument list.
inline void check_result(vmk_error_type code, char const* call) {
    if (code != 0) detail::fail(code, call);
}

inline void check_raw_image_result(vmk_raw_image_error_type code, char const* call) {
    if (code != 0) detail::fail_raw_image(code, call);
}

} // namespace vmk
