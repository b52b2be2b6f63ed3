#pragma once
// The engine's always-on assertion. A failed check is logged at ERROR and thrown as
// applog::assertion_failure; it never ends the process by itself and no build setting removes it.
//
//     APPLOG_ASSERT(it->size() == 2);
//
// This header is deliberately tiny: it needs no other applog header.

#include <exception>
#include <memory>
#include <string>

namespace applog {

class assertion_failure : public std::exception {
  public:
    explicit assertion_failure(std::string text);
    ~assertion_failure() override;
    const char* what() const noexcept override;

  private:
    // Shared so that copying the exception never throws.
    std::shared_ptr<const std::string> m_text;
};

// Logs "ASSERT FAILED [file:line function] condition" at ERROR and throws assertion_failure with
// the same text. No other exception leaves it.
[[noreturn]] void assertion_failed(const char* condition, const char* function, const char* file, int line);

} // namespace applog

#define APPLOG_ASSERT(cond)                                                                                  \
    (static_cast<bool>(cond) ? static_cast<void>(0)                                                          \
                             : ::applog::assertion_failed(#cond, __PRETTY_FUNCTION__, __FILE__, __LINE__))
