// Album sharing rules: the writes with their undo, the lookup over small album trees (inheritance,
// ranks, the deciding rule, the sharing set), the conditions run as queries, and what drops cached
// answers.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "applog/assert.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/errors.hpp"

namespace albums_permissions_test {

using lib_test::exec;
using lib_test::scalar;

using Data::undo_state;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::AlbumsImages;
using Data::Lib::AlbumsPermissions;
using Data::Lib::ImageId;
using Data::Lib::Images;
using perm = AlbumsPermissions::permission_type;
using entities = AlbumsPermissions::entity_set;

// Returns "none" when f throws nothing, so a caller searching the result for an expected message
// fails then too. bad_get has a handler of its own that gives a fixed word, so the tests need not
// know its message text. Anything not derived from std::exception passes through and fails the
// test.
std::string failure_of(std::function<void()> const& f) {
    try {
        f();
    } catch (json::bad_get const&) {
        return "bad_get";
    } catch (std::exception const& e) {
        return e.what();
    }
    return "none";
}

// Every row of a statement's first column, joined by ";" ("-" for none).
std::string texts(dba::db_sqlite const& db, std::string const& sql) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    std::string out;
    while (sqlite::step(s)) {
        std::string v;
        sqlite::column_text(v, s, 0);
        out += (out.empty() ? "" : ";") + v;
    }
    // "-" lets an expected value tell an empty result from a forgotten one. A leading row with
    // empty text would leave no trace, as the separator is only written once out holds something.
    return out.empty() ? "-" : out;
}

// The set iterates in ascending order, so the text does not depend on the order in which a query
// found its rows: albums 7, 2 and 3 give "2,3,7".
template <class Id> std::string ids(std::set<Id> const& s) {
    std::string out;
    for (auto const& id : s)
        out += (out.empty() ? "" : ",") + std::to_string(id.value());
    return out.empty() ? "-" : out;
}

// googletest builds a new fixture object for each test, so no library, undo state or permission
// table carries over between tests. Cases looped inside one test do share them and have to clear
// the rows themselves.
struct AlbumsPermissionsTest : ::testing::Test {
    lib_test::library lib;
    undo_state state;
    std::string table;

    void SetUp() override {
        // The table has to be committed here: a unique transaction that goes out of scope without
        // commit is rolled back, and the tests open transactions of their own afterwards.
        dba::unique_transaction t(lib.db);
        table = Data::Lib::Config(lib.db).ensureAlbumPermissionsTable("acct");
        t.commit();
    }
    // The rows as "type|album|entity|permission", "-" for NULL, sorted.
    std::string rows() {
        // A stored (NULL, 1, 'p', 2) reads "-|1|p|2". ORDER BY 1 sorts by the joined text, not by
        // insertion, so a row that an undo deletes and puts back compares equal. "-" sorts before
        // digits and digits before letters, which puts library rows first, then album rows, then
        // type rows.
        return texts(lib.db, "SELECT ifnull(album_type, '-') || '|' || ifnull(albumid, '-') || '|' || "
                             "ifnull(entityid, '-') || '|' || permission FROM " +
                                 table + " ORDER BY 1");
    }
    // Raw SQL on the permission table, told to the connection like any write so that cached answers go.
    void raw(std::string const& sql) {
        dba::unique_transaction t(lib.db);
        t.read_handle().exec(sql);
        // The statement above goes through the plain handle, so this call is what names the
        // changed table. It has to come before the commit, inside the transaction that holds the
        // change.
        t.table_modified(AlbumsPermissions(lib.db, table));
        t.commit();
    }
    void add_rows(std::string const& values) {
        // An empty string means no rows. Without this check the statement would end in a bare
        // VALUES, which is a syntax error, and cases with no starting rows could not be written as
        // "".
        if (!values.empty()) raw("INSERT INTO " + table + " VALUES " + values + ";");
    }
    // Goes through raw so that answers cached for the previous case are dropped together with its
    // rows.
    void clear_rows() { raw("DELETE FROM " + table + ";"); }
    // Runs f in a committed unique transaction with a fresh record, whose json form it returns.
    json::value write(std::function<void(AlbumsPermissions&, undo_state::record&)> const& f) {
        // The record is declared before the transaction and so outlives it, and its json is only
        // taken after the commit. If f throws, the commit is skipped and the changes are rolled
        // back.
        undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        AlbumsPermissions p(lib.db, table);
        f(p, r);
        t.commit();
        return r.to_json();
    }
    static std::size_t op_count(json::value const& record) {
        // The tests expect 0 for a policy that did not change, so this relies on an empty array
        // coming back when the record holds no operations.
        return record.get<json::object>()[json::string("ops")].get_safe<json::array>({}).size();
    }
};

