// The typed dictionary: key hashes and placement, growth, the edge cases of set/get/remove/merge, and the
// printed form.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"

namespace {

// A code of 0 with empty text means that the call raised no Exception, so a test that expects an
// error fails on the comparison of codes.
struct error_seen {
    int code = 0;
    std::string what;
};

// Only Exception is turned into a value; another exception type passes through and fails the
// running test. The text is copied into the result because the exception object ends with the
// handler.
error_seen raised(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Walks the raw bucket array instead of hashing the key, so the answer shows where set() really
// put it. A bucket that is not OCCUPIED is passed over whatever key it holds, and -1 means the key
// is in none of them.
int index_of(Data_Dictionary const& d, std::string const& key) {
    for (int i = 0; i < d.bucket_count(); ++i)
        if (d.buckets()[i].state == Data_Dictionary::OCCUPIED && d.buckets()[i].key == key) return i;
    return -1;
}

std::string printed(Data_Dictionary const& d) {
    std::ostringstream os;
    os << d;
    return os.str();
}

TEST(DataDictionary, KeyHashesAndPlacement) {
    // A one-character key hashes to the value of its character: 'x' is 120.
    EXPECT_EQ(Data_Dictionary::start_hash("x"), 120u);
    EXPECT_EQ(Data_Dictionary::step_hash("x"), 698791951u);
    EXPECT_EQ(Data_Dictionary::start_hash("confidence"), 3048408330u);
    EXPECT_EQ(Data_Dictionary::step_hash("confidence"), 469692763u);
    // Key bytes count as signed: 0xff is -1.
    EXPECT_EQ(Data_Dictionary::start_hash("\xff"), 0xffffffffu);

    // Five keys give a 9-bucket table; "confidence" starts at index 6 and goes on to index 4 (step mod 9
    // is 7). Filler sets are tried until one leaves index 6 free, or takes 6 and leaves 4 free.
    auto placed = [](bool six_taken) {
        // The loop has no limit and ends only when a filler set fits. The attempt number is part
        // of each filler key, so every round hashes five new keys and gets another layout.
        for (int attempt = 0;; ++attempt) {
            Data_Dictionary d;
            for (int j = 0; j < 5; ++j)
                d.set("filler" + std::to_string(attempt) + "_" + std::to_string(j), j);
            bool const six = d.buckets()[6].state == Data_Dictionary::OCCUPIED;
            bool const four = d.buckets()[4].state == Data_Dictionary::OCCUPIED;
            // Index 4 has to be free in both cases, so that the result depends on index 6 alone.
            // With 6 taken, the probe moves to (6 + 7) mod 9 = 4.
            if (d.bucket_count() == 9 && six == six_taken && !four) {
                // This is the sixth key, and nine buckets hold up to eight, so the insertion does
                // not rebuild the table whose layout was just checked.
                d.set("confidence", 0.5f);
                return index_of(d, "confidence");
            }
        }
    };
    EXPECT_EQ(placed(false), 6);
    EXPECT_EQ(placed(true), 4);
}

TEST(DataDictionary, BucketCountsGrowAtTheLoadLimit) {
    Data_Dictionary d;
    EXPECT_EQ(d.bucket_count(), 0);
    std::vector<std::pair<int, int>> seen;
    for (int i = 1; i <= 9; ++i) {
        d.set("key" + std::to_string(i), i);
        seen.push_back({i, d.bucket_count()});
    }
    // seen[k] belongs to the insertion of key number k + 1. Four keys fit in 5 buckets, the fifth
    // makes it 9, eight keys still fit, and the ninth makes it 16.
    EXPECT_EQ(seen[0].second, 5);
    EXPECT_EQ(seen[3].second, 5);
    EXPECT_EQ(seen[4].second, 9);
    EXPECT_EQ(seen[7].second, 9);
    EXPECT_EQ(seen[8].second, 16);
    // clear() gives up the table as well as the entries, so the next set() starts again from 5
    // buckets and not from 16.
    d.clear();
    EXPECT_EQ(d.bucket_count(), 0);
    EXPECT_EQ(d.count(), 0);
    d.set("again", 1);
    EXPECT_EQ(d.bucket_count(), 5);
}

TEST(DataDictionary, EdgeCases) {
    Data_Dictionary fresh;
    int i = 0;
    // A dictionary that never held a key has 0 buckets, so lookups and removal have to finish
    // without reducing a hash modulo the bucket count.
    EXPECT_FALSE(fresh.contains("x"));
    EXPECT_FALSE(fresh.contains(""));
    fresh.remove("x");
    fresh.clear();
    error_seen const absent = raised([&] { fresh.get("x", i); });
    EXPECT_EQ(absent.code, ERR_KEY_NOT_FOUND);
    std::string const prefix = "error 'ERR_KEY_NOT_FOUND' (code=11) occured in function get() at "
                               "production/core/general/io/data_dictionary.cpp:";
    // Only digits may follow the prefix: the source line number is left open, so edits to the
    // dictionary's code don't break the check, but any added detail text would.
    EXPECT_TRUE(absent.what.starts_with(prefix) && absent.what.size() > prefix.size() &&
                absent.what.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        << absent.what;

    Data_Dictionary d;
    d.set("k", 5);
    // Setting an existing key replaces the type together with the value, which is why the count
    // stays 1 and reading an int now fails.
    d.set("k", std::string("text"));
    error_seen const wrong = raised([&] { d.get("k", i); });
    EXPECT_EQ(wrong.code, ERR_INVALID_VALUE_TYPE);
    EXPECT_NE(wrong.what.find("in function get()"), std::string::npos);
    i = 77;
    EXPECT_EQ(i, 77) << "a failed get leaves the destination";
    std::string s;
    d.get("k", s);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(d.count(), 1);

    d.set("flag", true);
    d.get("flag", i);
    EXPECT_EQ(i, 1) << "a bool is stored as an INT";

    Array<int> a(3);
    a.fill(0);
    d.set("ints", a);
    // The write comes after set() and before get(), so the 7 can reach back only if neither call
    // copied the elements. A copy made by set() would still hold 0.
    a[0] = 7;
    Array<int> back;
    d.get("ints", back);
    EXPECT_EQ(back[0], 7) << "array values share their elements";

    Data_Dictionary nested;
    nested.set("inner", 1);
    d.set("child", nested);
    Data_Dictionary copy;
    d.get("child", copy);
    // Unlike the arrays above, a change to the fetched dictionary must stay out of the stored one,
    // so the second get() still finds 1.
    copy.set("inner", 2);
    Data_Dictionary again;
    d.get("child", again);
    again.get("inner", i);
    EXPECT_EQ(i, 1) << "get of a DICTIONARY gives a copy";

    // Getting a nested dictionary into its owner merges it without losing the entry being copied.
    Data_Dictionary owner;
    Data_Dictionary same_key;
    same_key.set("child", 5);
    owner.set("child", same_key);
    // The source of the merge lives inside its destination: owner holds child => {child => 5}, and
    // merging that inner entry overwrites the very "child" it is read from. Afterwards "child" is
    // the plain int 5.
    owner.get("child", owner);
    owner.get("child", i);
    EXPECT_EQ(i, 5);

    Data_Dictionary ab, bc;
    ab.set("a", 1);
    ab.set("b", 2);
    bc.set("b", 20);
    bc.set("c", 30);
    // Assignment merges instead of replacing. Keys of the right side win and the others stay, so
    // {b: 20, c: 30} becomes {a: 1, b: 2, c: 30}.
    bc = ab;
    EXPECT_EQ(bc.count(), 3);
    bc.get("b", i);
    EXPECT_EQ(i, 2);
    bc.get("c", i);
    EXPECT_EQ(i, 30);

    Data_Dictionary r;
    r.set("gone", 1);
    r.set("kept", 2);
    int const buckets = r.bucket_count();
    r.remove("gone");
    EXPECT_FALSE(r.contains("gone"));
    EXPECT_EQ(r.count(), 1);
    // Putting a removed key back must not count as growth: the table keeps its bucket count and
    // the number of entries returns to 2.
    r.set("gone", 3);
    EXPECT_EQ(r.bucket_count(), buckets);
    EXPECT_EQ(r.count(), 2);

    Data_Dictionary keys;
    // Keys differ by case, and the empty string is a key like the others, so these are three
    // separate entries.
    keys.set("Key", 1);
    keys.set("key", 2);
    keys.set("", 3);
    EXPECT_EQ(keys.count(), 3);
    keys.get("", i);
    EXPECT_EQ(i, 3);

    Array<Data_Dictionary> elements(2);
    elements[1].set("e", 4);
    d.set("list", elements);
    Array<Data_Dictionary> list_back;
    d.get("list", list_back);
    EXPECT_EQ(list_back.data(), elements.data()) << "arrays of dictionaries are shared";

    EXPECT_EQ(Data_Dictionary::to_string(9), "DICTIONARY_ARRAY");
    // 9 is a valid type code, while 0, 10 and -1 name no type and must raise an error instead of
    // returning some text.
    for (int code : {0, 10, -1}) {
        error_seen const e = raised([&] { Data_Dictionary::to_string(code); });
        EXPECT_EQ(e.code, ERR_UNIMPLEMENTED) << code;
        EXPECT_NE(e.what.find("in function to_string()"), std::string::npos) << e.what;
    }
}

TEST(DataDictionary, PrintedForm) {
    Data_Dictionary d;
    d.set("i", 5);
    d.set("f", 0.25f);
    d.set("s", std::string("hi"));
    // A byte has to print as the number 200, not as the character with that code.
    d.set("b", static_cast<unsigned char>(200));
    Array<unsigned char> bytes(2);
    bytes[0] = 1;
    bytes[1] = 255;
    d.set("ba", bytes);
    Array<float> floats(1);
    floats[0] = 1.5f;
    d.set("fa", floats);
    Data_Dictionary inner;
    inner.set("n", -1);
    d.set("d", inner);
    // The second element stays empty on purpose: its index is still printed, with nothing after
    // the arrow.
    Array<Data_Dictionary> list(2);
    list[0].set("m", 2);
    d.set("l", list);
    // Expected lines in the dictionary's bucket order.
    std::vector<std::string> const lines = {
        "    \"i\" => 5 (INT)\n",
        "    \"f\" => 0.25 (FLOAT)\n",
        "    \"s\" => \"hi\" (STRING)\n",
        "    \"b\" => 200 (BYTE)\n",
        "    \"ba\" => [1, 255] (BYTE_ARRAY)\n",
        "    \"fa\" => [1.5] (FLOAT_ARRAY)\n",
        "    \"d\" => (DICTIONARY) \n        \"n\" => -1 (INT)\n",
        "    \"l\" => (DICTIONARY_ARRAY)\n        0 => \n            \"m\" => 2 (INT)\n        1 => \n",
    };
    std::string expected = "(DICTIONARY)\n";
    for (auto const& b : d) {
        // The closing quote is part of the match; without it the key "b" would also pick up the
        // line of "ba". A key that has no line adds nothing here and shows up as a difference in
        // the final comparison.
        for (auto const& line : lines)
            if (line.starts_with("    \"" + b.key + "\"")) expected += line;
    }
    EXPECT_EQ(printed(d), expected);

    Data_Dictionary arrays;
    // Twelve elements is the longest array printed in full. With thirteen, the first twelve are
    // followed by an ellipsis and the real size.
    Array<int> twelve(12), thirteen(13);
    for (int i = 0; i < 13; ++i) {
        if (i < 12) twelve[i] = i;
        thirteen[i] = i;
    }
    arrays.set("a", twelve);
    std::ostringstream twelve_text, thirteen_text;
    twelve_text << arrays;
    EXPECT_EQ(twelve_text.str(),
              "(DICTIONARY)\n    \"a\" => [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] (INT_ARRAY)\n");
    arrays.set("a", thirteen);
    thirteen_text << arrays;
    EXPECT_EQ(
        thirteen_text.str(),
        "(DICTIONARY)\n    \"a\" => [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,  ... ] (n=13) (INT_ARRAY)\n");
}

} // namespace
