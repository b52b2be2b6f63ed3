// The RPC layer over loopback: framing, the reader, the reply context, parameters and outgoing calls.

#include "comm/protocol_amf3.hpp"
#include "comm/protocol_json.hpp"
#include "comm/rpc_keys.hpp"
#include "comm/state.hpp"
#include "comm_test_support.hpp"

#include "comm/id_string.hpp"
#include "json/amf3.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

using comm_test::wait_until;

// An endpoint with "echo" and "progress", whose instances the test can reach. A few methods answer
// through the call's context directly.
class test_endpoint : public comm::state {
  public:
    // The methods named here answer through `context` themselves, so a test can decide when, how
    // often and whether a call is answered. Other names go to the base, where the handler that
    // lookup_method gives turns its return value into the reply.
    void begin_call(json::string const& method, json::object_pusher const& args,
                    comm::call_context& context) override {
        std::string const& m = method.str();
        if (m == "reply_then_error") {
            // Two answers to one call on purpose: the first one counts and the error after it must
            // not reach the peer. OneAnswerPerCall expects a single log line for the second.
            context.reply(json::value(1));
            context.error(comm::not_found_error("late"));
        } else if (m == "two_statuses") {
            context.status(json::value_puller(json::value(1)));
            context.status(json::value_puller(json::value(2)));
            context.reply(json::value(3));
        } else if (m == "error9") {
            context.error(comm::not_found_error("M"));
        } else if (m == "drop") {
            // The context goes unanswered.
        } else if (m == "keep") {
            // Copying the context keeps the call open after begin_call returns, since the copy can
            // still answer. The lock is needed because the test thread looks at `kept` and clears
            // it while a server thread may be adding to it.
            std::lock_guard<std::mutex> g(kept_mutex);
            kept.push_back(context);
        } else if (m == "reply_then_call") {
            // The reply is queued first, so it reaches the peer first.
            context.reply(json::value(1));
            // Made from inside an incoming call, so the outgoing call is queued right behind the
            // reply above. The handler does nothing because the test checks only the order of the
            // two lines on the wire.
            call_async(json::string("m"), json::object(), [](json::object const&) {});
        } else if (m == "echo_streamed") {
            // The args as a stream made member by member: the reply goes through the streaming encoder.
            json::object_pusher a = args;
            // The handler receives the args as one finished object. It captures `context` by
            // value, so it can answer even when it runs after begin_call has returned.
            a.set_final_handler([context](json::object const& o) {
                // The member count is given up front and the members follow one at a time, which
                // makes the result a stream where "echo" hands over a finished value. Both must
                // carry the same content, because WholeAndStreamedRepliesHaveTheSameBytes compares
                // their replies.
                json::object_puller out{boost::optional<std::size_t>(o.size())};
                for (auto const& [k, v] : o)
                    out.push_back(k, json::value_puller(v));
                // The empty push marks the end of the object. It has to come after the last member
                // and before the stream is handed to the reply, or the encoder would have no end
                // to find.
                out.push_back(boost::none);
                context.reply(json::value_puller(out));
            });
        } else {
            state::begin_call(method, args, context);
        }
    }

    // Handlers returned here give their reply as a return value. They capture nothing: the
    // endpoint comes in as the `state&` argument, and the current call is reached through static
    // functions of `state`.
    method_handler lookup_method(json::string const& method, json::object const& args) override {
        if (method.str() == "echo")
            return [](state&, json::object const& a) { return json::value_puller(json::value(a)); };
        if (method.str() == "progress")
            return [](state&, json::object const&) {
                // No context is passed: send_call_status finds the call that is running by itself.
                // Its result becomes the reply data, so the peer can tell a status that was sent
                // (true) from one that was held back (false).
                bool const sent = state::send_call_status(json::value(1));
                return json::value_puller(json::value(sent));
            };
        if (method.str() == "in_call")
            return [](state& s, json::object const&) {
                auto other = boost::make_shared<test_endpoint>();
                // Three questions in one reply: the endpoint that runs the call, another endpoint
                // that runs none, and a null pointer. The expected answer is [true,false,false],
                // so being inside some call is not enough; it must be a call of the endpoint asked
                // about.
                json::array a{json::value(state::in_call(s.shared_from_this())),
                              json::value(state::in_call(other)),
                              json::value(state::in_call(boost::shared_ptr<state>()))};
                return json::value_puller(json::value(a));
            };
        return state::lookup_method(method, args);
    }

    // Guards `kept`, which a server thread fills and the test thread reads and empties.
    std::mutex kept_mutex;
    std::vector<comm::call_context> kept;
};

// Each test gets its own server and an empty list of endpoints. The factory given to start()
// records every endpoint it makes, which lets a test act on the server side of a connection while
// its client drives the other side.
class server_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reply to "version" carries this global as idString, so it is set to a known text
        // before any exact line is compared.
        comm::local_id_string = "test-id";
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(
            [this](boost::shared_ptr<comm::connection> const&,
                   comm::protocol::protocol_type) -> boost::shared_ptr<comm::message_processor> {
                // One new endpoint per connection, made once the protocol of the connection is
                // known, as the factory's second parameter shows. The list therefore follows the
                // order in which the factory ran, and the lock is needed because it runs on the
                // server's side while the test thread reads the list.
                auto e = boost::make_shared<test_endpoint>();
                std::lock_guard<std::mutex> g(mutex);
                endpoints.push_back(e);
                return e;
            },
            0);
    }
    void TearDown() override { server->stop(2); }

    // Waits until the factory has made endpoint number `i`, counted from 0 over the whole test,
    // because a client can be connected before its endpoint exists. The client must have sent
    // something first, as the factory needs the protocol. The pointer is copied under the lock, so
    // later growth of the vector does not matter to the caller.
    boost::shared_ptr<test_endpoint> endpoint(std::size_t i) {
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(mutex);
            return endpoints.size() > i;
        }));
        std::lock_guard<std::mutex> g(mutex);
        return endpoints[i];
    }

    // Reads one line (without its line feed).
    static std::string line(comm_test::client& c) {
        std::string out;
        // Reads a single byte at a time so that nothing after the line feed is taken. The next
        // call, or read_to_end, then starts exactly at the next message.
        for (;;) {
            char ch = c.read(1)[0];
            if (ch == '\n') return out;
            out += ch;
        }
    }

    boost::shared_ptr<comm::tcp_server> server;
    std::mutex mutex;
    std::vector<boost::shared_ptr<test_endpoint>> endpoints;
};

