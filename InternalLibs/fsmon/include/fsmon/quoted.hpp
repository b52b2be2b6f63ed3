#pragma once
// Paths in log lines: inside double quotes, with "&" escaping a quote or itself.

#include <filesystem>
#include <iomanip>

namespace fsmon {

inline auto quoted(std::filesystem::path const& p) {
    return std::quoted(p.native(), '"', '&');
}

} // namespace fsmon
