// Variable-precision dates: compact texts, stored texts and their failures.

#include "Data/VariablePrecisionDate.hpp"
#include "Data/VariablePrecisionDateTypeOps.hpp"

#include <gtest/gtest.h>

#include "DataTestSupport.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using boost::posix_time::from_iso_string;
using Data::variable_precision_date;

using data_test::failure_of;
// Without a given precision the length of the text decides the level: 4 characters give 1 (year),
// 6 give 2, 8 give 3, 11 give 4, 13 give 5 and 15 give 6.
TEST(VariablePrecisionDate, CompactTexts) {
    struct compact_case {
        std::string text;
        boost::optional<long long> precision;
        std::string time; // ISO basic, or the failure text
        unsigned level;
    };
    // A given precision is first brought into 0 to 6, so 9 counts as 6 and -2 as 0. Level 3 cuts
    // 10:11:12 back to midnight, while level 0 keeps the full time. "2013" only reaches level 1,
    // so asking it for 2 fails.
    compact_case const cases[] = {
        {"2013", boost::none, "20130101T000000", 1},
        {"201304", boost::none, "20130401T000000", 2},
        {"20130405", boost::none, "20130405T000000", 3},
        {"20130405T10", boost::none, "20130405T100000", 4},
        {"20130405T1011", boost::none, "20130405T101100", 5},
        {"20130405T101112", boost::none, "20130405T101112", 6},
        {"20130405T101112", 9LL, "20130405T101112", 6},
        {"20130405T101112", -2LL, "20130405T101112", 0},
        {"20130405T101112", 3LL, "20130405T000000", 3},
        {"2013", 2LL, "invalid date format", 0},
    };
    for (auto const& c : cases) {
        if (c.time == "invalid date format") {
            EXPECT_EQ(failure_of([&] { variable_precision_date::from_string(c.text, c.precision); }), c.time);
            // Skips the comparison below, where the failure text would be parsed as a time.
            continue;
        }
        variable_precision_date const d = variable_precision_date::from_string(c.text, c.precision);
        EXPECT_EQ(d.time, from_iso_string(c.time)) << c.text;
        EXPECT_EQ(d.precision, c.level) << c.text;
        EXPECT_FALSE(d.orig_time);
    }
    // Every length here falls between or beyond the accepted ones.
    for (std::size_t length : {5u, 7u, 9u, 10u, 12u, 14u, 16u})
        EXPECT_EQ(failure_of([&] {
                      // The constructor takes the first `length` characters, so 9 gives
                      // "20130405T" and 14 gives "20130405T10111", with half a seconds field.
                      variable_precision_date::from_string(std::string("20130405T1011129", length),
                                                           boost::none);
                  }),
                  "invalid date format")
            << length;
}

// A stored text is the time, the precision and, when present, the original time, separated by
// spaces.
TEST(VariablePrecisionDate, StoredTexts) {
    variable_precision_date const plain(from_iso_string("20130405T101112"), 6, boost::none);
    EXPECT_EQ(variable_precision_date::to_string(plain), "20130405T101112 6");
    variable_precision_date const fraction(from_iso_string("20130405T101112.75"), 2,
                                           from_iso_string("20010101T000001.5"));
    // Fractions are cut off, not rounded: 12.75 seconds are stored as 12.
    EXPECT_EQ(variable_precision_date::to_string(fraction), "20130405T101112 2 20010101T000001");
    // Runs of several spaces count as one separator.
    EXPECT_EQ(
        variable_precision_date::from_stored_string("20130405T101112   2  20010101T000001"),
        variable_precision_date(from_iso_string("20130405T101112"), 2, from_iso_string("20010101T000001")));
    EXPECT_EQ(variable_precision_date::from_stored_string(variable_precision_date::to_string(plain)), plain);
    // Equality covers all three parts: the same time with another precision, or with an original
    // time added, is a different date.
    EXPECT_FALSE(plain == variable_precision_date(plain.time, 5, boost::none));
    EXPECT_FALSE(plain == variable_precision_date(plain.time, 6, plain.time));
    // One field, four fields and an empty text are refused, as two or three are needed.
    for (char const* bad : {"20130405T101112", "20130405T101112 6 20130405T101112 1", ""})
        EXPECT_EQ(failure_of([&] { variable_precision_date::from_stored_string(bad); }),
                  "invalid variable precision date")
            << bad;
    // Asks only for some failure, leaving the message open when the precision is not a number.
    EXPECT_NE(failure_of([] { variable_precision_date::from_stored_string("20130405T101112 x"); }), "none");
    EXPECT_EQ(dba::type_ops<variable_precision_date>::sql_literal(plain),
              (dba::literal_pair{"20130405T101112 6", true}));
}

} // namespace