// Input bytes to the exact reply lines, then whether the server closes the connection.
struct reader_case {
    char const* name;
    std::string input;
    // Expected replies in order, without their line feeds. An empty string stands for the bare
    // line that answers a ping.
    std::vector<std::string> lines;
    // True when the server must end the connection after these lines without sending more. False
    // when the connection must stay usable, which the test proves with one more call.
    bool closes;
};

TEST_F(server_fixture, ReaderCases) {
    // A good call whose reply is known. Cases that end in a close put it in front of the bad
    // message, so they also show that a reply already earned still arrives before the connection
    // goes.
    std::string const echo1 = R"({"type":1,"id":1,"method":"echo","args":{}})"
                              "\n";
    std::string const reply1 = R"({"type":2,"id":1,"code":0,"data":{}})";
    // A ping is answered with an empty line only after the connection has had a reply: "{}" in
    // front of echo1 yields reply1 alone, while echo1 in front of "{}" yields reply1 and then "".
    // An unexpected key is skipped and a call in encoded form gets an error with code 1, both
    // leaving the connection open. A wrong type, a null call id, or a reply or status that matches
    // no call closes it.
    reader_case const cases[] = {
        {"ping before a reply", "{}\n" + echo1, {reply1}, false},
        {"ping after a reply", echo1 + "{}\n", {reply1, ""}, false},
        {"members in any order",
         R"({"args":{"a":1},"method":"echo","id":1,"type":1})"
         "\n",
         {R"({"type":2,"id":1,"code":0,"data":{"a":1}})"},
         false},
        {"unexpected key",
         R"({"type":1,"id":1,"zz":3,"method":"echo","args":{}})"
         "\n",
         {reply1},
         false},
        {"missing type",
         echo1 + R"({"id":2})"
                 "\n",
         {reply1},
         true},
        {"type 0",
         echo1 + R"({"type":0,"id":2})"
                 "\n",
         {reply1},
         true},
        {"type as text",
         echo1 + R"({"type":"1","id":2})"
                 "\n",
         {reply1},
         true},
        {"reply for an unknown id",
         echo1 + R"({"type":2,"id":5,"code":0,"data":1})"
                 "\n",
         {reply1},
         true},
        {"status for an unknown id",
         echo1 + R"({"type":4,"id":5,"data":1})"
                 "\n",
         {reply1},
         true},
        {"null call id",
         echo1 + R"({"type":1,"id":null,"method":"echo","args":{}})"
                 "\n",
         {reply1},
         true},
        {"encoded call",
         R"({"type":1,"id":3,"enc":"AAAA"})"
         "\n",
         {R"({"type":2,"id":3,"code":1,"error":"method or args is missing or have incorrect type"})"},
         false},
        {"null ping reply", " null\n" + echo1, {reply1}, false},
        {"notification before a reply",
         R"({"type":3,"kind":"k","data":1})"
         "\n" +
             echo1,
         {reply1},
         false},
        {"type 4 after maxMessageType 3",
         R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1,"maxMessageType":3}})"
         "\n"
         R"({"type":4,"id":1,"data":1})"
         "\n",
         {R"({"type":2,"id":1,"code":0,"data":{"idString":"test-id","maxMessageSize":16777216,"maxMessageType":3,"protocolVersion":1}})"},
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, since some cases end theirs and others change what it
        // has negotiated.
        comm_test::client cl(server->port());
        cl.send(c.input);
        for (auto const& want : c.lines)
            EXPECT_EQ(line(cl), want) << c.name;
        if (c.closes) {
            // Reading to the end returns only once the server has closed, and the empty rest shows
            // that the bad message got no error reply of its own.
            auto [rest, eof] = cl.read_to_end();
            EXPECT_EQ(rest, "") << c.name;
        } else {
            // If the input had caused an extra line, it would be read here in place of this reply.
            // The text id also shows that an id comes back as the caller gave it, not only when it
            // is a number.
            cl.send(R"({"type":1,"id":"last","method":"echo","args":{}})"
                    "\n");
            EXPECT_EQ(line(cl), R"({"type":2,"id":"last","code":0,"data":{}})") << c.name;
        }
    }
}

TEST_F(server_fixture, OneAnswerPerCall) {
    comm_test::captured_log logs;
    comm_test::client cl(server->port());
    // Builds one call line with empty args, so that each step below needs only a method name and
    // an id.
    auto call = [&](char const* method, int id) {
        cl.send(R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":")" + method +
                R"(","args":{}})"
                "\n");
    };
    // Had the late error been sent, it would sit in the stream before the status of call 2 and the
    // next comparison would fail.
    call("reply_then_error", 1);
    EXPECT_EQ(line(cl), R"({"type":2,"id":1,"code":0,"data":1})");
    call("two_statuses", 2);
    EXPECT_EQ(line(cl), R"({"type":4,"id":2,"data":1})");
    EXPECT_EQ(line(cl), R"({"type":4,"id":2,"data":2})");
    EXPECT_EQ(line(cl), R"({"type":2,"id":2,"code":0,"data":3})");
    call("error9", 3);
    EXPECT_EQ(line(cl), R"({"type":2,"id":3,"code":9,"error":"M"})");
    // The endpoint lets go of the context without answering. The caller is still told, with code
    // 12, so it does not wait for a reply that cannot come.
    call("drop", 4);
    EXPECT_EQ(line(cl), R"({"type":2,"id":4,"code":12,"error":"call interrupted"})");
    EXPECT_EQ(logs.sink->lines_with("rpc_context: protocol not available").size(), 1u)
        << "the late error of the first call";
    // This call gets no reply while `kept` holds its context. The wait below makes sure that the
    // endpoint has stored it before the test goes on.
    call("keep", 5);
    auto ep = endpoint(0);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(ep->kept_mutex);
        return ep->kept.size() == 1;
    }));
    // Answered while call 5 is still open, so an unanswered call does not hold up later ones.
    // Reading the reply to 6 as the very next line also proves that nothing was sent for 5.
    cl.send(R"({"type":1,"id":6,"method":"echo","args":{}})"
            "\n");
    EXPECT_EQ(line(cl), R"({"type":2,"id":6,"code":0,"data":{}})");
    cl.close();
    // The endpoint losing its protocol is the sign that the server has finished with the
    // connection. Only then is the log counted, so that lines written by the close itself do not
    // disturb the comparison.
    EXPECT_TRUE(wait_until([&] { return !ep->get_protocol(); }));
    std::size_t const lines_before = logs.sink->lines_with("").size();
    {
        std::lock_guard<std::mutex> g(ep->kept_mutex);
        // Drops the last handle to call 5. With the connection open this would send "call
        // interrupted", as for call 4; now there is no peer left to tell.
        ep->kept.clear();
    }
    EXPECT_EQ(logs.sink->lines_with("").size(), lines_before)
        << "a handle dropped after the close logs nothing";
}

