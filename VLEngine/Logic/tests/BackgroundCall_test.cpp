// Background calls in process: asynchronous calls with their "CallUpdate" notifications, stored calls
// with their rows, the session and server shutdown steps, and the limits that keep them safe. The test
// sessions add a few methods to the table: one that reports two statuses, one that sleeps at an
// interruption point, one that throws something that is no exception class.

#include "Logic/BackgroundCall.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "Logic/UIServer.hpp"

#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "session_test_support.hpp"

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A named namespace: the fixture may not have a base or member of internal linkage.
namespace background_call_test {

using session_test::args_of;
using session_test::text_of;

// ----- test sessions ----------------------------------------------------------------------------------

struct odd_failure {}; // thrown by "testThrowOdd": no standard or boost exception class

// Sends two statuses before it returns, so an asynchronous call gives three updates, two with a
// null code and then the outcome. In a stored row only the outcome is left once the call has
// finished.
json::value_puller test_two_statuses(comm::state&, json::object const&) {
    comm::state::send_call_status(json::value(json::string("first")));
    comm::state::send_call_status(json::value(json::string("second")));
    return json::value_puller(json::value(args_of(R"({"done":true})")));
}

// Reports "asleep", then sleeps "ms" milliseconds (default a minute) at an interruption point.
json::value_puller test_sleep(comm::state&, json::object const& args) {
    comm::state::send_call_status(json::value(json::string("asleep")));
    auto it = args.find(json::string("ms"));
    long long const ms = it == args.end() ? 60000 : it->second.get_safe<long long>(60000);
    // Boost's sleep throws boost::thread_interrupted when the thread is interrupted, which is what
    // lets bgEnd and the shutdown steps cut the call short. With std::this_thread::sleep_for the
    // thread would sleep to its end. After an interruption "awake" is not returned, and the tests
    // expect code 12.
    boost::this_thread::sleep(boost::posix_time::milliseconds(ms));
    return json::value_puller(json::value(json::string("awake")));
}

json::value_puller test_throw_odd(comm::state&, json::object const&) {
    throw odd_failure{};
}

json::value_puller test_fail(comm::state&, json::object const&) {
    throw std::invalid_argument("bad input");
}

// Adds the test methods to either kind of session. The extra names are looked up first and any
// other name goes on to the base class, so the real methods stay reachable.
template <class Base> class test_session : public Base {
  public:
    comm::state::method_handler lookup_method(json::string const& method, json::object const& args) override {
        // Built once per session type and never changed afterwards, so several threads can read it
        // at the same time without a lock.
        static std::map<std::string, comm::state::method_handler> const extra{
            {"testTwoStatuses", &test_two_statuses},
            {"testSleep", &test_sleep},
            {"testThrowOdd", &test_throw_odd},
            {"testFail", &test_fail},
        };
        auto it = extra.find(method.str());
        if (it != extra.end()) return it->second;
        return Base::lookup_method(method, args);
    }
};

using test_local = test_session<Logic::LocalUI>;
using test_remote = test_session<Logic::RemoteUI>;

// A session under a parent that records what the session sends; a local session works the same way
// under a parent, which lets the tests read its notifications in process.
template <class S> struct child {
    // Declared before the session, so it is built first and released last, after the session that
    // was given it as parent.
    boost::shared_ptr<session_test::recording_parent> parent =
        boost::make_shared<session_test::recording_parent>();
    boost::shared_ptr<S> session;
    child() : session(new S) { session->set_parent(parent); }

    std::pair<int, std::string> run(std::string const& method, std::string const& args = "{}") {
        return session_test::run(*session, method, args);
    }
    // The value of a call that must succeed.
    json::value value(std::string const& method, std::string const& args = "{}") {
        return session_test::ok(*session, method, args);
    }
    // The "CallUpdate" texts of the call with this id so far.
    std::vector<std::string> updates(json::value const& id) {
        // The id text closes its own brace, so {"bg":1} does not match the updates of {"bg":12}.
        // The 11 cut off below is the length of "CallUpdate " with its space. The lock is needed
        // because call threads can add deliveries while the test reads them.
        std::string const marker = R"("id":)" + text_of(id);
        std::vector<std::string> out;
        std::lock_guard<std::mutex> g(parent->mutex);
        for (auto const& d : parent->deliveries)
            if (d.first.rfind("CallUpdate ", 0) == 0 && d.first.find(marker) != std::string::npos)
                out.push_back(d.first.substr(11));
        return out;
    }
};

// Polls every 5 ms until the condition holds or the time is up, 10 seconds by default. The
// condition is tested before the clock, so one that already holds costs no wait, and one that
// comes true during the last sleep still counts. It runs on the calling thread and can run many
// times.
bool eventually(std::function<bool()> const& done, int timeout_ms = 10000) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The final "CallUpdate" of an asynchronous call: the first one with a code that is not null.
template <class S> std::string final_update(child<S>& c, json::value const& id) {
    std::string found;
    eventually([&] {
        for (auto const& u : c.updates(id))
            if (u.find(R"("code":null)") == std::string::npos) {
                found = u;
                return true;
            }
        return false;
    });
    return found;
}

// The stored-call object of one row by id, as listed to this session; empty when it is not listed.
template <class S> std::string listed(child<S>& c, json::value const& id, std::string const& filter = "{}") {
    // The list is what this session may see after the filter, so an empty result can mean a
    // missing row, a hidden one or one that the filter leaves out. Callers choose the filter to
    // tell these apart.
    json::value const rows = c.value("bgGet", filter);
    for (json::value const& row : rows.get<json::array>())
        if (session_test::at(row.get<json::object>(), "id") == id) return text_of(row);
    return "";
}

// The row once its call has finished.
template <class S> std::string finished_row(child<S>& c, json::value const& id) {
    std::string row;
    eventually([&] {
        row = listed(c, id, R"({"complete":true})");
        return !row.empty();
    });
    return row;
}

// Log lines that contain a text, in order.
class line_sink : public applog::filter_sink {
  public:
    line_sink() : applog::filter_sink(applog::log_level::info) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(mutex_);
        // Cuts trailing line ends: for "done" and a line end the last other character is at 3, so
        // 4 characters are kept. A text of nothing but line ends gives npos, and npos + 1 is 0,
        // which leaves an empty string.
        lines_.push_back(text.substr(0, text.find_last_not_of('\n') + 1));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    // Each line that holds one of the parts, from the first part found on.
    std::vector<std::string> matching_any(std::vector<std::string> const& parts) {
        std::vector<std::string> out;
        for (auto const& l : lines())
            for (auto const& part : parts)
                if (auto at = l.find(part); at != std::string::npos) {
                    out.push_back(l.substr(at));
                    // One entry per line, even when it holds several of the parts; the earlier
                    // part in the list wins.
                    break;
                }
        return out;
    }
    std::vector<std::string> matching(std::string const& part) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        for (auto const& l : lines_)
            if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Registers a sink for as long as the object lives, so the tests see only lines logged after its
// declaration. The destructor also runs when an ASSERT leaves the test early.
struct captured_lines {
    std::shared_ptr<line_sink> sink = std::make_shared<line_sink>();
    captured_lines() { applog::register_sink(sink); }
    ~captured_lines() { applog::remove_sink(sink); }
};

// Every test starts and ends with no stored-call thread and an empty store.
class BackgroundCallTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // The calls are ended first, so no thread is still working on a row when it is removed.
        // The cleaning session has to be a local one, because a remote session is not shown the
        // rows of local calls.
        Logic::BackgroundCall::shutdown_calls();
        child<test_local> local;
        json::value const rows = local.value("bgGet");
        for (auto const& row : rows.get<json::array>())
            local.run("bgEnd", R"({"id":)" + text_of(session_test::at(row.get<json::object>(), "id")) + "}");
        EXPECT_EQ(text_of(local.value("bgGet")), "[]");
    }
};