// ---------------------------------------------------------------------------------------------------
// Writes and their undo.

TEST_F(AlbumsPermissionsTest, SetPermissionsStoresTheRulesAndItsUndoRestoresEachEntity) {
    struct case_type {
        char const* name;
        // Value tuples for add_rows, covering album 1 only; the loop adds the rows of album 2.
        char const* before;
        entities allow, deny, remove;
        // The rows() text expected for album 1 alone, with "-" when none of its rows remain.
        char const* after;
    };
    // Target album 1 throughout; rows of album 2 must never move.
    std::vector<case_type> const cases = {
        {"allow and deny: deny wins", "", {"p"}, {"p"}, {}, "-|1|p|2"},
        {"allow and remove: no row", "(NULL, 1, 'p', 2)", {"p"}, {}, {"p"}, "-"},
        {"deny and remove: no row", "", {}, {"p"}, {"p"}, "-"},
        {"each entity to its new state",
         "(NULL, 1, 'a', 2), (NULL, 1, 'b', 1), (NULL, 1, 'c', 1)",
         {"a", "n"},
         {"b"},
         {"c", "missing"},
         "-|1|a|1;-|1|b|2;-|1|n|1"},
        {"nothing changes", "(NULL, 1, 'a', 1)", {"a"}, {}, {"none"}, "-|1|a|1"},
        {"empty sets", "(NULL, 1, 'a', 1)", {}, {}, {}, "-|1|a|1"},
    };
    exec(lib.db, "INSERT INTO albums(albumid, album_name) VALUES (1, 'one'), (2, 'two');");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        // Album 2 gets rows for 'a' and 'p', names the cases also use on album 1, so a write or
        // undo that matched the entity but not the album would show up. The comma is added only
        // when the case has rows of its own, since the album 2 tuples always follow.
        add_rows(std::string(c.before) + (*c.before ? ", " : "") + "(NULL, 2, 'a', 2), (NULL, 2, 'p', 1)");
        std::string const before = rows();
        json::value const undo = write([&](AlbumsPermissions& p, undo_state::record& r) {
            p.setPermissions(r, c.allow, c.deny, c.remove, AlbumId(1));
        });
        std::string const others = "-|2|a|2;-|2|p|1";
        // Album 1 sorts before album 2, so its rows come first: the first case expects
        // "-|1|p|2;-|2|a|2;-|2|p|1". With "-" only the rows of album 2 are left, without a leading
        // separator.
        EXPECT_EQ(rows(), std::string(c.after) == "-" ? others : std::string(c.after) + ";" + others);
        // One call makes one operation however many entities it moves; the fourth case names five.
        EXPECT_EQ(op_count(undo), 1u) << "the reverse is recorded also when nothing changed";
        // The undo runs after the write has committed, from the json form alone, and must bring
        // back deleted rows, old permissions and the absence of rows that were new.
        state.execute(undo);
        EXPECT_EQ(rows(), before);
    }
}