TEST_F(server_fixture, CallStateDuringACall) {
    comm_test::client cl(server->port());
    cl.send(R"({"type":1,"id":1,"method":"progress","args":{}})"
            "\n");
    // The status carries the id of the running call and goes out before the reply, although the
    // handler sends it before it has a result to return.
    EXPECT_EQ(line(cl), R"({"type":4,"id":1,"data":1})");
    EXPECT_EQ(line(cl), R"({"type":2,"id":1,"code":0,"data":true})");
    cl.send(R"({"type":1,"id":2,"method":"in_call","args":{}})"
            "\n");
    EXPECT_EQ(line(cl), R"({"type":2,"id":2,"code":0,"data":[true,false,false]})");
    // Lowers the highest message type this peer accepts to 3. A status is type 4, so from here on
    // none may be sent to it.
    cl.send(R"({"type":1,"id":3,"method":"version","args":{"protocolVersion":1,"maxMessageType":3}})"
            "\n");
    line(cl);
    cl.send(R"({"type":1,"id":4,"method":"progress","args":{}})"
            "\n");
    // The same method as in call 1, but now no status line comes first and the data is false: the
    // handler learns that its status was not sent.
    EXPECT_EQ(line(cl), R"({"type":2,"id":4,"code":0,"data":false})");
    // The test thread is not running a call, so there is no current call to find. Both functions
    // answer false here without needing one.
    EXPECT_FALSE(comm::state::send_call_status(json::value(1)));
    EXPECT_FALSE(comm::state::in_call(endpoint(0)));
}

TEST_F(server_fixture, OutgoingCallsAreFramedAndCancelledWhenTheConnectionGoes) {
    comm_test::captured_log logs;
    // The reply handlers hold these two by reference and one of them runs only after the client
    // has gone, so both are declared outside the client's block.
    std::vector<std::string> results;
    std::mutex m;
    {
        comm_test::client cl(server->port());
        // A first exchange is needed before the endpoint can be used: the server makes it only
        // after it has seen bytes from the client.
        cl.send(R"({"type":1,"id":1,"method":"echo","args":{}})"
                "\n");
        line(cl);
        auto ep = endpoint(0);
        json::object args;
        // Inserted as z, then a, but expected on the wire as a, then z: the order of insertion
        // does not show in the encoded line.
        args[json::string("z")] = json::value(1);
        args[json::string("a")] = json::value(2);
        for (int i = 0; i < 2; ++i)
            ep->call_async(json::string("m"), args, [&](json::object const& reply) {
                std::lock_guard<std::mutex> g(m);
                results.push_back(json::encode_json(json::value(reply)).str());
            });
        EXPECT_EQ(line(cl), R"({"type":1,"id":0,"method":"m","args":{"a":2,"z":1}})");
        EXPECT_EQ(line(cl), R"({"type":1,"id":1,"method":"m","args":{"a":2,"z":1}})");
        // Answers the second call first, so replies are matched by id and not by the order of the
        // calls. The status before it must neither run the handler nor end the call, which is why
        // results[0] below has to be the reply.
        cl.send(R"({"type":4,"id":1,"data":"status"})"
                "\n"
                R"({"type":2,"id":1,"code":0,"data":[1,2]})"
                "\n");
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(m);
            return results.size() == 1;
        }));
    }
    // The block above has closed the client with call 0 still open. Its handler must run all the
    // same, with an error made on this side, so that a caller is not left waiting.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return results.size() == 2;
    }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(results[0], R"({"type":2,"id":1,"code":0,"data":[1,2]})");
    EXPECT_EQ(results[1], R"({"type":2,"id":0,"code":7,"error":"connection closed"})");
    EXPECT_EQ(logs.sink->lines_with("canceling 1 calls").size(), 1u);
}

// Replies from the peer to the endpoint's outgoing calls: each case makes `calls` calls (ids 0, 1, ...),
// the peer sends the input, then goes; every call ends exactly once, pending ones with code 7.
struct reply_case {
    char const* name;
    // Also fixes which ids are pending, as each connection counts its own calls from 0: six calls
    // give the ids 0 to 5.
    int calls;
    std::string input;
    // What the handlers receive, in the order in which they run: first the calls answered by the
    // input, then those cancelled by the close, by rising id.
    std::vector<std::string> results;
    bool closes;
};

TEST_F(server_fixture, RepliesToOutgoingCalls) {
    std::string const closed7 = R"("code":7,"error":"connection closed"})";
    // The message that a handler gets for a cancelled call: closed(3) gives
    // {"type":2,"id":3,"code":7,"error":"connection closed"}.
    auto closed = [&](int id) { return R"({"type":2,"id":)" + std::to_string(id) + "," + closed7; };
    // An error reply reaches the handler without its data, and an encoded one without its code. A
    // status leaves its call pending. The id 5.0 does not match the pending call 5, so six calls
    // are made to have that id open, and all six are cancelled. A second reply to id 0 finds no
    // call and closes the connection; the second call is there to show that what is still pending
    // gets cancelled then.
    reply_case const cases[] = {
        {"reply",
         1,
         R"({"type":2,"id":0,"code":0,"data":[1,2]})"
         "\n",
         {R"({"type":2,"id":0,"code":0,"data":[1,2]})"},
         false},
        {"two statuses keep the call",
         1,
         R"({"type":4,"id":0,"data":1})"
         "\n"
         R"({"type":4,"id":0,"data":2})"
         "\n"
         R"({"type":2,"id":0,"code":0,"data":3})"
         "\n",
         {R"({"type":2,"id":0,"code":0,"data":3})"},
         false},
        {"error reply without its data",
         1,
         R"({"type":2,"id":0,"code":3,"error":"E","data":1})"
         "\n",
         {R"({"type":2,"id":0,"code":3,"error":"E"})"},
         false},
        {"encoded reply",
         1,
         R"({"type":2,"id":0,"code":0,"enc":"AAAA"})"
         "\n",
         {R"({"type":2,"id":0,"enc":"AAAA"})"},
         false},
        {"members in another order",
         1,
         R"({"data":4,"code":0,"id":0,"type":2})"
         "\n",
         {R"({"type":2,"id":0,"code":0,"data":4})"},
         false},
        {"a real id does not match",
         6,
         R"({"type":2,"id":5.0,"code":0,"data":1})"
         "\n",
         {closed(0), closed(1), closed(2), closed(3), closed(4), closed(5)},
         true},
        {"second reply for one id",
         2,
         R"({"type":2,"id":0,"code":0,"data":1})"
         "\n"
         R"({"type":2,"id":0,"code":0,"data":2})"
         "\n",
         {R"({"type":2,"id":0,"code":0,"data":1})", closed(1)},
         true},
        {"reply without data",
         2,
         R"({"type":2,"id":0,"code":0})"
         "\n",
         {closed(0), closed(1)},
         true},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        auto const& c = cases[n];
        SCOPED_TRACE(c.name);
        std::vector<std::string> results;
        std::mutex m;
        {
            comm_test::client cl(server->port());
            cl.send(R"({"type":1,"id":1,"method":"echo","args":{}})"
                    "\n");
            line(cl);
            // Every case opens exactly one connection, so the case number is also the number of
            // its endpoint.
            auto ep = endpoint(n);
            for (int i = 0; i < c.calls; ++i) {
                ep->call_async(json::string("m"), json::object(), [&](json::object const& reply) {
                    std::lock_guard<std::mutex> g(m);
                    results.push_back(json::encode_json(json::value(reply)).str());
                });
                // Takes the call off the stream. This confirms that it was sent before any reply
                // to it goes back, and leaves the stream at the next message for the checks below.
                line(cl);
            }
            cl.send(c.input);
            if (c.closes) {
                // The peer hears nothing about its bad reply; the connection just ends. What went
                // wrong shows on the other side, in the results of the pending calls.
                auto [rest, eof] = cl.read_to_end();
                EXPECT_EQ(rest, "") << c.name;
            } else {
                cl.send(R"({"type":1,"id":"more","method":"echo","args":{}})"
                        "\n");
                EXPECT_EQ(line(cl), R"({"type":2,"id":"more","code":0,"data":{}})") << c.name;
            }
        }
        // The handlers refer to `results` and `m` of this round, so the test waits for as many
        // results as there were calls before the two go out of scope. Comparing the whole vector
        // afterwards also catches a handler that has run twice by then.
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(m);
            return results.size() >= static_cast<std::size_t>(c.calls);
        }));
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(results, c.results) << c.name;
    }
}

