/*
 * Holds a date together with the level to which it is known, and converts it to and from text.
 * from_string accepts compact ISO text that may stop at the year, month, day, hour, minute or
 * second and fills it up to a full time. to_string and from_stored_string use the stored form:
 * time, level and an optional original time, separated by spaces. Both parsers leave checking the
 * date itself to Boost.
 */
#include "Data/VariablePrecisionDate.hpp"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

namespace Data {

namespace {

constexpr long long highest_level = level_of(date_precision::second);

// The ISO basic text without a fraction of a second.
std::string whole_seconds(boost::posix_time::ptime const& t) {
    std::string text = boost::posix_time::to_iso_string(t);
    std::string::size_type const cut = text.find_first_of(".,");
    if (cut != std::string::npos) text.erase(cut);
    return text;
}

// Describes how a level's text is cut and completed: the prefix of this length plus the completion
// gives 15 characters, as in "202405" + "01T000000".
struct level_form {
    std::string::size_type length; // of the compact text, and the prefix kept
    char const* completion;
};

// Indexed by level; levels 0 and 6 keep the text as it is.
level_form const levels[] = {
    {0, ""}, {4, "0101T000000"}, {6, "01T000000"}, {8, "T000000"}, {11, "0000"}, {13, "00"}, {15, ""},
};

} // namespace

variable_precision_date::variable_precision_date(boost::posix_time::ptime time_, unsigned int precision_,
                                                 boost::optional<boost::posix_time::ptime> orig_time_)
    : time(time_), precision(precision_), orig_time(std::move(orig_time_)) {}

// Writes for example "20240501T000000 2", with a third part if there is an original time.
// Fractions of a second are dropped, so a time that has one does not compare equal after being
// read back.
std::string variable_precision_date::to_string(variable_precision_date const& d) {
    std::string out = whole_seconds(d.time);
    out += ' ';
    out += std::to_string(d.precision);
    if (d.orig_time) {
        out += ' ';
        out += whole_seconds(*d.orig_time);
    }
    return out;
}

variable_precision_date variable_precision_date::from_stored_string(std::string const& text) {
    std::istringstream in(text);
    std::vector<std::string> parts;
    for (std::string part; in >> part;)
        parts.push_back(part);
    // The time and the level are required; the original time is the optional third part.
    if (parts.size() < 2 || parts.size() > 3) throw std::runtime_error("invalid variable precision date");
    boost::optional<boost::posix_time::ptime> orig;
    if (parts.size() == 3) orig = boost::posix_time::from_iso_string(parts[2]);
    return variable_precision_date(boost::posix_time::from_iso_string(parts[0]),
                                   boost::lexical_cast<std::uint32_t>(parts[1]), orig);
}

variable_precision_date variable_precision_date::from_string(std::string const& text,
                                                             boost::optional<long long> precision) {
    long long level = level_of(date_precision::whole);
    if (precision) {
        // Out-of-range levels are pulled in: 9 becomes 6 and -1 becomes 0.
        level = std::clamp(*precision, 0LL, highest_level);
    } else {
        bool found = false;
        // Without a given level the length decides: "20240531T10" has 11 characters and gives
        // level 4. Starting at the year keeps empty text from matching level 0.
        for (long long l = level_of(date_precision::year); l <= highest_level && !found; ++l)
            if (levels[l].length == text.size()) {
                level = l;
                found = true;
            }
        if (!found) throw std::invalid_argument("invalid date format");
    }
    std::string completed = text;
    if (level >= level_of(date_precision::year) && level <= level_of(date_precision::minute)) {
        level_form const& f = levels[level];
        // Text may be more exact than the level but not less: "20240531" at level 2 becomes
        // "20240501T000000", while "2024" at level 2 is refused.
        if (text.size() < f.length) throw std::invalid_argument("invalid date format");
        completed = text.substr(0, f.length) + f.completion;
    }
    return variable_precision_date(boost::posix_time::from_iso_string(completed),
                                   static_cast<unsigned>(level), boost::none);
}

bool operator==(variable_precision_date const& a, variable_precision_date const& b) {
    return a.time == b.time && a.precision == b.precision && a.orig_time == b.orig_time;
}

} // namespace Data
