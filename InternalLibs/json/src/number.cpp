/*
 * Turns numbers into JSON text: reals take their shortest round-trip digits and are laid out here
 * in plain or exponent form, while integers go straight through std::to_chars. The append
 * functions format into a local buffer and add the result to a string.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

std::size_t format_real(double v, char* out) noexcept {
    // JSON has no text for NaN or infinity.
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
    char sci[number_text_max];
    char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char const* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[24];
    std::size_t n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    // std::from_chars rejects a leading '+', so that sign is skipped, while a '-' is kept for it
    // to read.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp);

    if (exp < -4 || exp >= 16) {
        std::size_t const len = static_cast<std::size_t>(sci_end - sci);
        std::memcpy(out, sci, len);
        return len;
    }
    if (exp >= 0) {
        // 1234.5 has digits 12345 and exp 3, so whole is 4 and the point follows 1234; 100 has the
        // single digit 1 and gets two zeros and no point.
        std::size_t const whole = static_cast<std::size_t>(exp) + 1;
        if (n <= whole) {
            std::memcpy(o, digits, n);
            o += n;
            for (std::size_t i = n; i < whole; ++i)
                *o++ = '0';
        } else {
            std::memcpy(o, digits, whole);
            o += whole;
            *o++ = '.';
            std::memcpy(o, digits + whole, n - whole);
            o += n - whole;
        }
    } else {
        *o++ = '0';
        *o++ = '.';
        for (int i = -1; i > exp; --i)
            *o++ = '0';
        std::memcpy(o, digits, n);
        o += n;
    }
    return static_cast<std::size_t>(o - out);
}

void append_real(std::string& out, double v) {
    char buf[number_text_max];
    out.append(buf, format_real(v, buf));
}

std::size_t format_integer(long long v, char* out) noexcept {
    return static_cast<std::size_t>(std::to_chars(out, out + number_text_max, v).ptr - out);
}

void append_integer(std::string& out, long long v) {
    char buf[number_text_max];
    out.append(buf, format_integer(v, buf));
}

} // namespace json
