// The transaction-bound notifier and the counter cache, in process: two local interface sessions over
// loopback and two remote sessions under one recording parent receive what a change sends. That nothing
// was sent is shown by a probe: a fresh counter changed afterwards must be the next line a client reads.

#include "Logic/LocalUI.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/RemoteUI.hpp"
#include "session_test_support.hpp"

#include "applog/assert.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "dba/transaction.hpp"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace notifier_test_cases {

namespace {

using session_test::line_client;

// Sessions made by the server, in order of connection.
std::mutex made_mutex;
// Shared between the server side, which appends through the factory, and the test thread, so each
// access takes made_mutex. The entries are owning pointers and keep the sessions alive until the
// next fixture clears the list.
std::vector<boost::shared_ptr<comm::message_processor>> made;

boost::shared_ptr<comm::message_processor> recording_factory(boost::shared_ptr<comm::connection> const& c,
                                                             comm::protocol::protocol_type t) {
    auto s = Logic::LocalUI::create(c, t);
    std::lock_guard<std::mutex> g(made_mutex);
    made.push_back(s);
    return s;
}

std::string updated(std::string const& items) {
    // Clients compare the line as text, so items must be a JSON array spelled exactly as it is
    // sent, with "data" before "kind" in each element.
    return R"({"type":3,"kind":"LibraryUpdated","data":)" + items + "}";
}

struct notifier_fixture {
    session_test::temp_folder folder;
    dba::db_sqlite db;
    // A second database lets immediate() open a transaction while a Notifier still holds one on
    // db, so the two can only meet at the notifier's own mutex and not at a database lock.
    dba::db_sqlite other_db;
    boost::shared_ptr<comm::tcp_server> server;
    std::unique_ptr<line_client> a, b;
    boost::shared_ptr<session_test::recording_parent> parent;
    boost::shared_ptr<Logic::RemoteUI> child1, child2;
    int probes = 0;

    notifier_fixture() {
        comm::local_id_string = "VLEngine/test";
        db = dba::db_sqlite(boost::filesystem::path((folder.path() / "library.db").string()), false);
        other_db = dba::db_sqlite(boost::filesystem::path((folder.path() / "other.db").string()), false);
        {
            // The table has to be committed here because rows() looks at the file from another
            // process.
            dba::unique_transaction t(db);
            t.read_handle().exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT)");
            t.commit();
        }
        {
            // The list is global and outlives a fixture. It is emptied before the server starts,
            // so that index 0 is this fixture's first client.
            std::lock_guard<std::mutex> g(made_mutex);
            made.clear();
        }
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(&recording_factory, 0);
        // Client a connects before b because session_a() takes the first session made.
        a = std::make_unique<line_client>(server->port());
        b = std::make_unique<line_client>(server->port());
        // Waiting for each reply to the version call also ensures that both sessions exist before
        // a test body changes anything.
        for (auto* c : {a.get(), b.get()})
            EXPECT_NE(c->call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"),
                      std::string::npos);
        parent = boost::make_shared<session_test::recording_parent>();
        child1 = Logic::RemoteUI::create(parent);
        child2 = Logic::RemoteUI::create(parent);
    }
    // Runs before any member is destroyed, so the clients, databases and folder still exist while
    // the server stops.
    ~notifier_fixture() { server->stop(1); }

    boost::shared_ptr<comm::state> session_a() {
        std::lock_guard<std::mutex> g(made_mutex);
        return boost::dynamic_pointer_cast<comm::state>(made.at(0));
    }

    // The transaction is never committed here, yet the tests expect the change to reach the
    // clients at once.
    void immediate(std::string const& name, long long value) {
        dba::shared_transaction t(other_db);
        Logic::Notifier::SetCounter(t, json::string(name), value);
    }

