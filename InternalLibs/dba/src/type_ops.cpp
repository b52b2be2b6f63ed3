/*
 * Converts binary, time and JSON values to database text, and reads times and JSON back. Times and
 * JSON each have a writer and a reader that must agree on one format. JSON has two readers that
 * treat bad text differently, and a separate short form for display that is built on the same
 * encoder as the stored text.
 */
#include "dba/type_ops.hpp"

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include "applog/logger.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

namespace dba {

using applog::log_level;

// Each byte gives two uppercase digits, high half first: the bytes 0A FF become X'0AFF', and an
// empty value becomes X''. The loop variable is unsigned because a negative char would index
// before the digit table.
literal_pair type_ops<stdx::binary>::sql_literal(stdx::binary const& v) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : v) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    out += "'";
    return {out, false};
}

namespace detail {

namespace {

// Fills the field from its last digit backwards, so short numbers get leading zeros: 7 in width 2
// gives "07". Digits beyond the width are dropped, and no terminator is written.
char* put_digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

} // namespace

// The ISO form without fractional seconds, "YYYYMMDDTHHMMSS". Every writer of a time column goes through
// here, so the text is put together by hand: the stream formatter costs more than the insert itself.
// Special values keep the formatter's own texts ("not-a-date-time", "+infinity", "-infinity").
std::string ptime_to_db(boost::posix_time::ptime const& t) {
    // Special values have no calendar fields to split, so they must leave before the date is taken
    // apart.
    if (t.is_special()) return boost::posix_time::to_iso_string(t);
    auto const ymd = t.date().year_month_day();
    boost::posix_time::time_duration const day_time = t.time_of_day();
    // 4+2+2 date digits, the T and 2+2+2 time digits fill exactly 15 characters; the string is
    // built from the two pointers, so no terminator is needed.
    char text[15];
    char* out = put_digits(text, ymd.year, 4); // the calendar's years run from 1400 to 9999
    out = put_digits(out, ymd.month, 2);
    out = put_digits(out, ymd.day, 2);
    *out++ = 'T';
    out = put_digits(out, static_cast<unsigned>(day_time.hours()), 2);
    out = put_digits(out, static_cast<unsigned>(day_time.minutes()), 2);
    out = put_digits(out, static_cast<unsigned>(day_time.seconds()), 2);
    return std::string(text, out);
}

boost::posix_time::ptime ptime_from_db(std::string const& text) {
    return boost::posix_time::from_iso_string(text);
}

std::string json_to_db(json::value const& v) {
    std::string out;
    json::encode(out, v);
    return out;
}

// A decoding error is logged and turned into a default-constructed value, so the caller cannot
// tell bad text by an exception.
json::value json_from_db(std::string const& text) {
    try {
        return json::decode_json(text.data(), text.size());
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << "dba: failed to parse json data: '" << text << "' " << e.what();
    } catch (...) {
        APPLOG(log_level::error) << "dba: failed to parse json data: '" << text << "' unknown exception";
    }
    return json::value();
}

// Unlike json_from_db, this lets decoding errors reach the caller. A wrong kind is only logged,
// and the value is still returned as decoded.
json::value json_from_db_expecting(std::string const& text, json::kind expected) {
    json::value v = json::decode_json(text.data(), text.size());
    if (v.kind() != expected)
        APPLOG(log_level::error) << "dba: expected json "
                                 << (expected == json::kind::object ? "object" : "array") << " but got "
                                 << v.type_name().c_str() << " '" << text << "'";
    return v;
}

literal_pair json_display(json::value const& v) {
    switch (v.kind()) {
    case json::kind::array:
        return {"ARRAY", false};
    case json::kind::object:
        return {"OBJECT", false};
    case json::kind::binary:
        return {"BASE64", false};
    case json::kind::string:
        // A string of 256 is still shown in full; from 257 on the label stands in for it.
        if (v.get<json::string>().length() > 256) return {"STRING", false};
        break;
    case json::kind::null:
    case json::kind::boolean:
    case json::kind::integer:
    case json::kind::real:
        break;
    }
    return {json_to_db(v), true};
}

} // namespace detail
} // namespace dba