TEST_F(server_fixture, PendingCallsAreCancelledInIdOrder) {
    comm_test::captured_log logs;
    std::vector<std::string> results;
    std::mutex m;
    {
        comm_test::client cl(server->port());
        cl.send(R"({"type":1,"id":1,"method":"echo","args":{}})"
                "\n");
        line(cl);
        auto ep = endpoint(0);
        for (int i = 0; i < 9; ++i) {
            ep->call_async(json::string("m"), json::object(), [&](json::object const& reply) {
                std::lock_guard<std::mutex> g(m);
                results.push_back(json::encode_json(json::value(reply)).str());
            });
            line(cl);
        }
        // Ids 3 and 8 are left out, one from the middle and one from the end, so that the order of
        // cancelling shows up in the results.
        for (int id : {0, 1, 2, 4, 5, 6, 7})
            cl.send(R"({"type":2,"id":)" + std::to_string(id) +
                    R"(,"code":0,"data":null})"
                    "\n");
        // All seven replies must be handled before the client closes. Only then do they fill
        // results[0] to results[6], which leaves the two cancelled calls at 7 and 8.
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(m);
            return results.size() == 7;
        }));
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return results.size() == 9;
    }));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(results[7], R"({"type":2,"id":3,"code":7,"error":"connection closed"})");
    EXPECT_EQ(results[8], R"({"type":2,"id":8,"code":7,"error":"connection closed"})");
    EXPECT_EQ(logs.sink->lines_with("canceling 2 calls").size(), 1u);
}

TEST_F(server_fixture, NotifyClassReachesEachConnectionThatHadAReplyOnce) {
    // `a` and `b` make a call and get a reply, while `quiet` gets an endpoint but no reply. That
    // difference alone decides who is notified.
    comm_test::client a(server->port()), b(server->port()), quiet(server->port());
    for (auto* c : {&a, &b}) {
        c->send(R"({"type":1,"id":1,"method":"echo","args":{}})"
                "\n");
        line(*c);
    }
    // A single blank is enough for the server to settle on a protocol and make an endpoint, and it
    // asks for no reply.
    quiet.send(" ");
    // notify_class can only reach endpoints that exist when it is called. With all three present,
    // the silence towards `quiet` comes from its lack of a reply and not from its being late.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(mutex);
        return endpoints.size() == 3;
    }));
    comm::state::notify_class<test_endpoint>("N", json::value(5));
    std::string const note = R"({"type":3,"kind":"N","data":5})";
    EXPECT_EQ(line(a), note);
    EXPECT_EQ(line(b), note);
    // The next line on each connection must be the reply to this call. For `a` and `b` that rules
    // out a second notification, for `quiet` even a first one.
    for (auto* c : {&a, &b, &quiet}) {
        c->send(R"({"type":1,"id":"after","method":"echo","args":{}})"
                "\n");
        EXPECT_EQ(line(*c), R"({"type":2,"id":"after","code":0,"data":{}})") << "no second notification";
    }
}