// ----- asynchronous calls -----------------------------------------------------------------------------

TEST_F(BackgroundCallTest, AsyncIdsCountFromZeroAcrossSessionsOfANewProcess) {
    // A process of its own, so that no earlier test has taken an id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for this test instead of only forking, so
    // the id counter starts fresh. The ids 0 and 1 come from a local and a remote session, which
    // shows one counter behind both. std::exit does not destroy a and b, so both shut down their
    // calls by hand first; otherwise threads could still run while static objects are destroyed.
    EXPECT_EXIT(
        {
            child<test_local> a;
            child<test_remote> b;
            bool const ok =
                text_of(a.value("bgAsync", R"({"method":"version","args":{"protocolVersion":1}})")) ==
                    R"({"bg":0})" &&
                text_of(b.value("bgAsync", R"({"method":"ProcessingStatus","args":{}})")) == R"({"bg":1})";
            a.session->background.shutdown_local_calls();
            b.session->background.shutdown_local_calls();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundCallTest, AsyncOutcomeArrivesAsCallUpdate) {
    child<test_local> local;
    child<test_remote> remote;
    struct {
        bool remote;
        char const* call;
        std::vector<std::string> updates; // after the id
    } const cases[] = {
        {false, R"({"method":"nosuch","args":{}})", {R"("code":2,"error":"method 'nosuch' was not found")"}},
        {true, R"({"method":"getEngineStatus","args":{}})", {R"("code":2,"error":"method not found")"}},
        {false, R"({"method":"get.engineStatus","args":{}})", {R"("code":0,"data":1)"}},
        {false,
         R"({"method":"testTwoStatuses","args":{}})",
         {R"("code":null,"data":"first")", R"("code":null,"data":"second")",
          R"("code":0,"data":{"done":true})"}},
        {true,
         R"({"method":"testFail","args":{}})",
         {R"x("code":5,"error":"logic error; probably an invalid argument (was: bad input)")x"}},
        {false, R"({"method":"testThrowOdd","args":{}})", {R"("code":7,"error":"unknown exception")"}},
    };
    for (auto const& c : cases) {
        auto& s = c.remote ? static_cast<comm::state&>(*remote.session) : *local.session;
        auto const [code, text] = session_test::run(s, "bgAsync", c.call);
        ASSERT_EQ(code, 0) << c.call << ": " << text;
        json::value const id = json::decode_json(json::string(text));
        ASSERT_TRUE(id.is_type<json::object>()) << text;
        std::vector<std::string> got;
        eventually([&] {
            got = c.remote ? remote.updates(id) : local.updates(id);
            return got.size() >= c.updates.size();
        });
        // The reply to bgAsync is itself the id, so the expected text can be put together from it:
        // with {"bg":4} and the third case it is {"code":0,"data":1,"id":{"bg":4}}.
        std::vector<std::string> expected;
        for (auto const& u : c.updates)
            expected.push_back("{" + u + R"(,"id":)" + text + "}");
        EXPECT_EQ(got, expected) << c.call;
    }
    local.session->background.shutdown_local_calls();
    remote.session->background.shutdown_local_calls();
}

// A parent whose every delivery fails: statuses fail the method, and the final "CallUpdate" fails too.
class failing_parent : public comm::state {
  public:
    void notify_children(std::string const&, json::value const&,
                         std::set<boost::shared_ptr<comm::state>> const&) override {
        throw std::runtime_error("delivery failed");
    }
};

TEST_F(BackgroundCallTest, AsyncThreadEndsCleanlyWhenItsOutcomeCannotBeSent) {
    // Threads of earlier tests may still be ending, and the check for zero further down has to
    // speak of this test's calls alone.
    ASSERT_TRUE(eventually([] { return Logic::BackgroundCall::running_threads() == 0; }));
    auto parent = boost::make_shared<failing_parent>();
    boost::shared_ptr<test_local> session(new test_local);
    session->set_parent(parent);
    captured_lines log;
    // testTwoStatuses fails at its first status and testThrowOdd sends none, so the failing final
    // update is reached in two ways. Both starts still answer 0, since the reply is returned to
    // the caller and does not go through the parent.
    for (char const* method : {"testTwoStatuses", "testThrowOdd"})
        EXPECT_EQ(
            session_test::run(*session, "bgAsync", std::string(R"({"method":")") + method + R"(","args":{}})")
                .first,
            0);
    EXPECT_TRUE(eventually([] { return Logic::BackgroundCall::running_threads() == 0; }));
    EXPECT_EQ(log.sink->matching("BackgroundCall: final CallUpdate failed: ").size(), 2u);
    EXPECT_TRUE(eventually([&] { return log.sink->matching("ERROR: ").size() == 2; }))
        << "logged at ERROR, once per call";
}

TEST_F(BackgroundCallTest, MalformedStartsStartAndStoreNothing) {
    child<test_local> local;
    std::size_t const running = Logic::BackgroundCall::running_threads();
    // Five bad shapes for each of the two methods: method missing, a number or null, and args
    // missing or an array. All ten have to fail with code 5 and leave neither a thread nor a row
    // behind.
    for (char const* method : {"bgAsync", "bgCall"})
        for (char const* args : {R"({"args":{}})", R"({"method":1,"args":{}})", R"({"method":"testSleep"})",
                                 R"({"method":"testSleep","args":[]})", R"({"method":null,"args":{}})"}) {
            auto const [code, text] = local.run(method, args);
            EXPECT_EQ(code, 5) << method << " " << args << ": " << text;
        }
    // A filter of the wrong type is refused as well, while null counts as no filter, as a later
    // test shows.
    for (char const* args : {R"({"method":5})", R"({"complete":"yes"})", R"({"complete":1})"})
        EXPECT_EQ(local.run("bgGet", args).first, 5) << args;
    EXPECT_EQ(Logic::BackgroundCall::running_threads(), running);
    EXPECT_EQ(text_of(local.value("bgGet")), "[]");
}

TEST_F(BackgroundCallTest, AsyncEndInterruptsOnlyTheSessionsOwnCall) {
    child<test_local> a;
    child<test_local> b;
    json::value const id = a.value("bgAsync", R"({"method":"testSleep","args":{}})");
    // Waiting for the one status fixes the count at 1, so a further update within the sleep's
    // minute can only come from an interruption.
    ASSERT_TRUE(eventually([&] { return a.updates(id).size() == 1; }));

    // bgEnd for an asynchronous call gives the id back even when the call belongs to another
    // session or does not exist, so the reply says nothing about the effect. The test therefore
    // waits 100 ms and counts the owner's updates again.
    EXPECT_EQ(text_of(b.value("bgEnd", "{\"id\":" + text_of(id) + "}")), "{\"id\":" + text_of(id) + "}");
    EXPECT_EQ(text_of(b.value("bgEnd")), R"({"id":null})");
    EXPECT_EQ(text_of(a.value("bgEnd", R"({"id":{"bg":-1}})")), R"({"id":{"bg":-1}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.updates(id).size(), 1u) << "another session's bgEnd changes nothing";

    // The owner's bgEnd waits for the thread, which has sent its final update by then.
    EXPECT_EQ(text_of(a.value("bgEnd", "{\"id\":" + text_of(id) + "}")), "{\"id\":" + text_of(id) + "}");
    auto const updates = a.updates(id);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], R"({"code":null,"data":"asleep","id":)" + text_of(id) + "}");
    EXPECT_EQ(updates[1], R"({"code":12,"error":"call interrupted","id":)" + text_of(id) + "}");
}

// ----- stored calls -----------------------------------------------------------------------------------

TEST_F(BackgroundCallTest, StoredCallRowsFollowTheirCalls) {
    child<test_local> local;
    json::value const sleeping =
        local.value("bgCall", R"({"method":"testSleep","args":{},"extra":{"tag":[1,"x"]}})");
    ASSERT_TRUE(Data::Temp::CallId::is_json(sleeping)) << text_of(sleeping);
    EXPECT_EQ(listed(local, sleeping, R"({"complete":true})"), "");
    // The status may or may not have reached the row when it is read, so data is either null or
    // "asleep".
    std::string const unfinished = listed(local, sleeping, R"({"complete":false})");
    EXPECT_TRUE(unfinished == R"({"args":{},"code":null,"data":null,"extra":{"tag":[1,"x"]},"id":)" +
                                  text_of(sleeping) + R"(,"method":"testSleep"})" ||
                unfinished == R"({"args":{},"code":null,"data":"asleep","extra":{"tag":[1,"x"]},"id":)" +
                                  text_of(sleeping) + R"(,"method":"testSleep"})")
        << unfinished;

    struct {
        char const* call;
        char const* outcome; // "code" and "data" or "error"
    } const cases[] = {
        {R"({"method":"nosuch","args":{}})", R"("code":2,"error":"method 'nosuch' was not found")"},
        {R"({"method":"testTwoStatuses","args":{"a":1}})", R"("code":0,"data":{"done":true})"},
        {R"({"method":"testThrowOdd","args":{}})", R"("code":7,"error":"unknown exception")"},
        {R"({"method":"testFail","args":{}})",
         R"x("code":5,"error":"logic error; probably an invalid argument (was: bad input)")x"},
    };
    for (auto const& c : cases) {
        json::value const id = local.value("bgCall", c.call);
        json::object const call = args_of(c.call);
        // The row's keys come in alphabetical order, and a call given without "extra" shows null
        // there. The first case thus reads args {}, code 2, the error text, extra null, the id and
        // method "nosuch".
        std::string const expected = R"({"args":)" + text_of(session_test::at(call, "args")) + "," +
                                     c.outcome + R"(,"extra":null,"id":)" + text_of(id) + R"(,"method":)" +
                                     text_of(session_test::at(call, "method")) + "}";
        EXPECT_EQ(finished_row(local, id), expected) << c.call;
        EXPECT_EQ(listed(local, id, R"({"complete":false})"), "") << c.call;
    }
    EXPECT_EQ(local.value("bgGet", R"({"method":"testThrowOdd"})").get<json::array>().size(), 1u);
    EXPECT_EQ(local.value("bgGet", R"({"method":"testSleep","complete":false})").get<json::array>().size(),
              1u);
    // Null filters filter nothing: the four finished calls of the table and the sleeping one make
    // 5.
    EXPECT_EQ(local.value("bgGet", R"({"method":null,"complete":null})").get<json::array>().size(), 5u);

    // Ending the sleeping call interrupts it, and the row goes with the answer.
    std::string const ended = text_of(local.value("bgEnd", "{\"id\":" + text_of(sleeping) + "}"));
    EXPECT_EQ(ended, R"({"args":{},"code":12,"error":"call interrupted","extra":{"tag":[1,"x"]},"id":)" +
                         text_of(sleeping) + R"(,"method":"testSleep"})");
    EXPECT_EQ(listed(local, sleeping), "");
    // A second end of a stored call is an error, code 9, unlike an unknown asynchronous id, which
    // is simply given back.
    EXPECT_EQ(local.run("bgEnd", "{\"id\":" + text_of(sleeping) + "}"),
              std::make_pair(9, std::string("call not found")));
}

TEST_F(BackgroundCallTest, RemoveCompleteTakesOnlyATrueBoolean) {
    child<test_local> local;
    // Two conditions must hold for the row to go by itself: the flag is the boolean true and the
    // call succeeds. The second case has the flag but ends with code 5, so its row stays and the
    // error can be read. The string "true" and the number 1 are accepted without an error and
    // count as not set.
    struct {
        char const* call;
        bool row_stays;
    } const cases[] = {
        {R"({"method":"testTwoStatuses","args":{},"remove_complete":true})", false},
        {R"({"method":"testFail","args":{},"remove_complete":true})", true},
        {R"({"method":"testTwoStatuses","args":{},"remove_complete":"true"})", true},
        {R"({"method":"testTwoStatuses","args":{},"remove_complete":1})", true},
    };
    for (auto const& c : cases) {
        json::value const id = local.value("bgCall", c.call);
        if (c.row_stays) {
            EXPECT_NE(finished_row(local, id), "") << c.call;
            EXPECT_EQ(local.run("bgEnd", "{\"id\":" + text_of(id) + "}").first, 0) << c.call;
        } else {
            EXPECT_TRUE(eventually([&] { return listed(local, id).empty(); })) << c.call;
            EXPECT_EQ(local.run("bgEnd", "{\"id\":" + text_of(id) + "}"),
                      std::make_pair(9, std::string("call not found")))
                << c.call;
        }
    }
}

TEST_F(BackgroundCallTest, StoredCallOutlivesItsSession) {
    json::value id;
    // A weak pointer watches the session without keeping it alive; a shared one would hold it
    // itself, and the checks below would say nothing about the thread.
    boost::weak_ptr<comm::state> gone;
    {
        child<test_local> first;
        id = first.value("bgCall", R"({"method":"testSleep","args":{"ms":300}})");
        gone = first.session;
        // The thread holds the session from its start, which the status shows.
        ASSERT_TRUE(
            eventually([&] { return listed(first, id).find(R"("data":"asleep")") != std::string::npos; }));
    }
    EXPECT_FALSE(gone.expired()) << "the running call holds its session";
    child<test_local> next;
    EXPECT_EQ(finished_row(next, id), R"({"args":{"ms":300},"code":0,"data":"awake","extra":null,"id":)" +
                                          text_of(id) + R"(,"method":"testSleep"})");
    // The row can be complete a little before the thread lets go of its session, hence the wait.
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    EXPECT_EQ(text_of(next.value("bgEnd", "{\"id\":" + text_of(id) + "}")),
              R"({"args":{"ms":300},"code":0,"data":"awake","extra":null,"id":)" + text_of(id) +
                  R"(,"method":"testSleep"})");
    EXPECT_EQ(text_of(next.value("bgGet")), "[]");
}

TEST_F(BackgroundCallTest, RemoteSessionsSeeOnlyRemoteRows) {
    child<test_local> local;
    child<test_remote> remote;
    // testSleep looks only at "ms", so this call sleeps the default minute and stays unfinished
    // while the remote session tries to reach it.
    json::value const local_id = local.value("bgCall", R"({"method":"testSleep","args":{"password":"x"}})");
    json::value const remote_id = remote.value("bgCall", R"({"method":"testTwoStatuses","args":{}})");
    EXPECT_NE(finished_row(remote, remote_id), "");

    EXPECT_EQ(listed(remote, local_id), "");
    EXPECT_EQ(remote.value("bgGet").get<json::array>().size(), 1u);
    EXPECT_EQ(remote.value("bgGet", R"({"method":"testSleep"})").get<json::array>().size(), 0u);
    // The answer is the same as for an id that does not exist, so it does not tell a remote
    // session that the local row is there.
    EXPECT_EQ(remote.run("bgEnd", "{\"id\":" + text_of(local_id) + "}"),
              std::make_pair(9, std::string("call not found")));
    // Gives a wrongly interrupted call time to finish, so that the check for an incomplete row
    // would notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(listed(local, local_id, R"({"complete":false})"), "")
        << "the remote bgEnd neither interrupted nor removed the local call";

    // The local interface sees every row.
    EXPECT_NE(listed(local, remote_id), "");
    EXPECT_EQ(local.run("bgEnd", "{\"id\":" + text_of(remote_id) + "}").first, 0);
}

TEST_F(BackgroundCallTest, StoredIdsAreNeverReused) {
    child<test_local> local;
    json::value const first = local.value("bgCall", R"({"method":"testTwoStatuses","args":{}})");
    finished_row(local, first);
    EXPECT_EQ(local.run("bgEnd", "{\"id\":" + text_of(first) + "}").first, 0);
    EXPECT_EQ(text_of(local.value("bgGet")), "[]");
    json::value const second = local.value("bgCall", R"({"method":"testTwoStatuses","args":{}})");
    // The store was empty before the second call, so its id cannot be worked out from the rows
    // that are left: after id 7 is removed, the new call gets 8 and not 7.
    EXPECT_EQ(Data::Temp::CallId(second).value(), Data::Temp::CallId(first).value() + 1)
        << text_of(first) << " then " << text_of(second);
    finished_row(local, second);
}

TEST_F(BackgroundCallTest, StoredIdsStartAtOneInANewProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first call's row is removed before the second call starts, and the ids must still be 1
    // and 2. The second bgCall also shows that calls can be started again after shutdown_calls.
    EXPECT_EXIT(
        {
            child<test_local> local;
            json::value const first = local.value("bgCall", R"({"method":"ProcessingStatus","args":{}})");
            Logic::BackgroundCall::shutdown_calls();
            local.run("bgEnd", "{\"id\":" + text_of(first) + "}");
            json::value const second = local.value("bgCall", R"({"method":"ProcessingStatus","args":{}})");
            Logic::BackgroundCall::shutdown_calls();
            std::exit(Data::Temp::CallId(first).value() == 1 && Data::Temp::CallId(second).value() == 2 ? 0
                                                                                                        : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundCallTest, ThreadLimitRefusesTheNextStartWithNothingStored) {
    child<test_local> local;
    // The loop below counts from the number of running threads, and the log check expects 256
    // interrupted calls of this session, so no thread of an earlier test may hold a slot.
    ASSERT_TRUE(eventually([] { return Logic::BackgroundCall::running_threads() == 0; }));
    std::size_t const limit = Logic::BackgroundCall::max_running_threads;
    for (std::size_t started = Logic::BackgroundCall::running_threads(); started < limit; ++started)
        ASSERT_EQ(local.run("bgAsync", R"({"method":"testSleep","args":{}})").first, 0) << started;
    std::string const refused = "runtime error (was: too many background calls)";
    // Both kinds of call share one limit, and a refused bgCall must leave no row, so bgGet stays
    // empty.
    EXPECT_EQ(local.run("bgAsync", R"({"method":"testSleep","args":{}})"), std::make_pair(6, refused));
    EXPECT_EQ(local.run("bgCall", R"({"method":"testSleep","args":{}})"), std::make_pair(6, refused));
    EXPECT_EQ(text_of(local.value("bgGet")), "[]");

    captured_lines log;
    local.session->background.shutdown_local_calls();
    // The join counts again: calls that ended since the interruption are not waited for.
    auto const lines = log.sink->matching("BackgroundCall: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "BackgroundCall: interrupting 256 local calls");
    EXPECT_EQ(lines[1].rfind("BackgroundCall: join with ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "BackgroundCall: done");
    EXPECT_EQ(Logic::BackgroundCall::running_threads(), 0u);
    json::value const after = local.value("bgCall", R"({"method":"testTwoStatuses","args":{}})");
    EXPECT_NE(finished_row(local, after), "") << "the slots come back";
}

// ----- shutdown ---------------------------------------------------------------------------------------

boost::shared_ptr<comm::message_processor> make_test_local(boost::shared_ptr<comm::connection> const&,
                                                           comm::protocol::protocol_type) {
    // Session factory for the test servers: the sessions it makes know the test methods, so a
    // client can call testSleep over a real connection. Neither the connection nor the protocol is
    // used.
    return boost::shared_ptr<test_local>(new test_local);
}

TEST_F(BackgroundCallTest, ClosedConnectionInterruptsAndJoinsItsAsyncCalls) {
    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&make_test_local, 0);
    captured_lines log;
    {
        session_test::line_client client(server->port());
        EXPECT_NE(client.call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"),
                  std::string::npos);
        for (int id : {2, 3})
            EXPECT_NE(client.call(id, "bgAsync", R"({"method":"testSleep","args":{}})").find(R"("code":0)"),
                      std::string::npos);
        // Both report "asleep" before the connection closes.
        int asleep = 0;
        for (int i = 0; i < 4 && asleep < 2; ++i)
            if (client.notification().find(R"("data":"asleep")") != std::string::npos) ++asleep;
        EXPECT_EQ(asleep, 2);
    }
    // The server learns of the closed connection in its own time, so the last line of the shutdown
    // has to be waited for.
    ASSERT_TRUE(eventually([&] { return !log.sink->matching("BackgroundCall: done").empty(); }));
    // Both methods end (the dispatch's "call interrupted" line) before "done"; the join counts again,
    // so a call that ended right after the interruption is not waited for.
    std::vector<std::string> steps;
    // Turns the log into short marks. The 17 is the length of " call interrupted" with its leading
    // space, and the join line loses its number, which is not fixed.
    for (auto const& l : log.sink->lines())
        if (l.size() > 17 && l.compare(l.size() - 17, 17, " call interrupted") == 0)
            steps.push_back("end");
        else if (auto at = l.find("BackgroundCall: "); at != std::string::npos)
            steps.push_back(l.find("join with ") != std::string::npos ? "join" : l.substr(at));
    std::vector<std::string> tail(steps.begin() + std::min<std::size_t>(1, steps.size()), steps.end());
    // The order of the two ends and the join is open, so all but the first and the last mark are
    // sorted: end, join, end, done becomes end, end, join, done. The first mark and "done" keep
    // their places and are checked there. The std::min terms keep the iterators in range for short
    // lists.
    std::sort(tail.begin(), tail.end() - std::min<std::size_t>(1, tail.size()));
    EXPECT_EQ(steps.front(), "BackgroundCall: interrupting 2 local calls");
    EXPECT_EQ(tail, (std::vector<std::string>{"end", "end", "join", "BackgroundCall: done"}));
    std::string const join = log.sink->matching("BackgroundCall: join with ").at(0);
    EXPECT_TRUE(join == "BackgroundCall: join with 2 local calls" ||
                join == "BackgroundCall: join with 1 local calls" ||
                join == "BackgroundCall: join with 0 local calls")
        << join;
    server->stop(1);
}

TEST_F(BackgroundCallTest, ShutdownRequestInterruptsAsyncCallsWithoutWaiting) {
    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&make_test_local, 0);
    captured_lines log;
    std::thread stopper;
    {
        session_test::line_client client(server->port());
        EXPECT_NE(client.call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"),
                  std::string::npos);
        std::string const reply = client.call(2, "bgAsync", R"({"method":"testSleep","args":{}})");
        ASSERT_NE(reply.find(R"("code":0)"), std::string::npos) << reply;
        EXPECT_NE(client.notification().find(R"("data":"asleep")"), std::string::npos);
        // stop runs on a thread of its own because this one has to read what the server sends
        // while it stops. Between this line and the join only EXPECT may be used: a failing ASSERT
        // would return with the thread still joinable, and its destructor would then terminate the
        // process.
        stopper = std::thread([&] { server->stop(5); });
        EXPECT_EQ(client.notification(), R"({"type":3,"kind":"ShutdownNow","data":null})");
        // The interrupted call still sends its outcome while the connection lasts.
        std::string const last = client.notification();
        EXPECT_NE(last.find(R"("code":12,"error":"call interrupted")"), std::string::npos) << last;
    }
    stopper.join();
    // The request only interrupts; the connection's end joins what is still registered (usually nothing:
    // the call has sent its outcome by then, and leaves the registry right after).
    auto const lines = log.sink->matching("BackgroundCall: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "BackgroundCall: interrupting 1 local calls");
    // One line is the request alone. Four are the request's line followed by the interrupting,
    // join and done lines of the connection's own shutdown.
    EXPECT_TRUE(lines.size() == 1 || (lines.size() == 4 && lines[3] == "BackgroundCall: done"))
        << lines.size();
}

TEST_F(BackgroundCallTest, ServerStopInterruptsAndJoinsEveryStoredThread) {
    comm::local_id_string = "VLEngine/test";
    child<test_local> local;
    json::value const finished = local.value("bgCall", R"({"method":"testTwoStatuses","args":{}})");
    finished_row(local, finished);
    json::value const a = local.value("bgCall", R"({"method":"testSleep","args":{}})");
    json::value const b = local.value("bgCall", R"({"method":"testSleep","args":{}})");

    // The finished call is counted too, so the first stop speaks of 3 calls although two are
    // asleep. After that stop nothing is left to interrupt, and the second round expects no
    // BackgroundCall lines; it also shows that the server can be started again after a stop.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(Logic::start_ui_server(std::nullopt, std::nullopt), 0);
        captured_lines log;
        Logic::stop_ui_server();
        std::vector<std::string> expected{"tcp_server: background tasks...", "tcp_server: stopped"};
        // begin() + 1 puts the two lines between the server's "background tasks" and "stopped"
        // lines, so the calls must be done before the server reports its stop.
        if (round == 0)
            expected.insert(expected.begin() + 1,
                            {"BackgroundCall: interrupting 3 calls", "BackgroundCall: done"});
        EXPECT_EQ(
            log.sink->matching_any({"tcp_server: background", "BackgroundCall: ", "tcp_server: stopped"}),
            expected)
            << "round " << round;
    }
    // The rows stay: the sleeping calls ended interrupted.
    for (auto const& id : {a, b})
        EXPECT_NE(listed(local, id, R"({"complete":true})").find(R"("code":12,"error":"call interrupted")"),
                  std::string::npos);
    EXPECT_NE(listed(local, finished), "");
}

} // namespace background_call_test
