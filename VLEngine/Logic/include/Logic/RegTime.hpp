#pragma once
// Time texts in the ISO 8601 basic form that the account server and peers' records use: 8 date digits,
// "T", 6 time digits and an optional fraction of a second after "." or "," ("20130131T100001",
// "20130131T100001.25").
//
//     boost::posix_time::ptime const t = Logic::get_ptime(record["ImageDate"]);

#include "json/value.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

namespace Logic {

// The time of a text value: json::bad_get for a value that is no text, std::invalid_argument "invalid
// date-time" for a text of another form or naming no valid calendar time.
boost::posix_time::ptime get_ptime(json::value const& value);
// None for null; otherwise as get_ptime.
boost::optional<boost::posix_time::ptime> get_optional_ptime(json::value const& value);

} // namespace Logic