// A parent that records what it is asked to relay to its children.
class recording_parent : public comm::state {
  public:
    void notify_children(std::string const& kind, json::value const& data,
                         std::set<boost::shared_ptr<comm::state>> const& children) override {
        // Stores one entry per request, so the length of the list tells how many requests were
        // made and the set tells whom each one named. The text is the kind, a blank and the data
        // as JSON: kind "N" with data 5 becomes "N 5".
        std::lock_guard<std::mutex> g(mutex);
        deliveries.push_back({kind + " " + json::encode_json(data).str(), children});
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::set<boost::shared_ptr<comm::state>>>> deliveries;
};

// A class of its own, because notify_class picks its targets by type: asking for child_endpoint
// must leave out a test_endpoint that also has a parent.
class child_endpoint : public comm::state {};

TEST(Rpc, NotifyClassReachesChildrenThroughOneCallOfTheirParent) {
    auto parent = boost::make_shared<recording_parent>();
    auto other_parent = boost::make_shared<recording_parent>();
    auto a = boost::make_shared<child_endpoint>();
    auto b = boost::make_shared<child_endpoint>();
    // Neither child has a connection, so a notification for it can only travel through the parent.
    a->set_parent(parent);
    b->set_parent(parent);
    // An endpoint of another class under another parent is no target.
    auto unrelated = boost::make_shared<test_endpoint>();
    unrelated->set_parent(other_parent);

    comm::state::notify_class<child_endpoint>("N", json::value(5));
    // The children are grouped by parent: two children under one parent make one request that
    // names both, not two requests. It is an ASSERT because the next lines index the list.
    ASSERT_EQ(parent->deliveries.size(), 1u) << "one notify_children call for both children";
    EXPECT_EQ(parent->deliveries[0].first, "N 5");
    EXPECT_EQ(parent->deliveries[0].second, (std::set<boost::shared_ptr<comm::state>>{a, b}));
    EXPECT_TRUE(other_parent->deliveries.empty());

    // A child's own notification goes to its parent naming only itself.
    EXPECT_TRUE(a->notify("M", json::value()));
    ASSERT_EQ(parent->deliveries.size(), 2u);
    EXPECT_EQ(parent->deliveries[1].second, (std::set<boost::shared_ptr<comm::state>>{a}));

    // Once the parent is gone the children are passed over.
    parent.reset();
    // The test held the parent through `parent` alone, so resetting it destroys the parent: a
    // child's link does not keep it alive. The class-wide call has to get past such children, and
    // a->notify reports with false that nobody was reached.
    comm::state::notify_class<child_endpoint>("N", json::value(6));
    EXPECT_FALSE(a->notify("M", json::value()));
}

// Replies to the calls of one read go out together but keep their place among other messages: a reply
// queued before an outgoing call is written before it, and each gathered reply counts as a message.
TEST_F(server_fixture, GatheredRepliesKeepTheirOrderAndCount) {
    // All ten calls leave in one send, so the server can find many of them in a single read and
    // gather their replies.
    comm_test::client cl(server->port());
    std::string calls;
    for (int id = 1; id <= 10; ++id)
        calls += R"({"type":1,"id":)" + std::to_string(id) +
                 R"(,"method":"echo","args":{}})"
                 "\n";
    cl.send(calls);
    for (int id = 1; id <= 10; ++id)
        EXPECT_EQ(line(cl), R"({"type":2,"id":)" + std::to_string(id) + R"(,"code":0,"data":{}})");
    auto conn = endpoint(0)->get_protocol()->get_connection();
    ASSERT_TRUE(conn);
    // Ten replies count as ten messages even if they left in fewer writes. Nothing else has been
    // sent on this connection, so the number is exact.
    EXPECT_EQ(conn->counters().messages_out, 10u);

    // Call 12 queues its reply and then makes a call of its own. The three lines must come as
    // reply 11, reply 12, then the outgoing call, which has id 0 as the first one made by this
    // endpoint. An outgoing call that overtook the gathered replies would break this order.
    cl.send(R"({"type":1,"id":11,"method":"echo","args":{}})"
            "\n"
            R"({"type":1,"id":12,"method":"reply_then_call","args":{}})"
            "\n");
    EXPECT_EQ(line(cl), R"({"type":2,"id":11,"code":0,"data":{}})");
    EXPECT_EQ(line(cl), R"({"type":2,"id":12,"code":0,"data":1})");
    EXPECT_EQ(line(cl), R"({"type":1,"id":0,"method":"m","args":{}})");
    // A status of a later call follows the gathered replies of earlier ones.
    cl.send(R"({"type":1,"id":13,"method":"echo","args":{}})"
            "\n"
            R"({"type":1,"id":14,"method":"progress","args":{}})"
            "\n");
    EXPECT_EQ(line(cl), R"({"type":2,"id":13,"code":0,"data":{}})");
    EXPECT_EQ(line(cl), R"({"type":4,"id":14,"data":1})");
    EXPECT_EQ(line(cl), R"({"type":2,"id":14,"code":0,"data":true})");
}

// The same values answered through the whole-value writer ("echo") and through the streaming encoder
// ("echo_streamed") give the same lines, texts with escapes and 0x7F bytes included.
TEST_F(server_fixture, WholeAndStreamedRepliesHaveTheSameBytes) {
    // The values cover numbers of several forms, the JSON escapes, 0x7F alone and beside a
    // character that needs escaping, 0x7F in a key, nested containers, and a byte that is not
    // valid UTF-8. The test does not say what the output should be, only that both ways give the
    // same.
    char const* const args[] = {
        R"({})",
        R"({"n":-12345678901234,"r":0.1,"e":1e300,"t":true,"f":false,"z":null})",
        R"({"q":"say \"hi\"\\ \/ \b\f\n\r\t \u0001\u001f","u":"\u00e9\ud83d\ude00 \u20ac"})",
        "{\"del\":\"a\x7f b\",\"both\":\"\x7f\\\"\",\"k\x7f\":1}",
        "{\"k\x7f\":\"\x7f\"}",
        R"({"nested":{"b":[1,[2,{"c":"}"}]],"a":{}},"list":[[],{},"",0]})",
        "{\"high\":\"\xc3\xa9\xe2\x82\xac\xff\"}",
    };
    comm_test::client cl(server->port());
    int id = 0;
    for (char const* a : args) {
        SCOPED_TRACE(a);
        std::string replies[2];
        int n = 0;
        for (char const* method : {"echo", "echo_streamed"}) {
            // The id rises with every call, so the two replies to one value carry different ids,
            // such as 1 and 2. That is why the comparison starts at the "code" member, which
            // follows the id.
            cl.send(R"({"type":1,"id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","args":)" +
                    a + "}\n");
            replies[n++] = line(cl);
        }
        // Past the ids, which differ.
        EXPECT_EQ(replies[0].substr(replies[0].find(",\"code\"")),
                  replies[1].substr(replies[1].find(",\"code\"")));
    }
}

// Sends the input at once or one byte per write, then `last`; appends what arrives to `out` until it
// ends with `last_reply` or the connection ends. True when the connection ended.
bool send_then_read_to_reply(comm_test::client& cl, std::string const& input, bool bytewise,
                             std::string const& last, std::string const& last_reply, std::string& out) {
    // Errors from the writes are left alone, because the server may rightly close while input is
    // still being sent. Only the error of a read decides the result.
    boost::system::error_code ec;
    if (bytewise) {
        for (char c : input)
            boost::asio::write(cl.socket(), boost::asio::buffer(&c, 1), ec);
    } else {
        boost::asio::write(cl.socket(), boost::asio::buffer(input), ec);
    }
    boost::asio::write(cl.socket(), boost::asio::buffer(last), ec);
    char buf[4096];
    // The size is checked first because the subtraction in the compare is unsigned and would wrap
    // while `out` is shorter than `last_reply`. Only the end of `out` is looked at, so replies to
    // the input may come before it in any number.
    while (out.size() < last_reply.size() ||
           out.compare(out.size() - last_reply.size(), last_reply.size(), last_reply) != 0) {
        // A read may bring part of a line or several lines. What has arrived is appended before
        // the error is looked at, so `out` holds everything the server sent up to the close.
        std::size_t const n = cl.socket().read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return true;
    }
    return false;
}