TEST_F(AlbumsPermissionsTest, SetPolicyRecordsItsReverseOnlyForAChange) {
    struct case_type {
        char const* name;
        char const* before;
        // A policy is the row whose entity is NULL. nullopt asks for that row to be gone, which is
        // different from a deny.
        std::optional<perm> policy;
        char const* after;
        // False where the requested policy is already in place, including "none" where there was
        // none.
        bool recorded;
    };
    std::vector<case_type> const cases = {
        {"new policy", "", perm::allow, "event|-|-|1", true},
        {"changed policy", "('event', NULL, NULL, 1)", perm::deny, "event|-|-|2", true},
        {"removed policy", "('event', NULL, NULL, 2)", std::nullopt, "-", true},
        {"same policy", "('event', NULL, NULL, 2)", perm::deny, "event|-|-|2", false},
        {"no policy stays none", "", std::nullopt, "-", false},
        {"an entity row is no policy", "('event', NULL, 'p', 1)", perm::deny, "event|-|-|2;event|-|p|1", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        add_rows(c.before);
        std::string const before = rows();
        json::value const undo = write(
            [&](AlbumsPermissions& p, undo_state::record& r) { p.setPolicy(r, c.policy, std::string("event")); });
        EXPECT_EQ(rows(), c.after);
        EXPECT_EQ(op_count(undo), c.recorded ? 1u : 0u);
        // With nothing recorded there is nothing to replay, and in those cases the expected rows
        // equal the starting rows anyway.
        if (!c.recorded) continue;
        state.execute(undo);
        EXPECT_EQ(rows(), before);
    }
}

TEST_F(AlbumsPermissionsTest, LibraryTypeRootAndAlbumRulesNeverTouchEachOther) {
    exec(lib.db, "INSERT INTO albums(albumid, album_name) VALUES (1, 'one');");
    using target = AlbumsPermissions::target_type;
    // The three kinds of target differ in which columns are filled: the root leaves both type and
    // album NULL, a string fills the type, an AlbumId fills the album.
    std::vector<target> const targets = {AlbumsPermissions::root_type{}, std::string("fixed"), AlbumId(1)};
    std::vector<json::value> undos;
    for (auto const& t : targets)
        undos.push_back(write([&](AlbumsPermissions& p, undo_state::record& r) {
            p.setPermissions(r, {"p"}, {}, {}, t);
            // A policy and an entity rule on the same target are separate rows, so this deny must
            // leave the allow for p from the line above in place.
            p.setPolicy(r, perm::deny, t);
        }));
    // Three targets with two rows each make six, in the sort order of the text: root, album 1,
    // then type fixed.
    EXPECT_EQ(rows(), "-|-|-|2;-|-|p|1;-|1|-|2;-|1|p|1;fixed|-|-|2;fixed|-|p|1");
    write([&](AlbumsPermissions& p, undo_state::record& r) {
        p.setPermissions(r, {}, {"p"}, {}, std::string("fixed"));
        p.setPolicy(r, std::nullopt, AlbumId(1));
        p.setPermissions(r, {}, {}, {"p"}, AlbumsPermissions::root_type{});
    });
    // Each of the three changes hits one row: p under fixed turns from 1 to 2, the policy of album
    // 1 goes, and p at the root goes. The other rows stay as they were, leaving four.
    EXPECT_EQ(rows(), "-|-|-|2;-|1|p|1;fixed|-|-|2;fixed|-|p|2");
    // A type named like a number stays a type.
    write([&](AlbumsPermissions& p, undo_state::record& r) { p.setPermissions(r, {"q"}, {}, {}, std::string("1")); });
    // The new row has "1" in the type column and "-" for the album. Had the text been taken for an
    // album id, it would read "-|1|q|1" beside the existing row for p.
    EXPECT_EQ(rows(), "-|-|-|2;-|1|p|1;1|-|q|1;fixed|-|-|2;fixed|-|p|2");
}

TEST_F(AlbumsPermissionsTest, UndoArgumentsNameOnlyThisLibrarysPermissionTables) {
    exec(lib.db, "INSERT INTO albums(albumid, album_name) VALUES (1, 'one');");
    add_rows("(NULL, 1, 'p', 1)");
    // A well-formed first argument with p listed under "r" only. Replayed on the right table it
    // removes the row of p, as the end of the test shows, so a refused case can be recognised by
    // that row still being there.
    json::object previous;
    previous[json::string("a")] = json::value(json::array());
    previous[json::string("d")] = json::value(json::array());
    previous[json::string("r")] = json::value(json::array{json::value("p")});
    struct case_type {
        json::value argument;
        undo_state::db_function f;
        char const* failure;
    };
    // The undo functions take one array: the state to restore, the target, and the table name. The
    // cases vary one of these at a time or leave trailing elements out.
    auto const args = [&](json::value first, char const* name) {
        return json::value(json::array{std::move(first), AlbumId(1).as_integer(), json::value(name)});
    };
    // The refused names are another table of the library, a valid name with more text behind it, a
    // number with no such table, another schema, and a valid name with a trailing space. The rest
    // keep to a bad permission value, a wrong json type and arrays that are too short.
    std::vector<case_type> const cases = {
        {args(json::value(previous), "main.albums"), &AlbumsPermissions::reset_perms, "invalid album permissions table"},
        {args(json::value(previous), "main.album_perms_1; DROP TABLE albums"), &AlbumsPermissions::reset_perms,
         "invalid album permissions table"},
        {args(json::value(previous), "main.album_perms_9"), &AlbumsPermissions::reset_perms,
         "invalid album permissions table"},
        {args(json::value(previous), "temp.album_perms_1"), &AlbumsPermissions::reset_perms,
         "invalid album permissions table"},
        {args(json::value(0), "main.album_perms_1 "), &AlbumsPermissions::reset_policy,
         "invalid album permissions table"},
        {args(json::value(7), "main.album_perms_1"), &AlbumsPermissions::reset_policy, "invalid album permission"},
        {args(json::value("x"), "main.album_perms_1"), &AlbumsPermissions::reset_policy, "bad_get"},
        {json::value(json::array{json::value(previous), AlbumId(1).as_integer()}), &AlbumsPermissions::reset_perms,
         "ASSERT FAILED"},
        {json::value(json::array{json::value(0)}), &AlbumsPermissions::reset_policy, "ASSERT FAILED"},
    };
    std::string const before = rows();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(i);
        undo_state::record r(state);
        // The operation is recorded directly, with no write behind it, which allows arguments that
        // the setters would not produce themselves.
        r.record_op(lib.db, c.argument, c.f);
        std::string const failure = failure_of([&] { state.execute(r.to_json()); });
        // Only part of the message is compared, because the text around it may vary. If execute
        // does not throw, the result is "none" and the search fails.
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_EQ(rows(), before);
        // Album 1 is the only row, so this also fails with an SQL error if the albums table was
        // dropped.
        EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM albums"), 1);
    }
    // The well-formed argument does replay.
    undo_state::record r(state);
    // Same payload as in the refused cases with only the table name put right, which shows that
    // the name was the reason for the refusal.
    r.record_op(lib.db, args(json::value(previous), "main.album_perms_1"), &AlbumsPermissions::reset_perms);
    state.execute(r.to_json());
    EXPECT_EQ(rows(), "-");
}

