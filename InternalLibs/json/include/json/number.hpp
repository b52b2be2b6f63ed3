#pragma once

// The one formatting of numbers for every JSON writer of the engine (the whole-value writer, the
// streaming encoders and the log printer), so that what one writes the others read back unchanged.
//
// A real is written with the shortest digits that read back to the same double, laid out as Python's
// repr lays them out (plain digits for decimal exponents from -4 to 15, otherwise d.ddde+XX), except that a
// whole real has no ".0": 2.0 gives 2, 0.1 gives 0.1, 1e+16 stays 1e+16. NaN and the infinities have
// no JSON text and are written as null.

#include <cstddef>
#include <string>

namespace json {

// Room that format_real and format_integer need at most.
inline constexpr std::size_t number_text_max = 32;

// Writes the text of a real into out (room for number_text_max characters); returns its length.
std::size_t format_real(double v, char* out) noexcept;
// Appends the text of a real.
void append_real(std::string& out, double v);

// Decimal digits with a leading "-" for negative values.
std::size_t format_integer(long long v, char* out) noexcept;
void append_integer(std::string& out, long long v);

} // namespace json