// A message decoded whole (it lies complete in one read) is read as one decoded while its bytes
// arrive: the same replies and the same end of the connection, byte by byte or all at once.
TEST_F(server_fixture, MessagesReadWholeOrByteByByteAgree) {
    // Each input tries a place where finding the end of a message could go wrong: quotes and
    // brackets inside texts, escapes at the end of a text, repeated and unexpected keys, two
    // messages with a blank or nothing between them, words and numbers that are not valid JSON,
    // and a last message without a line feed. No output is written down; the two ways of reading
    // must simply agree.
    std::string const inputs[] = {
        R"({"type":1,"id":1,"method":"echo","args":{"t":"a\"}b]","b":"{[","n":[1,{"x":"]"}]}})"
        "\n",
        R"({"type":1,"id":2,"method":"echo","args":{"q":"\u\"}\"x","w":"\\"}})"
        "\n",
        // "\u" takes the four bytes after it, a quote and braces included.
        R"({"type":1,"id":13,"method":"echo","args":{"q":"\u"}}}","r":"\u{}]x"}})"
        "\n",
        R"({"id":3,"id":4,"zz":[{"}":1}],"args":{"a":1},"method":"echo","type":1} )"
        "\n",
        R"({"type":1,"id":5,"enc":"AAAA"}{"type":1,"id":6,"method":"echo","args":{}})"
        "\n",
        R"({"type":1,"id":7,"method":"echo","args":{"a":tr{ue}}})"
        "\n",
        R"({"type":1,"id":8,"method":"echo"})"
        "\n",
        R"({"type":1,"id":9,"method":"echo","args":{}} {"type":1,"id":10,"method":"echo","args":{"a":"\\"}})"
        "\n",
        R"({"type":2,"id":11,"code":0})"
        "\n",
        R"({"type":3,"kind":"k","data":1} {}
{"type":1,"id":12,"method":"echo","args":{"a":1e}})",
    };
    // Sends the input, then a last call; reads until its reply or the end of the connection.
    std::string const last = R"({"type":1,"id":"last","method":"echo","args":{}})"
                             "\n";
    std::string const last_reply = R"({"type":2,"id":"last","code":0,"data":{}})"
                                   "\n";
    auto exchange = [&](std::string const& input, bool bytewise) {
        comm_test::client cl(server->port());
        std::string out;
        // The result can be ignored here, because `out` ends with the last reply exactly when the
        // connection did not end first. Comparing the texts therefore compares the ending too.
        send_then_read_to_reply(cl, input, bytewise, last, last_reply, out);
        return out;
    };
    for (auto const& input : inputs) {
        SCOPED_TRACE(input);
        // The whole input in one write against one write per byte, each on its own connection so
        // that neither can leave anything behind for the other.
        EXPECT_EQ(exchange(input, false), exchange(input, true));
    }
}

// The protocols' whole-message writers, reached for the comparison below.
template <class P> class whole_writer : public P {
  public:
    using P::encode_whole;
    using P::P;
};

// Drains a streaming encoder into one string, calling it until it gives no further piece. The
// puller is taken by value and is used up by this.
template <class Puller> std::string pulled(Puller p) {
    std::string out;
    while (auto piece = p())
        out.append(piece->chars(), piece->size());
    return out;
}

// AMF3 messages read whole from one read, or decoded as they arrive byte by byte, give the same bytes
// out and the same close: references that span a message, the stream extension, two messages in one
// send, pings, refused values and a top-level value that is not an object; then the same after
// "version" has asked for objects not to be kept, under which object references fail.
TEST_F(server_fixture, Amf3MessagesReadWholeOrByteByByteAgree) {
    // An AMF3 text written inline starts with its length times two plus one: "type" has 4 bytes,
    // so its first byte is 9. The length is put into a single byte, which suffices for texts of up
    // to 63 bytes; longer ones need a longer length field.
    auto text = [](std::string const& t) { return std::string(1, static_cast<char>(t.size() * 2 + 1)) + t; };
    // Goes through the JSON decoder, so a case can be written as readable text. The cases that
    // need references or the stream extension are put together from bytes instead, because they
    // depend on an exact encoding.
    auto amf3 = [](char const* json_text) {
        return json::encode_amf3(json::decode_json(json::string(json_text))).str();
    };
    std::string const stream_string = "\x0a\x07" + text("amf3.stream.string");
    // {"type":1,"id":<id>,"method":"echo","args":<args>} with the message's keys inline.
    auto call = [&](std::string const& id, std::string const& args) {
        // Writing the keys inline fills the string table in a known order: "type" is 0, "id" is 1,
        // "method" is 2. The case with string references relies on it: its id, the bytes 06 00,
        // refers to text 0 and so means "type", and the value 06 02 refers to text 1, "id".
        return "\x0a\x0b\x01" + text("type") + std::string("\x04\x01", 2) + text("id") + id + text("method") +
               "\x06" + text("echo") + text("args") + args + std::string("\x01", 1);
    };
    // Object table: 0 the message, 1 its args, 2 the object under "a"; "b" refers to it.
    std::string const object_reference =
        call(std::string("\x04\x05", 2), "\x0a\x0b\x01" + text("a") + "\x0a\x01" + text("k") +
                                             std::string("\x04\x01\x01", 3) + text("b") +
                                             std::string("\x0a\x04\x01", 3));
    // In `object_reference` above, the bytes 0a 04 refer to an object by its index times two, so 4
    // means object 2, the one under "a". The count includes the message itself, which is why such
    // a reference works only if objects are numbered across the whole message.
    struct amf3_case {
        char const* name;
        std::string input;
        bool closes;
    };
    // Where bytes are given with a length, it keeps a zero byte such as the one in 06 00, which
    // would otherwise end the literal early. The last three cases must close the connection: a
    // reply that matches no call, a marker that is refused, and a top-level value that is not an
    // object.
    std::vector<amf3_case> const cases = {
        {"echo", amf3(R"({"type":1,"id":1,"method":"echo","args":{"s":"x","n":[1,2.5,null,true],"o":{}}})"),
         false},
        {"two in one send",
         amf3(R"({"type":1,"id":2,"method":"echo","args":{"a":1}})") +
             amf3(R"({"type":1,"id":3,"method":"echo","args":{"type":"id"}})"),
         false},
        {"string references to keys",
         call(std::string("\x06\x00", 2), "\x0a\x01" + text("z") + "\x06\x02\x01"), false},
        {"object reference", object_reference, false},
        {"stream string",
         call(std::string("\x04\x06", 2),
              "\x0a\x01" + text("s") + stream_string + std::string("\x01\x61\x01\x62\x00\x01", 6)),
         false},
        {"ping request and reply",
         std::string("\x0a\x0b\x01\x01\x01", 5) + amf3(R"({"type":1,"id":7,"method":"echo","args":{}})"),
         false},
        {"no args", amf3(R"({"type":1,"id":8,"method":"echo"})"), false},
        {"reply to no call", amf3(R"({"type":2,"id":99,"code":0,"data":1})"), true},
        {"invalid marker", call(std::string("\x04\x09", 2), "\x0a\x01" + text("x") + "\x0d\x01"), true},
        {"top-level stream string", stream_string + std::string("\x01\x61\x00", 3), true},
    };
    // The bytes to wait for must equal the server's reply exactly, so the message is built member
    // by member in the order of a reply: type, id, code, data.
    json::object_puller last_reply_message{boost::optional<std::size_t>(4)};
    last_reply_message.push_back(comm::keys::type(), json::value_puller(json::value(2)));
    last_reply_message.push_back(comm::keys::id(), json::value_puller(json::value("last")));
    last_reply_message.push_back(comm::keys::code(), json::value_puller(json::value(0)));
    last_reply_message.push_back(comm::keys::data(), json::value_puller(json::value(json::object())));
    last_reply_message.push_back(boost::none);
    std::string const last = amf3(R"({"type":1,"id":"last","method":"echo","args":{}})");
    std::string const last_reply = pulled(json::pull_encode_amf3(json::value_puller(last_reply_message)));
    std::string const version = amf3(
        R"({"type":1,"id":0,"method":"version","args":{"protocolVersion":1,"amf3_optimize_decode":true}})");
    // Sends the input, then a last call; reads until its reply or the end of the connection.
    auto exchange = [&](std::string const& before, std::string const& input, bool bytewise) {
        comm_test::client cl(server->port());
        boost::system::error_code ec;
        std::string out;
        char buf[4096];
        // The answer to "version" is awaited before the input is sent, so the new setting is in
        // force for all of it. Should this one read bring only part of the answer, the rest is
        // collected into the same `out` by the function below.
        if (!before.empty()) {
            boost::asio::write(cl.socket(), boost::asio::buffer(before), ec);
            std::size_t const n = cl.socket().read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
        }
        bool const ended = send_then_read_to_reply(cl, input, bytewise, last, last_reply, out);
        // Hands back the ending as well as the bytes, so that a case can be checked against its
        // `closes` and both ways of sending can be compared in one step.
        return std::make_pair(out, ended);
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const whole = exchange("", c.input, false);
        EXPECT_EQ(whole.second, c.closes);
        EXPECT_EQ(whole, exchange("", c.input, true));
    }
    // Without kept objects, the object reference fails the read; the other messages read as before.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after version");
        // After "version" one more case must close: the one that refers to an object, since
        // objects are no longer kept to be referred to. The string references still work, so that
        // case keeps its result.
        bool const closes = c.closes || c.input == object_reference;
        auto const whole = exchange(version, c.input, false);
        EXPECT_EQ(whole.second, closes);
        EXPECT_EQ(whole, exchange(version, c.input, true));
    }
}