// ---------------------------------------------------------------------------------------------------
// Lookup over a small tree.
//
//   event: 1 ── 2 ─┬─ 3 ── 7       fixed: 4 ── 5
//                  └─ 6
// Photo 100 + n is in album n; photo 108 in albums 3 and 5; photo 109 in no album.

struct AlbumsLookup : AlbumsPermissionsTest {
    void SetUp() override {
        // The base class has to run first, since it sets table, which the helpers below use.
        AlbumsPermissionsTest::SetUp();
        exec(lib.db,
             "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES "
             "(1, NULL, 'event', 'a'), (2, 1, 'event', 'b'), (3, 2, 'event', 'c'), (6, 2, 'event', 'f'),"
             " (7, 3, 'event', 'g'), (4, NULL, 'fixed', 'd'), (5, 4, 'fixed', 'e');");
        std::string images, contents;
        for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
            std::string const n = std::to_string(100 + i);
            images += std::string(images.empty() ? "" : ",") + "(" + n + ", 1, 'h" + n +
                      "', 1, 1, '20200101T000000', '20200101T000000', 1, 0)";
            // The loop puts photos 101 to 107 in albums 1 to 7. Photo 108 gets its two rows in the
            // statement below, and 109 gets none.
            if (i <= 7) contents += std::string(contents.empty() ? "" : ",") + "(" + std::to_string(i) + "," + n + ")";
        }
        exec(lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                     "add_date, present, hidden) VALUES " +
                         images + "; INSERT INTO album_images(albumid, imageid) VALUES " + contents +
                         ", (3, 108), (5, 108);");
    }
    // The albums and photos that the conditions select, run as queries.
    std::string visible_albums(std::string const& viewer, entities const& groups) {
        // The condition is built and run within one shared transaction, so the grant and the
        // albums it is applied to come from the same state of the library.
        dba::shared_transaction t(lib.db);
        AlbumsPermissions p(lib.db, table);
        Albums a(lib.db);
        return ids(dba::query_set(a.albumid, p.allowAlbum(a.albumid, viewer, groups)));
    }
    // Both photo conditions give the same photos: the one over the whole grant, and the per-photo one over
    // the table and for each photo named by its file hash.
    std::string visible_photos(std::string const& viewer, entities const& groups) {
        dba::shared_transaction t(lib.db);
        AlbumsPermissions p(lib.db, table);
        Images i(lib.db);
        std::string const listed = ids(dba::query_set(i.imageid, p.allowImage(i.imageid, viewer, groups)));
        EXPECT_EQ(ids(dba::query_set(i.imageid, p.allowNamedImage(i.imageid, viewer, groups))), listed);
        std::set<ImageId> one_by_one;
        // A photo is kept only if its count is exactly 1. Photo 108 is in two albums, so a
        // condition that joined to the contents and counted it twice would drop it here and fail
        // the comparison below.
        for (int n = 101; n <= 109; ++n)
            if (dba::count(dba::select(i.imageid), i.file_hash == "h" + std::to_string(n) &&
                                                       p.allowNamedImage(i.imageid, viewer, groups)) == 1)
                one_by_one.insert(ImageId(n));
        EXPECT_EQ(ids(one_by_one), listed);
        return listed;
    }
    AlbumsPermissions::permission_list lookup(std::string const& viewer, entities const& groups) {
        dba::shared_transaction t(lib.db);
        return AlbumsPermissions(lib.db, table).lookup_permissions(viewer, groups);
    }
    json::object rule(std::string const& viewer, entities const& groups, int album) {
        dba::shared_transaction t(lib.db);
        // at() requires an entry for the album even when no rule decides it; in that case the
        // object is empty, not missing.
        return AlbumsPermissions(lib.db, table).lookup_rules(viewer, groups).at(AlbumId(album));
    }
    std::string shared() {
        dba::shared_transaction t(lib.db);
        return ids(*AlbumsPermissions(lib.db, table).get_sharing_set());
    }
    // The photos of those albums, computed here from the fixture's contents.
    static std::string photos_of(std::string const& albums) {
        // Parses the expected album text instead of asking the library, so the photo check does
        // not depend on the code under test. "1,4,5" becomes the set {1, 4, 5} and gives
        // "101,104,105,108"; "-" skips the loop and gives "-" again.
        std::set<int> in;
        std::set<ImageId> out;
        for (std::size_t at = 0; albums != "-" && at < albums.size();) {
            std::size_t const comma = albums.find(',', at);
            in.insert(std::stoi(albums.substr(at, comma - at)));
            // For the last number find returns npos: substr then takes the rest of the text, and
            // this ends the loop.
            at = comma == std::string::npos ? albums.size() : comma + 1;
        }
        for (int a : in)
            out.insert(ImageId(100 + a));
        // One visible album is enough. With albums 1, 4 and 5 allowed and 3 denied, photo 108 is
        // still shown through album 5.
        if (in.count(3) || in.count(5)) out.insert(ImageId(108));
        return ids(out);
    }
};

