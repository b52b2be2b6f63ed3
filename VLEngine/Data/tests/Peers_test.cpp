// Peer hashes and link ids against python3's hashlib and base64, the link hash kept only with the values
// it was made from, and the peers' change numbers.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Data/UserTables.hpp"
#include "DataTestSupport.hpp"
#include "UserTestSupport.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace peers_test {

using data_test::failure_of;
using user_test::user_db;
using Data::User::Peers;

// One line per value: the e-mail hash of a, the account hash of a, the link hashes of (a, b, c) and of
// (b, a, c).
char const* const hash_oracle = R"(
import base64, hashlib, sys
a, b, c = (s.encode() for s in sys.argv[1:4])
sha1 = lambda t: hashlib.sha1(t).digest()
print(sha1(a).hex())
print(sha1(b"@" + a + b"@").hex())
print(base64.b64encode(sha1(a + b" " + b + b" " + c)[:18]).decode())
print(base64.b64encode(sha1(b + b" " + a + b" " + c)[:18]).decode())
)";

// Each hash is compared with one computed independently in python; the four C++ results are joined
// in the order in which the script prints its lines.
TEST(Peers, HashesEqualPythonsDigests) {
    // Besides a plain case there are empty texts, and texts with spaces and non-ASCII letters,
    // which the script hashes as UTF-8 bytes.
    std::vector<std::vector<std::string>> const inputs = {
        {"user@example.org", "B-456", "bGluaw=="},
        {"", "", ""},
        {"Émile Zoë@ÿ", "ID with spaces", "x/y+z"},
    };
    for (auto const& in : inputs) {
        SCOPED_TRACE(in[0]);
        auto const r = db_test::run({"python3", "-c", hash_oracle, in[0], in[1], in[2]});
        // Stops here if python failed, since its output would then say nothing about the hashes.
        ASSERT_EQ(r.status, 0);
        std::string const mine = Peers::make_hash(in[0]) + "\n" + Peers::make_account_hash(in[0]) + "\n" +
                                 Peers::make_link_hash(in[0], in[1], in[2]) + "\n" +
                                 Peers::make_link_hash(in[1], in[0], in[2]) + "\n";
        EXPECT_EQ(mine, r.out);
        // The hash keeps 18 of SHA-1's 20 bytes, which base64 turns into 18 / 3 * 4 = 24
        // characters without padding.
        EXPECT_EQ(Peers::make_link_hash(in[0], in[1], in[2]).size(), 24u);
    }
    // The order of the first two values counts.
    EXPECT_NE(Peers::make_link_hash("A", "B", "C"), Peers::make_link_hash("B", "A", "C"));
}

TEST(Peers, NewLinkIdsAreTwelveRandomBytesInBase64) {
    std::string const a = Peers::new_link_id();
    std::string const b = Peers::new_link_id();
    EXPECT_NE(a, b);
    for (auto const& id : {a, b}) {
        // 12 / 3 * 4 = 16 characters, again without padding.
        EXPECT_EQ(id.size(), 16u);
        auto const r = db_test::run(
            {"python3", "-c", "import base64, sys; print(len(base64.b64decode(sys.argv[1], validate=True)))", id});
        EXPECT_EQ(r.out, "12\n") << id;
    }
}

TEST(Peers, RowHashesAndChangeNumbers) {
    user_db u;
    {
        dba::shared_transaction t(u.db());
        EXPECT_EQ(Peers(u.db()).max_peer_sn(), 0) << "the first change number given out is 1";
    }
    u.exec("INSERT INTO peers(peerid, account_id, link_id, peer_email, peer_sn, peer_state) VALUES "
           "(1, 'B', 'L', 'b@x.org', 4, 0), (2, NULL, NULL, NULL, 9, 0);");
    dba::shared_transaction t(u.db());
    Peers p(u.db());
    // The maximum runs over the whole table: 9 comes from peer 2, and no row has been loaded into
    // p yet.
    EXPECT_EQ(p.max_peer_sn(), 9);
    ASSERT_EQ(p.queryWhere(p.peerid == Data::User::PeerId(1)), 1u);
    // The argument goes first, then the row's own account id and link id: "A", "B", "L".
    EXPECT_EQ(p.hashLink("A"), Peers::make_link_hash("A", "B", "L"));
    EXPECT_EQ(p.hashEmail(), Peers::make_hash("b@x.org"));
    EXPECT_EQ(p.hashAccountId(), Peers::make_account_hash("B"));
    // The same object now holds row 2, whose account id, link id and e-mail are NULL; each of the
    // three hashes must fail instead of hashing an empty text.
    ASSERT_EQ(p.queryWhere(p.peerid == Data::User::PeerId(2)), 1u);
    for (auto const& f : std::vector<std::function<void()>>{[&] { p.hashLink("A"); }, [&] { p.hashEmail(); },
                                                            [&] { p.hashAccountId(); }})
        EXPECT_EQ(failure_of(f), "attempt to get NULL value");
}

TEST(Peers, AnUpdateOfTheAccountOrLinkIdDropsTheStoredLinkHash) {
    struct case_type {
        char const* name;
        std::function<void(Peers&)> set;
        char const* link_hash;
    };
    // A new account or link id set without a hash clears link_hash, since the stored one would
    // belong to the old values. Setting either id to NULL leaves H in place, and a hash set in the
    // same update is stored as given.
    std::vector<case_type> const cases = {
        {"name only", [](Peers& p) { p.peer_name.set(std::string("n")); }, "H"},
        {"new link id", [](Peers& p) { p.link_id.set(std::string("L2")); }, "-"},
        {"new account id", [](Peers& p) { p.account_id.set(std::string("B2")); }, "-"},
        {"account id to NULL", [](Peers& p) { p.account_id.set_null(); }, "H"},
        {"link id to NULL", [](Peers& p) { p.link_id.set_null(); }, "H"},
        {"new link id with its hash",
         [](Peers& p) {
             p.link_id.set(std::string("L2"));
             p.link_hash.set(std::string("H2"));
         },
         "H2"},
    };
    user_db u;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same row, whatever the one before it wrote.
        u.exec("DELETE FROM peers; INSERT INTO peers(peerid, account_id, link_id, link_hash, peer_state) VALUES "
               "(1, 'B', 'L', 'H', 0);");
        {
            // The block ends this transaction before the shared one below opens.
            dba::unique_transaction t(u.db());
            // No row is queried first: p carries just the columns that the case sets.
            Peers p(u.db());
            c.set(p);
            EXPECT_EQ(p.updateWhere(p.peerid == Data::User::PeerId(1)), 1u);
            t.commit();
        }
        dba::shared_transaction t(u.db());
        Peers p(u.db());
        ASSERT_EQ(p.queryWhere(p.peerid == Data::User::PeerId(1)), 1u);
        EXPECT_EQ(p.link_hash.is_null() ? "-" : p.link_hash.get(), c.link_hash);
    }
}

} // namespace peers_test