// A reply written whole has the bytes the streaming encoders give the same message, in JSON (escapes,
// a 0x7F kept raw in a text that needs no other escape) and in AMF3 (whose string and object references
// span the message); under AMF3 chunking a reply goes the streaming way.
TEST(Rpc, WholeMessagesHaveTheBytesOfStreamedOnes) {
    comm::service_pool pool(1, "WHOLE");
    using json_writer = whole_writer<comm::protocol_json>;
    using amf3_writer = whole_writer<comm::protocol_amf3>;
    auto js =
        boost::make_shared<json_writer>(pool.make_strand(), boost::make_shared<test_endpoint>(), nullptr);
    auto amf =
        boost::make_shared<amf3_writer>(pool.make_strand(), boost::make_shared<test_endpoint>(), nullptr);
    auto value = [](char const* text) { return json::decode_json(json::string(text)); };
    // Built by hand because JSON text has no form for raw bytes. The length 9 is spelled out since
    // the first byte is zero. The text "type" beside it repeats a key of the message, which AMF3
    // can write as a reference.
    json::array with_bytes{json::value(json::binary(std::string("\0\x01\xff bytes", 9))),
                           json::value("type")};
    // The second value uses the message's own keys as texts, so that references have to reach back
    // to the keys. The third sits on the edges of the AMF3 integer, which has 29 bits with sign:
    // 268435455 is the largest that fits, while 268435456 and -268435457 lie one past either end
    // and have to be written as doubles.
    json::value const data[] = {
        json::value(),
        value(R"({"type":"type","id":["id","id",{"code":"data"}],"x":{"type":1},"y":{"type":2}})"),
        value(R"([0.1,-0,1e300,-12345678901234,268435455,268435456,-268435457,true,false,null])"),
        value(R"({"q":"say \"hi\"\\ \u0001","u":"\u00e9\ud83d\ude00","e":"","k\u00e9":[[],{}]})"),
        json::value(with_bytes),
        value("{\"del\":\"a\x7f\",\"both\":\"\x7f\\\"\",\"k\x7f\":\"x\"}"),
    };
    json::value const id("call-7");
    json::value const type(2LL), code(0LL);
    // The reply as the streaming encoders take it.
    auto message = [&](json::value const& d) {
        // Builds a new puller on each call, as encoding uses it up. The members are pushed in the
        // same order as in the list given to encode_whole below; another order would change the
        // bytes.
        json::object_puller msg{boost::optional<std::size_t>(4)};
        msg.push_back(comm::keys::type(), json::value_puller(type));
        msg.push_back(comm::keys::id(), json::value_puller(id));
        msg.push_back(comm::keys::code(), json::value_puller(code));
        msg.push_back(comm::keys::data(), json::value_puller(d));
        msg.push_back(boost::none);
        return msg;
    };
    // Every value written whole by the protocol has the bytes that `streamed` makes of its message.
    auto check = [&](auto& protocol, auto const& streamed) {
        for (auto const& d : data) {
            SCOPED_TRACE(json::encode_json(d).str());
            std::string whole;
            // encode_whole reports whether it wrote the message. Without a true here the text
            // compared next would mean nothing, so the check stops at once.
            ASSERT_TRUE(protocol.encode_whole(whole, {{comm::keys::type(), type},
                                                      {comm::keys::id(), id},
                                                      {comm::keys::code(), code},
                                                      {comm::keys::data(), d}}));
            EXPECT_EQ(whole, streamed(message(d)));
        }
    };
    // The protocol ends each JSON message with a line feed, which the encoder alone does not
    // write, so it is added here. An AMF3 value marks its own end, and the comparison below adds
    // nothing.
    check(*js, [](json::object_puller msg) {
        return pulled(json::value_puller(json::pull_encode_json(json::value_puller(msg)))
                          .get_binary_puller(json::text_conversion::raw)) +
               "\n";
    });
    check(*amf, [](json::object_puller msg) { return pulled(json::pull_encode_amf3(json::value_puller(msg))); });
    amf->negotiate_parameters(
        json::decode_json(json::string(R"({"protocolVersion":1,"amf3_chunk_encode":true})"))
            .get<json::object>());
    std::string chunked;
    // With chunking agreed, encode_whole refuses and the caller has to take the streaming way. The
    // refusal depends on the setting and not on the content: this message has a single small
    // member.
    EXPECT_FALSE(amf->encode_whole(chunked, {{comm::keys::type(), type}}));
    pool.join();
}