TEST_F(AlbumsLookup, RanksAndInheritanceDecideEveryAlbum) {
    // The numbers in the case names are ranks among rows on the same target: peer deny 6, peer
    // allow 5, group deny 4, group allow 3, policy deny 2. Rank does not reach across levels: the
    // nearest target with a row that concerns the viewer decides, going from the album through its
    // parents to the type root and then the library. With no such row the album is denied.
    struct case_type {
        char const* name;
        char const* rows;
        char const* viewer;
        entities groups;
        char const* allowed;
    };
    // The viewer p is in both groups, so rows for "#g" and "#h" concern it, while those for "#x"
    // or the peer q do not.
    entities const gh = {"#g", "#h"};
    // A nearer row wins whatever its rank. In the case with an allow policy under a denied album,
    // the peer deny on 2 also covers 6, but the lower-ranked policy on 3 allows 3 and, by
    // inheritance, 7; 1, 4 and 5 take the library's allow, giving "1,3,4,5,7".
    std::vector<case_type> const cases = {
        {"no rows: all denied", "", "p", gh, "-"},
        {"library allow, peer deny on a branch", "(NULL, NULL, NULL, 1), (NULL, 2, 'p', 2)", "p", gh, "1,4,5"},
        {"peer deny over group allow (6 over 3)", "(NULL, 2, '#g', 1), (NULL, 2, 'p', 2), (NULL, 1, '#g', 1)", "p",
         gh, "1"},
        {"peer allow over group deny (5 over 4)", "(NULL, 2, '#g', 2), (NULL, 2, 'p', 1)", "p", gh, "2,3,6,7"},
        {"group allow over policy deny (3 over 2)", "(NULL, 2, NULL, 2), (NULL, 2, '#g', 1)", "p", gh, "2,3,6,7"},
        {"group deny over group allow (4 over 3)", "(NULL, 2, '#g', 1), (NULL, 2, '#h', 2), (NULL, 1, '#g', 1)",
         "p", gh, "1"},
        {"rows of others leave the parent's permission",
         "(NULL, 1, 'p', 1), (NULL, 2, 'q', 2), (NULL, 3, '#x', 2)", "p", gh, "1,2,3,6,7"},
        {"a group alone outranks the policy, others play no part",
         "(NULL, 1, '#g', 1), (NULL, 1, NULL, 2), (NULL, 4, NULL, 1), (NULL, 4, '#h', 2), (NULL, 4, 'p', 2),"
         " (NULL, 5, '#g', 2)",
         "#g", {}, "1,2,3,4,6,7"},
        {"allow policy under a denied album", "(NULL, NULL, NULL, 1), (NULL, 2, 'p', 2), (NULL, 3, NULL, 1)", "p",
         gh, "1,3,4,5,7"},
        {"top level takes its type root", "('event', NULL, NULL, 1)", "p", gh, "1,2,3,6,7"},
        {"then the library", "('event', NULL, 'p', 2), (NULL, NULL, 'p', 1)", "p", gh, "4,5"},
        {"a row naming type and album is ignored", "('event', 1, 'p', 1)", "p", gh, "-"},
        {"text compared byte for byte", "(NULL, 1, 'P', 1)", "p", gh, "-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        add_rows(c.rows);
        EXPECT_EQ(visible_albums(c.viewer, c.groups), c.allowed);
        EXPECT_EQ(visible_photos(c.viewer, c.groups), photos_of(c.allowed));
        // Only the smaller side is kept.
        auto const list = lookup(c.viewer, c.groups);
        // Works because the fixture's album ids have one digit: n ids and n - 1 commas make 2n - 1
        // characters, so "1,4,5" with 5 characters gives 3. An id of 10 or more in the tree would
        // break this count.
        std::size_t const allowed_count = std::string(c.allowed) == "-" ? 0 : (std::string(c.allowed).size() + 1) / 2;
        // With 7 albums the two sides cannot be equal. Three allowed are kept as an allow list of
        // 3; five allowed are kept as a deny list of 2.
        EXPECT_EQ(list.is_allow_list, allowed_count < 7 - allowed_count);
        EXPECT_EQ(list.albums.size(), std::min(allowed_count, 7 - allowed_count));
    }
}

TEST_F(AlbumsLookup, EmptyCasesGiveInAndNotInAnEmptySet) {
    // No rows: every album denied, kept as an empty allow list.
    auto const none = lookup("p", {});
    EXPECT_TRUE(none.is_allow_list);
    EXPECT_TRUE(none.albums.empty());
    {
        dba::shared_transaction t(lib.db);
        AlbumsPermissions p(lib.db, table);
        Images i(lib.db);
        // An empty allow list must become a constant false condition, for both photo forms and for
        // albums.
        EXPECT_TRUE(p.allowImage(i.imageid, "p", {}).is_false());
        EXPECT_TRUE(p.allowNamedImage(i.imageid, "p", {}).is_false());
        Albums a(lib.db);
        EXPECT_TRUE(p.allowAlbum(a.albumid, "p", {}).is_false());
    }
    // No albums: both sides empty, so the denied one is kept and nothing is excluded.
    exec(lib.db, "DELETE FROM album_images; DELETE FROM albums;");
    lib.close();  // a new connection starts without the tree
    lib.reopen();
    add_rows("(NULL, NULL, NULL, 1)");
    auto const empty = lookup("p", {});
    // Zero allowed is not fewer than zero denied, so the tie goes to the denied side, unlike the
    // case above with 0 allowed against 7 denied.
    EXPECT_FALSE(empty.is_allow_list);
    EXPECT_TRUE(empty.albums.empty());
    dba::shared_transaction t(lib.db);
    AlbumsPermissions p(lib.db, table);
    Albums a(lib.db);
    // Excluding nothing gives a constant true for albums. Photos cannot use the same shortcut: the
    // image rows are still there, but their album contents were deleted, so none may be shown.
    EXPECT_TRUE(p.allowAlbum(a.albumid, "p", {}).is_true());
    EXPECT_EQ(visible_photos("p", {}), "-") << "a photo in no album is never visible";
}

TEST_F(AlbumsLookup, APhotoOnlyInADeletedAlbumIsNeverVisible) {
    // Every album allowed: the lookup keeps the (empty) denied list.
    add_rows("(NULL, NULL, NULL, 1)");
    // Only the album is marked; photo 106 and its row in album_images stay. With the denied list
    // empty, merely excluding denied albums would let 106 through.
    exec(lib.db, "UPDATE albums SET _df = 1 WHERE albumid = 6;");
    lib.close();  // a new connection builds the tree without the marked album
    lib.reopen();
    EXPECT_FALSE(lookup("p", {}).is_allow_list);
    EXPECT_EQ(visible_albums("p", {}), "1,2,3,4,5,7");
    // 106 is missing because its only album is marked, and 109 because it has no album.
    EXPECT_EQ(visible_photos("p", {}), "101,102,103,104,105,107,108");
}

TEST_F(AlbumsLookup, TheRuleObjectIsTheDecidingLevels) {
    add_rows("(NULL, NULL, NULL, 1), (NULL, 2, 'p', 2), (NULL, 3, NULL, 1), ('fixed', NULL, '#g', 2)");
    // Builds the expected object for one deciding row. An empty json value is passed where the row
    // has NULL in that column.
    auto const object = [](json::value entity, json::value type, json::value album, int permission) {
        json::object o;
        o[json::string("EntityId")] = std::move(entity);
        o[json::string("AlbumType")] = std::move(type);
        o[json::string("AlbumId")] = std::move(album);
        o[json::string("Permission")] = json::value(permission);
        return o;
    };
    entities const g = {"#g"};
    EXPECT_EQ(json::value(rule("p", g, 1)), json::value(object({}, {}, {}, 1))) << "from the library";
    // Album 6 has no row of its own, so the object names album 2, where the deciding row is, and
    // not the album asked about.
    EXPECT_EQ(json::value(rule("p", g, 6)), json::value(object("p", {}, AlbumId(2).as_integer(), 2)));
    EXPECT_EQ(json::value(rule("p", g, 7)), json::value(object({}, {}, AlbumId(3).as_integer(), 1)));
    // Neither 5 nor its parent 4 has a row, so the type root decides through the group. In the
    // next check the viewer lacks that group, the same row no longer concerns it, and the
    // library's policy decides.
    EXPECT_EQ(json::value(rule("p", g, 5)), json::value(object("#g", "fixed", {}, 2)));
    EXPECT_EQ(json::value(rule("p", {}, 5)), json::value(object({}, {}, {}, 1))) << "without the group";
    clear_rows();
    EXPECT_TRUE(rule("p", g, 7).empty()) << "the default has no rule";
}

// The sharing set has no viewer. On each level an allow row for a peer or as policy shares the
// album, otherwise a policy deny stops sharing, otherwise the parent's answer holds. Denies for
// single peers or groups are passed over, since others may still see the album.
TEST_F(AlbumsLookup, SharingSetFollowsAllowRowsAndPolicyDenies) {
    struct case_type {
        char const* name;
        char const* rows;
        char const* shared;
    };
    // In the second stopping case album 3 has both a policy deny and an allow for r, and the allow
    // wins, so 3 and 7 stay shared. Without that allow only 2 and 6 remain.
    std::vector<case_type> const cases = {
        {"no rows", "", "-"},
        {"one peer's allow shares the branch", "(NULL, 2, 'q', 1)", "2,3,6,7"},
        {"a policy deny stops it", "(NULL, 2, 'q', 1), (NULL, 3, NULL, 2)", "2,6"},
        {"an allow beside the policy deny shares", "(NULL, 2, 'q', 1), (NULL, 3, NULL, 2), (NULL, 3, 'r', 1)",
         "2,3,6,7"},
        {"a type root's allow policy", "('fixed', NULL, NULL, 1)", "4,5"},
        {"peer and group denies play no part", "(NULL, NULL, 'p', 2), (NULL, 2, '#g', 2)", "-"},
        {"library allow, type policy deny", "(NULL, NULL, NULL, 1), ('event', NULL, NULL, 2)", "4,5"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        add_rows(c.rows);
        EXPECT_EQ(shared(), c.shared);
    }
}

// ---------------------------------------------------------------------------------------------------
// The cache.

TEST_F(AlbumsLookup, ANewAlbumUnderAnAllowedAlbumShowsInTheNextLookup) {
    add_rows("(NULL, 3, 'p', 1)");
    // Both answers are asked for before the insert so that they can be cached; otherwise the
    // checks at the end would pass even if a new album dropped nothing.
    EXPECT_EQ(visible_albums("p", {}), "3,7");
    EXPECT_EQ(shared(), "3,7");
    {
        dba::unique_transaction t(lib.db);
        Albums a(lib.db);
        // Two levels below the rule: album 8 gets its permission from 3 by way of 7. The checks
        // below count on the new id being 8, one above the fixture's highest.
        a.album_parentid.set(AlbumId(7));
        a.album_type.set(std::string("event"));
        a.album_name.set(std::string("new"));
        a.insert(&a.albumid);
        t.commit();
    }
    EXPECT_EQ(visible_albums("p", {}), "3,7,8");
    EXPECT_EQ(shared(), "3,7,8");
}

TEST_F(AlbumsLookup, AWriteEarlierInTheTransactionShowsAndARollbackLeavesNothingCached) {
    // Asks first without any rows, so that an empty answer may already be cached when the write
    // below has to replace it.
    EXPECT_EQ(visible_albums("p", {}), "-");
    EXPECT_EQ(shared(), "-");
    {
        undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        AlbumsPermissions p(lib.db, table);
        p.setPermissions(r, {"p"}, {}, {}, AlbumId(6));
        // Asked through the same open transaction, before any commit, so the answer has to include
        // the uncommitted row.
        EXPECT_EQ(ids(p.lookup_permissions("p", {}).albums), "6");
        EXPECT_EQ(ids(*p.get_sharing_set()), "6");
        // Rolled back by leaving the scope.
    }
    // The answers with album 6 were computed from a row that no longer exists. If one of them had
    // been kept, it would show here.
    EXPECT_EQ(visible_albums("p", {}), "-");
    EXPECT_EQ(shared(), "-");
    // A nested transaction rolled back while the outer one goes on.
    {
        undo_state::record r(state);
        dba::unique_transaction outer(lib.db);
        AlbumsPermissions p(lib.db, table);
        {
            // Never committed, so the closing brace undoes its write while outer stays open.
            dba::unique_transaction inner(lib.db);
            p.setPermissions(r, {"p"}, {}, {}, AlbumId(4));
            EXPECT_EQ(ids(p.lookup_permissions("p", {}).albums), "4,5");
        }
        // The grant on 4 and its child 5 must be gone within the outer transaction already, not
        // only after it ends.
        EXPECT_EQ(ids(p.lookup_permissions("p", {}).albums), "-");
        outer.commit();
    }
    // A committed write made without the table object (raw SQL) is seen after its commit.
    EXPECT_EQ(visible_albums("p", {}), "-");
    add_rows("(NULL, 1, 'p', 1)");
    EXPECT_EQ(visible_albums("p", {}), "1,2,3,6,7");
}

TEST_F(AlbumsLookup, AStoredParentCycleAnswersWithOneErrorLine) {
    add_rows("(NULL, NULL, NULL, 1)");
    lib.close();
    // 1 -> 3 -> 2 -> 1; 6 and 7 hang below the cycle.
    lib.cli("library", "UPDATE albums SET album_parentid = 3 WHERE albumid = 1;");
    lib.reopen();
    // The capture has to be in place before the first lookup, because the error lines are written
    // while the answers are computed.
    db_test::captured_log log;
    // Albums 1, 2 and 3 never reach a top level, and 6 and 7 only lead into the cycle, so all five
    // stay denied although the library allows everything. The separate branch 4, 5 is answered as
    // usual.
    EXPECT_EQ(visible_albums("p", {}), "4,5");
    EXPECT_EQ(shared(), "4,5");
    EXPECT_EQ(log.sink->lines_with("AlbumsPermissions: parent cycle").size(), 2u)
        << "one line for the lookup, one for the sharing set";
}

} // namespace albums_permissions_test