    // Changes a fresh counter; both clients must read it next (nothing else was sent before it).
    void expect_probe_next(std::string const& what) {
        // Setting a counter to the value it already has sends nothing, so a probe needs an unused
        // name. The number rises with each probe of the fixture: in process 4242 the first two are
        // Probe1_4242 and Probe2_4242.
        std::string const name = "Probe" + std::to_string(++probes) + "_" + std::to_string(::getpid());
        immediate(name, 1);
        std::string const expected = updated(R"([{"data":1,"kind":")" + name + R"("}])");
        EXPECT_EQ(a->notification(), expected) << what;
        EXPECT_EQ(b->notification(), expected) << what;
    }

    std::size_t parent_deliveries() {
        std::lock_guard<std::mutex> g(parent->mutex);
        return parent->deliveries.size();
    }

    long long rows() {
        // A separate process sees only committed rows, so an insert still pending in a Notifier
        // isn't counted.
        auto const [status, out] = session_test::run_program(
            {"/usr/bin/sqlite3", (folder.path() / "library.db").string(), "SELECT count(*) FROM photos;"});
        EXPECT_EQ(status, 0);
        return std::stoll(out);
    }
};

TEST(Notifier, CounterChangesAndCommits) {
    // All cases share this fixture and its connections, so each must leave no unread line behind
    // and use counter names of its own.
    notifier_fixture f;
    struct notifier_case {
        char const* what;
        // What the case does; returns the items every session must read next ("" for none).
        std::function<std::string(notifier_fixture&)> act;
    };
    std::vector<notifier_case> const cases{
        {"two equal immediate changes send one LibraryUpdated",
         [](notifier_fixture& x) {
             x.immediate("NT_equal", 5);
             x.immediate("NT_equal", 5);
             return std::string(R"([{"data":5,"kind":"NT_equal"}])");
         }},
        {"a commit sends the queued items in order, counters first changed through the object",
         [](notifier_fixture& x) {
             Logic::Notifier n(x.db);
             n.transaction().read_handle().exec("INSERT INTO photos (name) VALUES ('a')");
             n.SetCounter(json::string("NT_commit"), 2);
             n.queue_notification(json::string("Photo"), json::value("a"));
             n.commit();
             return std::string(R"([{"data":2,"kind":"NT_commit"},{"data":"a","kind":"Photo"}])");
         }},
        {"a commit with an empty queue sends nothing and commits",
         [](notifier_fixture& x) {
             long long const before = x.rows();
             Logic::Notifier n(x.db);
             n.transaction().read_handle().exec("INSERT INTO photos (name) VALUES ('b')");
             n.commit();
             // The Notifier is still alive at this point, so the row must have become visible
             // through commit() and not through its destruction.
             EXPECT_EQ(x.rows(), before + 1);
             return std::string();
         }},
        {"queueing after commit fails !transaction_done",
         [](notifier_fixture& x) {
             Logic::Notifier n(x.db);
             n.commit();
             try {
                 n.queue_notification(json::string("Late"), json::value(1));
                 ADD_FAILURE() << "queueing after commit succeeded";
             } catch (applog::assertion_failure const& e) {
                 EXPECT_NE(std::string(e.what()).find("!transaction_done"), std::string::npos) << e.what();
             }
             return std::string();
         }},
        {"destroyed without commit: nothing sent, nothing written, the counter value kept",
         [](notifier_fixture& x) {
             long long const before = x.rows();
             {
                 // The inner block destroys the object before the rows are counted.
                 Logic::Notifier n(x.db);
                 n.transaction().read_handle().exec("INSERT INTO photos (name) VALUES ('c')");
                 n.SetCounter(json::string("NT_rolled_back"), 9);
             }
             EXPECT_EQ(x.rows(), before);
             // The cache holds 9 although its announcement is lost: setting 9 again sends nothing.
             x.immediate("NT_rolled_back", 9);
             return std::string();
         }},
        {"an unchanged counter queues nothing but holds the mutex until the object ends",
         [](notifier_fixture& x) {
             x.immediate("NT_held", 1);
             // The setup change must be read here, or the loop would take it for the result of
             // this case.
             EXPECT_EQ(x.a->notification(), updated(R"([{"data":1,"kind":"NT_held"}])"));
             EXPECT_EQ(x.b->notification(), updated(R"([{"data":1,"kind":"NT_held"}])"));
             std::atomic<bool> done{false};
             // Declared outside the block so that it can be joined after the Notifier is gone.
             // Joining inside would deadlock, as the thread waits for the mutex the object holds.
             std::thread other;
             {
                 Logic::Notifier n(x.db);
                 n.SetCounter(json::string("NT_held"), 1);
                 other = std::thread([&] {
                     x.immediate("NT_waiter", 1);
                     done = true;
                 });
                 // Gives the thread time to reach the mutex. If it starts late, done is still
                 // false, so a slow machine cannot make the check fail.
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 EXPECT_FALSE(done) << "the immediate change ran while the object held the mutex";
             }
             other.join();
             return std::string(R"([{"data":1,"kind":"NT_waiter"}])");
         }},
    };
    for (auto const& c : cases) {
        std::size_t const parent_before = f.parent_deliveries();
        std::string const items = c.act(f);
        if (!items.empty()) {
            EXPECT_EQ(f.a->notification(), updated(items)) << c.what;
            EXPECT_EQ(f.b->notification(), updated(items)) << c.what;
            std::lock_guard<std::mutex> g(f.parent->mutex);
            // A case may cause several deliveries: the held-mutex one sends NT_held and then
            // NT_waiter. Hence the check for growth and the look at the last entry only. ASSERT
            // also keeps back() from running on an empty list.
            ASSERT_GT(f.parent->deliveries.size(), parent_before) << c.what;
            auto const& d = f.parent->deliveries.back();
            EXPECT_EQ(d.first, "LibraryUpdated " + items) << c.what;
            std::set<boost::shared_ptr<comm::state>> const both{f.child1, f.child2};
            EXPECT_EQ(d.second, both) << c.what << ": one notify_children naming both children";
        } else {
            // Has to come before the probe, which is itself a change that gets sent.
            EXPECT_EQ(f.parent_deliveries(), parent_before) << c.what;
        }
        f.expect_probe_next(c.what);
    }
}

