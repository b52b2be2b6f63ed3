#pragma once
// A photo date known only to the year, month, day, hour, minute or second: a time stamp, the level
// that says how much of it is meaningful, and optionally the date the photo had before it was first
// changed by hand. Stored as "<ISO basic time> <level>[ <ISO basic original time>]", without fractions
// of a second.
//
//     level  compact text          completed with
//     0      a full time stamp     nothing
//     1      YYYY                  "0101T000000"
//     2      YYYYMM                "01T000000"
//     3      YYYYMMDD              "T000000"
//     4      YYYYMMDDTHH           "0000"
//     5      YYYYMMDDTHHMM         "00"
//     6      YYYYMMDDTHHMMSS       nothing

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

namespace Data {

// The levels of the table above, as stored in "image_date_precision". A photo whose level is `whole`
// (0, also the column's default) counts as a photo without a date in the date summaries.
enum class date_precision : unsigned { whole, year, month, day, hour, minute, second };

constexpr unsigned level_of(date_precision p) {
    return static_cast<unsigned>(p);
}

class variable_precision_date {
  public:
    variable_precision_date(boost::posix_time::ptime time_, unsigned int precision_,
                            boost::optional<boost::posix_time::ptime> orig_time_);

    // The stored text.
    static std::string to_string(variable_precision_date const& d);
    // std::runtime_error "invalid variable precision date" unless the text has two or three parts.
    static variable_precision_date from_stored_string(std::string const& text);
    // A compact text with an optional level (clamped to 0..6; without one the text's length decides);
    // std::invalid_argument "invalid date format" for a length that fits no level.
    static variable_precision_date from_string(std::string const& text, boost::optional<long long> precision);

    friend bool operator==(variable_precision_date const& a, variable_precision_date const& b);

    boost::posix_time::ptime time;
    unsigned int precision;
    boost::optional<boost::posix_time::ptime> orig_time;
};

} // namespace Data
