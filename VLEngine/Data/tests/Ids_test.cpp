// Typed ids: the json forms every reader accepts, the tagged integers, failures and table columns.

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/lexical_cast.hpp>

#include "applog/sink.hpp"
#include "dba/column.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/errors.hpp"

namespace ids_test_cases {

namespace {

using Data::Lib::AlbumId;
using Data::Lib::ImageId;

// Builds the object form of an id, for example {"a":5}.
json::value object_of(char const* key, long long n) {
    json::object o;
    o[json::string(key)] = json::value(n);
    return json::value(std::move(o));
}

json::value array_of(json::value a, json::value b) {
    return json::value(json::array{std::move(a), std::move(b)});
}

// Turns the outcome into a text that tables can compare. An invalid_argument keeps its message
// because callers check it; the other two are told apart by type alone. Further exception types
// pass through and fail the test.
std::string failure_of(std::function<void()> const& f) {
    try {
        f();
    } catch (std::invalid_argument const& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (json::bad_get const&) {
        return "bad_get";
    } catch (boost::bad_lexical_cast const&) {
        return "bad_lexical_cast";
    }
    return "none";
}

// Takes messages from the error level up and skips partial writes, so an entry in lines is a whole
// message.
struct lines_sink : applog::filter_sink {
    lines_sink() : filter_sink(applog::log_level::error) {}
    void write(std::string const& text, bool partial, bool) override {
        if (!partial) lines.push_back(text);
    }
    std::vector<std::string> lines;
};

TEST(Ids, ReadingEveryForm) {
    struct read_case {
        char const* what;
        json::value v;
        long long album; // when `failure` is empty
        std::string failure;
    };
    // A positive integer holds the id times 16 plus a tag for its kind in the low four bits: 83 =
    // 5 * 16 + 3 is album 5, and 85 = 5 * 16 + 5 is image 5, which an album id refuses. A negative
    // integer has no tag and is taken as it is. In strings the token is matched first and the rest
    // must be a number, so "ah5" fails on "h5" while "xa5" already fails on the token.
    read_case const cases[] = {
        {"object", object_of("a", 5), 5, ""},
        {"array", array_of(json::value("a"), json::value(5)), 5, ""},
        {"string", json::value("a5"), 5, ""},
        {"tagged integer", json::value(83), 5, ""},
        {"negative string", json::value("a-3"), -3, ""},
        {"negative integer", json::value(-3), -3, ""},
        {"image tag", json::value(85), 0, "invalid_argument: invalid id"},
        {"zero", json::value(0), 0, "invalid_argument: invalid id"},
        {"three elements", json::value(json::array{json::value("a"), json::value(5), json::value(6)}), 0,
         "invalid_argument: invalid id"},
        {"other token", array_of(json::value("i"), json::value(5)), 0, "invalid_argument: invalid id"},
        {"number first", array_of(json::value(5), json::value("a")), 0, "bad_get"},
        {"array handle", json::value("ah5"), 0, "bad_lexical_cast"},
        {"text before the token", json::value("xa5"), 0, "invalid_argument: invalid id"},
        {"token alone", json::value("a"), 0, "bad_lexical_cast"},
        {"another kind's token", object_of("i", 5), 0, "invalid_argument: invalid id"},
        {"empty object", json::value(json::object()), 0, "invalid_argument: invalid id"},
        {"member of another type", json::value(json::object{{json::string("a"), json::value("5")}}), 0,
         "bad_get"},
        {"null", json::value(), 0, "bad_get"},
        {"real", json::value(83.0), 0, "bad_get"},
    };
    for (auto const& c : cases) {
        long long got = 0;
        // If the constructor throws, the assignment does not happen and got stays 0, so the value
        // is compared just for the cases expected to succeed.
        std::string const failure = failure_of([&] { got = AlbumId(c.v).value(); });
        EXPECT_EQ(failure, c.failure.empty() ? "none" : c.failure) << c.what;
        if (c.failure.empty()) {
            EXPECT_EQ(got, c.album) << c.what;
        }
    }
    // Peer ids differ from album ids here: null gives "invalid id" rather than bad_get, and plain
    // integers are not accepted.
    EXPECT_EQ(failure_of([] { Data::User::PeerId(json::value()); }), "invalid_argument: invalid id");
    EXPECT_EQ(failure_of([] { Data::User::PeerId(json::value(5)); }), "invalid_argument: invalid id");
    // A token may have more than one letter: "qh" is taken off as a whole and leaves 12.
    EXPECT_EQ(Data::QueryHandle(json::value("qh12")).value(), 12);
}

TEST(Ids, RejectedTaggedIntegersAreLogged) {
    // The test keeps its own shared pointer, so the lines can still be read after the sink is
    // removed.
    auto sink = std::make_shared<lines_sink>();
    applog::register_sink(sink);
    EXPECT_EQ(failure_of([] { AlbumId(json::value(85)); }), "invalid_argument: invalid id");
    EXPECT_EQ(failure_of([] { ImageId(json::value(-3)); }), "invalid_argument: invalid id");
    // Removed before the assertion, which returns from the test on failure and would otherwise
    // leave the sink registered for later tests.
    applog::remove_sink(sink);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_NE(sink->lines[0].find("ERROR: id 85 has invalid type [a,1]"), std::string::npos)
        << sink->lines[0];
    // Image ids refuse the negative integer that album ids accept in the table above.
    EXPECT_NE(sink->lines[1].find("ERROR: negative id -3"), std::string::npos) << sink->lines[1];
}

TEST(Ids, WritingAndTesting) {
    // A default-constructed id is null. It holds a reserved number inside, but both json and
    // tagged output show null, so that number does not leak into written data.
    AlbumId const null_id;
    EXPECT_TRUE(null_id.is_null());
    EXPECT_EQ(null_id.value(), -666666666);
    EXPECT_TRUE(AlbumId::to_json(null_id).is_null());
    EXPECT_TRUE(null_id.as_integer().is_null());
    EXPECT_TRUE(Data::Lib::as_integer(boost::optional<AlbumId>()).is_null());
    EXPECT_EQ(Data::Lib::as_integer(boost::optional<AlbumId>(AlbumId(5))), json::value(83));
    EXPECT_EQ(ImageId(5).as_integer(), json::value(85));
    struct tag_case {
        json::value v;
        long long low_bits;
    };
    // With id 1 the tagged value is 16 plus the tag, and masking with 15 leaves the tag. The tags
    // have to stay distinct, since readers tell the kinds apart by them.
    tag_case const tags[] = {{AlbumId(1).as_integer(), 3},
                             {ImageId(1).as_integer(), 5},
                             {Data::Lib::FaceId(1).as_integer(), 7},
                             {Data::Lib::PersonId(1).as_integer(), 9},
                             {Data::Lib::GroupId(1).as_integer(), 11}};
    for (auto const& t : tags)
        EXPECT_EQ(t.v.get<long long>() & 15, t.low_bits);
    // The order of the input is kept, not sorted: album 2 gives 2 * 16 + 3 = 35 and comes before
    // album 1 with 19.
    std::vector<AlbumId> const range{AlbumId(2), AlbumId(1)};
    EXPECT_EQ(json::value(Data::as_integer_array(range.begin(), range.end())),
              json::value(json::array{json::value(35), json::value(19)}));

    // Whatever form this run writes, it reads back.
    EXPECT_EQ(AlbumId(AlbumId::to_json(AlbumId(42))), AlbumId(42));
    EXPECT_EQ(Data::User::PeerGroupId(Data::User::PeerGroupId::to_json(Data::User::PeerGroupId(-4))).value(),
              -4);

    // is_json looks at the kind and does not parse the number: "a" passes here, although
    // constructing an id from it throws.
    EXPECT_TRUE(AlbumId::is_json(json::value("a")));
    EXPECT_TRUE(AlbumId::is_json(json::value(83)));
    EXPECT_TRUE(AlbumId::is_json(object_of("a", 1)));
    EXPECT_FALSE(AlbumId::is_json(json::value(0)));
    // Stricter than the constructor, which reads -3 as album -3: a negative integer has no tag
    // that shows its kind.
    EXPECT_FALSE(AlbumId::is_json(json::value(-3)));
    EXPECT_FALSE(AlbumId::is_json(json::value(85)));
    EXPECT_FALSE(AlbumId::is_json(array_of(json::value(5), json::value(5))));
    EXPECT_FALSE(Data::User::PeerId::is_json(json::value(83)));
    EXPECT_EQ(AlbumId::to_string(AlbumId(-7)), (std::pair<std::string, bool>{"-7", false}));

    EXPECT_FALSE(AlbumId::optional(json::value()));
    EXPECT_EQ(*AlbumId::optional(json::value(83)), AlbumId(5));
    EXPECT_TRUE(AlbumId::from_array_safe(json::value()).empty());
    // Forms may be mixed within one array, and the repeated 83 collapses because the result is a
    // set: albums 2 and 5.
    json::array const repeated{json::value(83), json::value("a2"), json::value(83)};
    EXPECT_EQ(AlbumId::from_array(json::value(repeated)), (std::set<AlbumId>{AlbumId(2), AlbumId(5)}));
    // from_array throws on a value that is not an array, whereas from_array_safe turns null into
    // an empty set.
    EXPECT_THROW(AlbumId::from_array(json::value(5)), json::bad_get);
    EXPECT_EQ(AlbumId::from_seq(std::set<long long>{3, 1}), (std::set<AlbumId>{AlbumId(1), AlbumId(3)}));
}

// Takes typed ids through a real table: as a generated key, as a plain column and in a condition.
TEST(Ids, TableColumns) {
    struct photos : dba::table {
        explicit photos(dba::db_sqlite const& db) : dba::table("main.photos", db) {}
        dba::column<ImageId> imageid{this, "imageid"};
        dba::column<AlbumId> albumid{this, "albumid"};
        // Naming imageid as the primary key makes it "INTEGER PRIMARY KEY" in the SQL below, which
        // in SQLite is the row id and gets its number on insert.
        std::vector<column_base*> primaryKey() override { return {&imageid}; }
    };
    dba::db_sqlite db;
    db.open(typeid(photos));
    photos p(db);
    {
        dba::unique_transaction t(db);
        p.createTable();
        p.albumid.set(AlbumId(9));
        // imageid was not set before; passing the column has the generated key stored back into
        // it, which is 1 for the first row of a new table.
        p.insert(&p.imageid);
        t.commit();
    }
    EXPECT_EQ(p.imageid.get(), ImageId(1));
    EXPECT_EQ(p.createTableSQL(),
              "CREATE TABLE main.photos(\n\timageid\tINTEGER PRIMARY KEY,\n\talbumid\tINTEGER);\n");
    // The query loads the matching row into p. The count is asserted first, because without a
    // match the next line would check the value left over from the insert.
    ASSERT_EQ(dba::query(dba::select_set(p), p.albumid == AlbumId(9)), 1u);
    EXPECT_EQ(p.albumid.get(), AlbumId(9));
}

} // namespace

} // namespace ids_test_cases
