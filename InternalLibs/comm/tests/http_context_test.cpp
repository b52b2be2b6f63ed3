// The HTTP call context answering calls in the ways an endpoint may: pulled and pushed results, the
// HTTP shape, errors, late and dropped answers. A loopback server hands each call's context to the test.

#include "comm/call_context.hpp"
#include "comm/exception.hpp"
#include "comm_test_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

namespace {

using namespace comm_test;

// One call as the server received it, kept after begin_call has returned so that the test can
// answer it later from its own thread. The context is optional so that a test can destroy it with
// reset() while it still holds the record.
struct grabbed_call {
    std::string method;
    json::object args;
    boost::optional<comm::call_context> context;
};

// Shared between the server, which appends in begin_call, and the test, which takes from the
// front; both hold the mutex while they touch the deque.
struct call_queue {
    std::mutex mutex;
    std::deque<std::shared_ptr<grabbed_call>> calls;
};

// Leaves each call unanswered and only queues it, so the test alone decides when and how the reply
// is made.
class grabbing_processor : public comm::message_processor {
  public:
    explicit grabbing_processor(std::shared_ptr<call_queue> q) : m_queue(std::move(q)) {}
    void connection_established() override {}
    void shutdown_requested() override {}
    void connection_shutdown() override {}
    void begin_call(json::string const& method, json::object_pusher const& args,
                    comm::call_context& context) override {
        // The record is filled before it enters the queue, so the test can't pick up one whose
        // context is still unset.
        auto c = std::make_shared<grabbed_call>();
        c->method = method.str();
        c->args = args.final_value();
        c->context = context;
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->calls.push_back(c);
    }

  private:
    std::shared_ptr<call_queue> m_queue;
};

struct reply_text {
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Reads one reply framed by its Content-Length.
reply_text read_reply(client& c) {
    reply_text r;
    std::string head;
    // Reads byte by byte so that nothing behind the blank line is taken from the client by
    // mistake. The size check comes first because size() - 4 would wrap around while fewer than
    // four bytes are in.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
        head += c.read(1);
    std::size_t start = 0;
    for (;;) {
        // The blank line shows up as a line break found right at start, which ends the loop.
        auto const end = head.find("\r\n", start);
        if (end == start) break;
        std::string const line = head.substr(start, end - start);
        // The first line is the status line. The others are cut at their first colon, and the
        // value starts two characters later, so a header must come as "Name: value" with one
        // space.
        if (start == 0)
            r.status_line = line;
        else
            r.headers[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 2);
        start = end + 2;
    }
    // A reply without Content-Length yields an empty text here and std::stoul throws, so this
    // helper suits counted replies only.
    r.body = c.read(std::stoul(r.headers["Content-Length"]));
    return r;
}

// Gives each test its own server and queue. A test opens a client, takes the call from the queue
// with call() and answers through the context of the record.
class HttpContext : public ::testing::Test {
  protected:
    void SetUp() override {
        server = comm::tcp_server::create(2, boost::none, true);
        // The handler captures a copy of the shared pointer and not the fixture, so processors
        // keep the queue alive by themselves.
        auto q = queue;
        server->start(
            [q](boost::shared_ptr<comm::connection> const&,
                comm::protocol::protocol_type) -> boost::shared_ptr<comm::message_processor> {
                // A new processor for each connection, all of them feeding the one queue.
                return boost::make_shared<grabbing_processor>(q);
            },
            0);
    }
    void TearDown() override { server->stop(1); }

    // Sends one GET and waits for its call.
    std::shared_ptr<grabbed_call> call(client& c, std::string const& target = "/m") {
        c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::shared_ptr<grabbed_call> got;
        // The lock is taken anew for each look, so begin_call can append between two looks. If the
        // wait runs out, the expectation fails and a null pointer is returned, which is why
        // callers assert the result before using it.
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(queue->mutex);
            if (queue->calls.empty()) return false;
            got = queue->calls.front();
            queue->calls.pop_front();
            return true;
        }));
        return got;
    }

    // Declared before the server and therefore destroyed after it.
    std::shared_ptr<call_queue> queue = std::make_shared<call_queue>();
    boost::shared_ptr<comm::tcp_server> server;
};