TEST(Rpc, MessageOrdering) {
    std::vector<json::string> keys{json::string("zzz"),  json::string("args"), json::string("method"),
                                   json::string("id"),   json::string("type"), json::string("Content"),
                                   json::string("code"), json::string("data")};
    // The keys of the protocol come first in a fixed order, whatever their spelling, and the
    // others follow in order of their characters. "Content" therefore stands before "zzz".
    std::sort(keys.begin(), keys.end(), comm::message_ordering_type());
    std::string order;
    for (auto const& k : keys)
        order += k.str() + " ";
    EXPECT_EQ(order, "type id code method args data Content zzz ");
    // The ordering for HTTP moves "Content" behind everything else, even behind "zzz".
    std::sort(keys.begin(), keys.end(), comm::http_ordering_type());
    EXPECT_EQ(keys.back().str(), "Content");
}

TEST(Rpc, ParametersOfFreshProtocolsAndNegotiation) {
    // The answer names this engine's identifier: set here, whichever cases ran before in this process.
    comm::local_id_string = "test-id";
    comm::service_pool pool(1, "PARAMS");
    auto ep = boost::make_shared<test_endpoint>();
    auto json_p = boost::make_shared<comm::protocol_json>(pool.make_strand(), ep, nullptr);
    // What a new protocol offers before anything is agreed. AMF3 adds two entries of its own to
    // the same list, as the next check shows.
    EXPECT_EQ(json::encode_json(json_p->get_parameters()).str(),
              R"({"maxMessageSize":16777216,"maxMessageType":4,"protocolVersion":1})");
    auto amf3_p = boost::make_shared<comm::protocol_amf3>(pool.make_strand(),
                                                          boost::make_shared<test_endpoint>(), nullptr);
    EXPECT_EQ(
        json::encode_json(amf3_p->get_parameters()).str(),
        R"({"amf3_optimize_decode":true,"amf3_stream_extension":true,"maxMessageSize":16777216,"maxMessageType":4,"protocolVersion":1})");

    auto request = [](char const* text) { return json::decode_json(json::string(text)).get<json::object>(); };
    // A request for more than this side supports is cut down to its own limit: 9 is asked for and
    // 4 remains.
    json_p->negotiate_parameters(request(R"({"protocolVersion":1,"maxMessageType":9})"));
    EXPECT_EQ(json_p->maxMessageType(), 4);
    // A size of 255 is refused with an exception, and the check after it shows that the earlier
    // limit is still in force.
    EXPECT_THROW(json_p->negotiate_parameters(request(R"({"protocolVersion":1,"maxMessageSize":255})")),
                 std::out_of_range);
    EXPECT_EQ(json_p->maxMessageSize(), 16777216u);
    // The answer gives what is in force afterwards: version 1 although 2 was asked for, and the
    // lower limits 3 and 1000 as requested. The idString in the answer is this side's own, while
    // the one in the request is kept as the remote side's.
    json::value const answer = json_p->negotiate_parameters(
        request(R"({"protocolVersion":2,"maxMessageType":3,"maxMessageSize":1000,"idString":"x"})"));
    EXPECT_EQ(json::encode_json(answer).str(),
              R"({"idString":"test-id","maxMessageSize":1000,"maxMessageType":3,"protocolVersion":1})");
    EXPECT_EQ(json_p->remoteIdString(), "x");

    comm_test::captured_log logs;
    // A wrong version given to set_parameters is only logged. negotiate_parameters above took the
    // same number and answered with its own version instead.
    json_p->set_parameters(request(R"({"protocolVersion":2})"));
    EXPECT_EQ(logs.sink->lines_with("invalid protocol version: 2").size(), 1u);
    // The request names only chunked encoding. Optimized decoding is off afterwards, although
    // get_parameters lists amf3_optimize_decode as true: what is listed there is not in use until
    // the peer asks for it.
    amf3_p->negotiate_parameters(request(R"({"protocolVersion":1,"amf3_chunk_encode":true})"));
    EXPECT_TRUE(amf3_p->chunk_encode());
    EXPECT_FALSE(amf3_p->optimize_decode());
    pool.join();
}

TEST(Rpc, CrossThreadCopyReturnsEmptyWhenEveryCallbackGoes) {
    boostx::cross_thread_copy<int> copy;
    { auto cb = copy.get_callback(); }
    // The only callback was destroyed without being called, so no value can come any more. wait()
    // must return empty then instead of blocking for good.
    EXPECT_FALSE(copy.wait());
    boostx::cross_thread_copy<int> delivered;
    // The value is delivered before anyone waits, so it has to be kept until the wait picks it up.
    delivered.get_callback()(5);
    EXPECT_EQ(delivered.timed_wait(boost::posix_time::seconds(1)), boost::optional<int>(5));
}

TEST(Rpc, DetermineProtocol) {
    struct {
        std::string chunk;
        comm::protocol::protocol_type type;
    } const cases[] = {
        {"G", comm::protocol::HTTP},  {"\n", comm::protocol::AMF3}, {"{", comm::protocol::JSON},
        {" {", comm::protocol::JSON}, {"\t", comm::protocol::JSON}, {"\r", comm::protocol::JSON},
        {"[", comm::protocol::NONE},  {"g", comm::protocol::NONE},  {"\x80", comm::protocol::NONE},
        {"", comm::protocol::NONE},
    };
    // The first character decides. Blank, tab and carriage return count as leading space of JSON,
    // but a line feed does not: its value, 0x0a, is the marker that starts an AMF3 object. Letter
    // case matters too, as "G" means HTTP and "g" nothing.
    for (auto const& c : cases)
        EXPECT_EQ(comm::protocol::determine_protocol(c.chunk), c.type) << "chunk '" << c.chunk << "'";
}

} // namespace
