/*
 * Turns JSON date-time text such as 20240131T235959, with an optional fraction, into a boost
 * ptime. A strict check of the form comes first and boost then judges the values; text that fails
 * either step ends in std::invalid_argument. The optional variant maps JSON null to none and is
 * otherwise just as strict.
 */
#include "Logic/RegTime.hpp"

#include <boost/date_time/posix_time/time_parsers.hpp>

#include <cctype>
#include <stdexcept>
#include <string>

namespace Logic {

namespace {

bool is_digit(char c) {
    // The cast is needed because std::isdigit is undefined for negative char values.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Whether the text has exactly the basic form, fraction included.
bool basic_form(std::string const& text) {
    if (text.size() < 15 || text[8] != 'T') return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && !is_digit(text[i])) return false;
    if (text.size() == 15) return true;
    if (text[15] != '.' && text[15] != ',') return false;
    // A separator must be followed by at least one digit.
    if (text.size() == 16) return false;
    for (std::size_t i = 16; i < text.size(); ++i)
        if (!is_digit(text[i])) return false;
    return true;
}

} // namespace

boost::posix_time::ptime get_ptime(json::value const& value) {
    std::string text = value.get<json::string>().str();
    if (!basic_form(text)) throw std::invalid_argument("invalid date-time");
    // Index 15 is the separator; a comma becomes a point, so the parser sees one form.
    if (text.size() > 15) text[15] = '.';
    try {
        boost::posix_time::ptime const t = boost::posix_time::from_iso_string(text);
        if (t.is_special()) throw std::invalid_argument("invalid date-time");
        return t;
    } catch (std::invalid_argument const&) {
        throw;
    } catch (std::exception const&) {
        // Month 13, day 32 and the like.
        throw std::invalid_argument("invalid date-time");
    }
}

boost::optional<boost::posix_time::ptime> get_optional_ptime(json::value const& value) {
    if (value.is_null()) return boost::none;
    return get_ptime(value);
}

} // namespace Logic
