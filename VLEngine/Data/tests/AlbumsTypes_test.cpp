/*
 * Checks the fixed table of album types against a copy of its rows written out here. Iteration has
 * to give the rows in the same order with the same flags and album orders, and find has to land on
 * the row with the same index, so the order of the expected vector is itself under test. Keys are
 * compared exactly; a key with no row gives end().
 */
#include "Data/AlbumsTypes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Data::Lib::AlbumsTypes;

struct expected_type {
    std::string type;
    std::string description;
    bool hierarchy;
    bool multi_membership;
    std::vector<std::string> album_order;
};

std::vector<expected_type> const expected{
    {"event", "Events", true, false, {"hierarchy", "date"}},
    {"place", "Places", true, false, {"hierarchy", "name"}},
    {"keyword", "Keywords", false, true, {"name"}},
    {"fixed", "Collections", true, true, {"hierarchy", "name"}},
};

TEST(AlbumsTypes, IteratesTheFourTypesInOrderWithTheirFlagsAndOrders) {
    std::size_t i = 0;
    for (auto const& t : AlbumsTypes{}) {
        // Stops before expected is read out of range if the table has grown; a table that has
        // shrunk is caught by the count after the loop.
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(t.type, expected[i].type);
        EXPECT_EQ(t.description, expected[i].description);
        EXPECT_EQ(t.hierarchy, expected[i].hierarchy) << t.type;
        EXPECT_EQ(t.multi_membership, expected[i].multi_membership) << t.type;
        EXPECT_EQ(t.album_order, expected[i].album_order) << t.type;
        ++i;
    }
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(AlbumsTypes::size(), 4u);
}

TEST(AlbumsTypes, FindsEachTypeByItsExactKey) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const it = AlbumsTypes::find(expected[i].type);
        ASSERT_NE(it, AlbumsTypes::end()) << expected[i].type;
        // The iterator must point into the table at the same index, not just at an equal row.
        EXPECT_EQ(it, AlbumsTypes::begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(it->description, expected[i].description);
    }
    EXPECT_EQ(AlbumsTypes::find("fixed")->description, "Collections");
    EXPECT_EQ(AlbumsTypes::find(AlbumsTypes::keyword)->album_order.size(), 1u);
    EXPECT_FALSE(AlbumsTypes::find(AlbumsTypes::keyword)->hierarchy);
}

TEST(AlbumsTypes, UnknownKeysGiveEnd) {
    // Near misses: other letter case, a plural, a trailing blank, a description and a name from
    // album_order.
    for (char const* key : {"Fixed", "", "EVENT", "events", "fixed ", "Collections", "name"})
        EXPECT_EQ(AlbumsTypes::find(key), AlbumsTypes::end()) << '"' << key << '"';
}

TEST(AlbumsTypes, TypeKeyConstants) {
    EXPECT_EQ(AlbumsTypes::event, "event");
    EXPECT_EQ(AlbumsTypes::place, "place");
    EXPECT_EQ(AlbumsTypes::keyword, "keyword");
    EXPECT_EQ(AlbumsTypes::fixed, "fixed");
}

} // namespace
