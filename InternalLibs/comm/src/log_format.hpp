#pragma once
// The printer settings of received and sent message log lines: strings cut at 128 characters, at most 3
// array items, binaries as "BINARY", the indent of two blanks. Values under secret keys are masked by
// the printer itself.

#include "json/describe.hpp"
#include "json/print.hpp"

#include <ostream>

namespace comm::detail {

struct log_settings {};

inline std::ostream& operator<<(std::ostream& os, log_settings) {
    return os << json::max_length(128) << json::max_items(3) << json::binary_text("BINARY")
              << json::indent("  ");
}

inline constexpr log_settings log_format{};

} // namespace comm::detail
