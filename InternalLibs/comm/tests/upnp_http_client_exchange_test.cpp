// The UPnP code's exchange over the HTTP client: what it does with requests that cannot be sent or get
// no reply. Replies from a router are checked end to end in upnp_gateway_test.cpp.

#include "capture_sink.hpp"
#include "comm_test_support.hpp"

#include "comm/http_client.hpp"
#include "comm/upnp_http_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One request that must fail, with the label that the assertions print.
struct failing_case {
    char const* what;
    comm::upnp_http_request request;
};

// The first case is a well-formed request that fails only at connecting. The others copy it and
// spoil a single property, so each failure can be put down to that one change.
std::vector<failing_case> failing_cases() {
    comm::upnp_http_request soap;
    soap.method = "POST";
    // Relies on nothing listening on port 1 of the loopback, so the connection is refused quickly.
    soap.url = "http://127.0.0.1:1/ctl/IPConn";
    soap.content_type = "text/xml; charset=\"utf-8\"";
    soap.body = "<x/>";

    std::vector<failing_case> cases;
    cases.push_back({"refused connection", soap});
    auto c = soap;
    c.url = "ftp://127.0.0.1/ctl";
    cases.push_back({"unknown scheme", c});
    c = soap;
    // A line break inside a value would begin a new header line on the wire, so such a request
    // must fail instead of being sent.
    c.headers = {{"SOAPAction", "\"urn:x\r\nX-Injected: 1#AddPortMapping\""}};
    cases.push_back({"line break in a header value", c});
    c = soap;
    c.headers = {{"Bad:Name", "1"}};
    cases.push_back({"colon in a header name", c});
    c = soap;
    c.content_type = "text/xml\n";
    cases.push_back({"line break in the content type", c});
    c = soap;
    c.method = "PO ST";
    cases.push_back({"space in the method", c});
    return cases;
}

class UpnpHttpClientExchange : public ::testing::Test {
  protected:
    ~UpnpHttpClientExchange() override { comm::http_client::stop_instance(); }
    comm_test::captured_log log;
    std::shared_ptr<comm::upnp_http_exchange> exchange = comm::make_http_client_exchange();
};

TEST_F(UpnpHttpClientExchange, FailuresAnswerLaterOnAnHttpThread) {
    EXPECT_FALSE(exchange->on_exchange_thread());
    for (auto const& [what, request] : failing_cases()) {
        auto const caller = std::this_thread::get_id();
        // Atomic because the callback writes these from another thread while the test polls them.
        std::atomic<int> calls{0};
        std::atomic<bool> later{false};
        std::atomic<bool> on_http_thread{false};
        std::atomic<unsigned> status{0};
        exchange->request(request, [&, ex = exchange](comm::upnp_http_reply const& reply) {
            // Another thread: the reply may come before request has returned, but never from inside it.
            later = std::this_thread::get_id() != caller;
            on_http_thread = ex->on_exchange_thread();
            status = reply.status;
            // Counted last, so once the test sees a call, the other values have been stored as
            // well.
            ++calls;
        });
        ASSERT_TRUE(comm_test::wait_until([&] { return calls.load() > 0; }, 10s)) << what;
        // Leaves time for a mistaken second callback before the exact count is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls.load(), 1) << what;
        EXPECT_TRUE(later.load()) << what << ": the callback ran inside request";
        EXPECT_TRUE(on_http_thread.load()) << what << ": the callback ran outside the HTTP pool";
        // No server has answered, so the exchange produces this status itself and callers can
        // treat it like a failed reply.
        EXPECT_EQ(status.load(), 500u) << what;

        auto const start = std::chrono::steady_clock::now();
        auto const reply = exchange->request_sync(request, 3);
        EXPECT_EQ(reply.status, 500u) << what;
        EXPECT_EQ(reply.reason, "Internal Server Error") << what;
        // Below the limit of 3 given to request_sync, so the failure has to be reported as such
        // and not by running out of time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << what;
    }
}

} // namespace