// All replies of this test travel over one connection, so a reply with wrong framing would also
// upset the reads that follow it.
TEST_F(HttpContext, PulledResultsAsJsonOrInTheHttpShape) {
    client c(server->port());
    auto g = call(c);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->context->id(), json::value("http"));
    EXPECT_FALSE(g->context->status(json::value_puller(json::value(1)))) << "HTTP has no interim status";
    g->context->reply(json::value(5));
    auto r = read_reply(c);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    EXPECT_EQ(r.body, "5");

    struct row {
        char const* what;
        json::value content_type;
        std::string expected_type;
        bool shaped;
    };
    // The rows differ only in the type of Content-Type: a string turns the object into an HTTP
    // reply with its own headers and body, while an integer leaves it an ordinary JSON result.
    std::vector<row> const rows = {
        {"string Content-Type", json::value("image/jpeg"), "image/jpeg", true},
        {"integer Content-Type", json::value(7), "application/json", false},
    };
    for (auto const& rw : rows) {
        auto g2 = call(c);
        ASSERT_TRUE(g2);
        json::object o;
        o[json::string("Content-Type")] = rw.content_type;
        // Matches the 600 + 400 bytes of the two content pieces below.
        o[json::string("Content-Length")] = json::value(1000);
        // This name is trimmed and arrives as "X-Test". The next two, one with a colon and one of
        // blanks only, can't be header names and are left out.
        o[json::string(" X-Test ")] = json::value("t");
        o[json::string("Bad:Name")] = json::value("b");
        o[json::string("   ")] = json::value("s");
        o[json::string("X-Split")] = json::value("a\r\nInjected: 1");
        json::binary_puller bytes;
        bytes.push_back(stdx::binary(std::string(600, 'a')));
        bytes.push_back(stdx::binary(std::string(400, 'b')));
        // An empty optional marks the end of the pulled bytes, as it does for the members of the
        // object below.
        bytes.push_back(boost::none);
        json::object_puller result;
        for (auto const& [k, v] : o)
            result.push_back(k, json::value_puller(v));
        // Content is added after the loop so that the header members are pulled before the body
        // starts.
        result.push_back(json::string("Content"), json::value_puller(bytes));
        result.push_back(boost::none);
        g2->context->reply(json::value_puller(result));
        auto r2 = read_reply(c);
        EXPECT_EQ(r2.status_line, "HTTP/1.1 200 OK") << rw.what;
        EXPECT_EQ(r2.headers["Content-Type"], rw.expected_type) << rw.what;
        EXPECT_EQ(r2.headers.count("Injected"), 0u) << rw.what;
        EXPECT_EQ(r2.headers.count("X-Split"), 0u)
            << rw.what << ": a value with a line break gives no header";
        if (rw.shaped) {
            EXPECT_EQ(r2.body, std::string(600, 'a') + std::string(400, 'b'));
            EXPECT_EQ(r2.headers["Content-Length"], "1000");
            EXPECT_EQ(r2.headers["X-Test"], "t");
            EXPECT_EQ(r2.headers.count("Content"), 0u);
            EXPECT_EQ(r2.headers.count("Bad"), 0u);
        } else {
            EXPECT_NE(r2.body.find("\"Content\":"), std::string::npos)
                << "the whole object as JSON: " << r2.body;
        }
    }
}

TEST_F(HttpContext, PushedObjectsStreamTheirContentOnlyWhenTheHeadersCameFirst) {
    client c(server->port());
    // A first piece beyond the reply's piece size leaves before the producer has finished.
    std::string const first(20000, 'a');
    // The three extra bytes are the "def" that is pushed last, so the announced length is 20003.
    std::string const length = std::to_string(first.size() + 3);
    for (bool headers_first : {true, false}) {
        SCOPED_TRACE(headers_first);
        auto g = call(c);
        ASSERT_TRUE(g);
        json::object_pusher result;
        // The reply is given while the object is still empty; members pushed from here on reach it
        // as they come.
        g->context->reply(json::value_pusher(result));
        json::binary_pusher content;
        auto push_headers = [&] {
            result(json::member_pusher(json::string("Content-Type"),
                                       json::value_pusher(json::value("text/plain"))));
            result(json::member_pusher(
                json::string("Content-Length"),
                json::value_pusher(json::value(static_cast<long long>(first.size() + 3)))));
        };
        if (headers_first) push_headers();
        result(json::member_pusher(json::string("Content"), json::value_pusher(content)));
        if (!headers_first) push_headers();
        content(stdx::binary(first));
        if (headers_first) {
            std::string head;
            // read_reply can't be used here: it would wait for all 20003 bytes, and the last three
            // are pushed only after the first 20000 have been read.
            while (head.find("\r\n\r\n") == std::string::npos)
                head += c.read(1);
            EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
            EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos);
            EXPECT_NE(head.find("Content-Length: " + length + "\r\n"), std::string::npos);
            EXPECT_EQ(c.read(first.size()), first) << "the body streams before its producer ends";
            content(stdx::binary("def", 3));
            content();
            result();
            // Also empties the connection for the next round, which uses the same client.
            EXPECT_EQ(c.read(3), "def");
        } else {
            // With Content ahead of its headers the object becomes plain JSON, so it is finished
            // first and then read as one counted reply.
            content(stdx::binary("def", 3));
            content();
            result();
            auto r = read_reply(c);
            EXPECT_EQ(r.headers["Content-Type"], "application/json");
            EXPECT_NE(r.body.find("\"Content-Length\":" + length), std::string::npos)
                << r.body.substr(0, 200);
        }
    }
}

TEST_F(HttpContext, ErrorsLateAnswersAndDroppedContexts) {
    captured_log log;
    client c(server->port());
    auto g = call(c);
    ASSERT_TRUE(g);
    g->context->error(comm::method_not_found());
    auto r = read_reply(c);
    EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(r.headers["Content-Type"], "text/html");
    EXPECT_EQ(r.body, comm::method_not_found().html_what());
    // The error has used up the context's one answer. This reply must leave a single log line and
    // no bytes on the connection, or the next read_reply would pick them up.
    g->context->reply(json::value(1));
    EXPECT_EQ(log.sink->lines_with("http_context: protocol not available").size(), 1u)
        << "a second answer goes nowhere";

    auto dropped = call(c);
    ASSERT_TRUE(dropped);
    // Destroys the record's context unanswered, and that alone makes the server send the 504.
    dropped->context.reset();
    r = read_reply(c);
    EXPECT_EQ(r.status_line, "HTTP/1.1 504 Gateway Timeout");
    EXPECT_EQ(r.body, comm::call_interrupted().html_what());

    // A pushed non-object result is encoded as it arrives.
    auto s = call(c);
    ASSERT_TRUE(s);
    json::array_pusher list;
    s->context->reply(json::value_pusher(list));
    list(json::value_pusher(json::value(1)));
    list(json::value_pusher(json::value("two")));
    // The call without an argument ends the array; the reply is read only after it.
    list();
    r = read_reply(c);
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    EXPECT_EQ(r.body, "[1,\"two\"]");
}

} // namespace