TEST(Notifier, SendAllCountersReachesOnlyItsSessionInNameOrder) {
    notifier_fixture f;
    // Changed in the reverse of name order, so that sorted output cannot come from the order of
    // the changes.
    f.immediate("NT_all_b", 2);
    f.immediate("NT_all_a", 1);
    // Reads off the two announcements just caused, leaving the full list as the next line for a.
    for (auto* c : {f.a.get(), f.b.get()}) {
        c->notification();
        c->notification();
    }
    std::size_t const parent_before = f.parent_deliveries();
    Logic::Notifier::send_all_counters(f.session_a());
    std::string const line = f.a->notification();
    json::value const message = json::decode_json(json::string(line));
    // The line is parsed and not compared whole, since the cache may also hold counters set by
    // other tests in this process.
    json::array const items = session_test::at(message.get<json::object>(), "data").get<json::array>();
    std::vector<std::string> names;
    for (auto const& i : items)
        names.push_back(session_test::at(i.get<json::object>(), "kind").get<json::string>().str());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << line;
    auto const at = std::find(names.begin(), names.end(), "NT_all_a");
    ASSERT_NE(at, names.end()) << line;
    // Guards the dereference below in case NT_all_a is the last name.
    ASSERT_NE(at + 1, names.end()) << line;
    EXPECT_EQ(*(at + 1), "NT_all_b") << line;
    EXPECT_EQ(session_test::text_of(items[at - names.begin()]), R"({"data":1,"kind":"NT_all_a"})");
    EXPECT_EQ(f.parent_deliveries(), parent_before);
    // The other session read nothing: the probe is its next line.
    f.immediate("NT_all_probe", 1);
    EXPECT_EQ(f.b->notification(), updated(R"([{"data":1,"kind":"NT_all_probe"}])"));
}

} // namespace

} // namespace notifier_test_cases
