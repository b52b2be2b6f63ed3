// Port mapping against the fake gateway of tools/upnp (Python, written apart from this code), over real
// SSDP datagrams and HTTP, in the namespaces of tools/netns/run.sh gw: this end is 10.200.0.2, the
// gateway runs in the namespace "gw" at 10.200.0.1. The fake gateway itself is checked against
// miniupnpc's upnpc, a client that is not ours.

#include "capture_sink.hpp"
#include "comm_test_support.hpp"
#include "netns_support.hpp"
#include "upnp_internal.hpp"
#include "upnp_test_support.hpp"

#include "comm/http_client.hpp"
#include "comm/upnp_http_exchange.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using comm_test::child_process;

std::string gateway_script() {
    // VL_SOURCE_DIR has to come from the build as a string; the script runs out of the source
    // tree, so the tree must still be there when the test runs.
    return std::string(VL_SOURCE_DIR) + "/tools/upnp/fake_gateway.py";
}

// get_safe gets an empty json::string as its fallback, and the characters are copied into a
// std::string because the tests compare and join these values with std::string.
std::string str(json::value const& v) {
    auto const& s = v.get_safe<json::string>(json::string());
    return std::string(s.begin(), s.end());
}

// The fake gateway in the namespace "gw", and what it records.
class gateway {
  public:
    // The options are appended to the script's command line, so a test shapes the gateway's
    // behaviour by what it passes here. Tests assert ready() before they create a mapping, since
    // the search goes out as soon as a mapping is created for an unknown router.
    explicit gateway(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {
            "ip", "netns", "exec", "gw", comm_test::debian_python(), gateway_script()};
        args.insert(args.end(), options.begin(), options.end());
        process_.emplace(args);
        // The first line is the start-up notice and not a JSON record. It is consumed here so that
        // wait(), which decodes each line it reads, sees records only.
        auto first = process_->read_line();
        ready_ = first && first->find("ready") != std::string::npos;
    }
    bool ready() const { return ready_; }

    // Reads records until the predicate holds for the list so far or the time is up.
    bool wait(std::function<bool(std::vector<json::object> const&)> const& done,
              std::chrono::milliseconds limit = 10s) {
        // The end is fixed once, so a steady stream of records cannot stretch the wait beyond the
        // limit.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        // The predicate is asked before anything is read: one that already holds returns at once,
        // and records still sitting in the pipe stay unread until a later call.
        while (!done(records_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = process_->read_line(left);
            // No line came, so nothing was added to the list. The last look matters for predicates
            // that also depend on state outside the records, which may have changed during the
            // read.
            if (!line) return done(records_);
            // The record is appended before the loop asks the predicate again, so a predicate may
            // ignore its argument and query this object instead, as the count_soap waits do.
            records_.push_back(json::decode_json(json::string(*line)).get<json::object>());
        }
        return true;
    }
    // Reads whatever arrives within the time.
    std::vector<json::object> const& settle(std::chrono::milliseconds time = 300ms) {
        // This predicate never holds, so the loop keeps collecting until the time is up or no more
        // lines come. The false result is expected and dropped. Tests use this before they claim
        // that something was sent exactly once or not at all.
        wait([](auto const&) { return false; }, time);
        return records_;
    }
    std::vector<json::object> of_kind(std::string const& kind) const {
        // Copies in order of arrival. Only records already taken in by wait() or settle() are
        // seen; this function reads nothing from the process itself, so a test has to call one of
        // those first.
        std::vector<json::object> out;
        for (auto const& r : records_)
            if (str(r["kind"]) == kind) out.push_back(r);
        return out;
    }
    // The SOAP requests, by action.
    std::vector<json::object> soap(std::string const& action) const {
        std::vector<json::object> out;
        // The match includes the "#" before the action and the quote after it, so the whole action
        // name has to agree. For AddPortMapping the searched text is #AddPortMapping" and an
        // action that merely starts or ends with the same letters is not counted.
        for (auto const& r : of_kind("http"))
            if (str(r["method"]) == "POST" &&
                header(r, "SOAPAction").find("#" + action + "\"") != std::string::npos)
                out.push_back(r);
        return out;
    }
    std::size_t count_soap(std::string const& action) const { return soap(action).size(); }

    static std::string header(json::object const& record, std::string const& name) {
        // Headers are recorded as a list of name and value pairs. The first pair with exactly this
        // spelling wins, so the check is case-sensitive; a header that is not there gives an empty
        // string.
        for (auto const& h : record["headers"].get_safe<json::array>(json::array())) {
            auto const& pair = h.get<json::array>();
            if (str(pair[0]) == name) return str(pair[1]);
        }
        return {};
    }

  private:
    // Optional because the constructor body has to assemble the argument list before the process
    // can be started.
    std::optional<child_process> process_;
    bool ready_ = false;
    std::vector<json::object> records_;
};

// This must equal the external address that the fake gateway reports, because a mapping is only
// added through a router with the address it was created for. It lies in a range reserved for
// documentation.
boost::asio::ip::address public_ip() {
    return boost::asio::ip::make_address("203.0.113.7");
}

// Every case runs through the plain-socket test exchange and through the engine's HTTP client.
enum class exchange_kind { sockets, http_client };

// The fixture chooses the exchange before the test body runs, so the service object that the first
// create starts already uses it. A typical case starts a gateway, creates a mapping, waits for a
// port or a log line, and then compares the gateway's records. Mappings are declared after their
// gateway, so they are destroyed first and their removal still finds it running.
class UpnpGateway : public ::testing::TestWithParam<exchange_kind> {
  protected:
    UpnpGateway() {
        if (GetParam() == exchange_kind::sockets)
            comm::upnp_port_mapping::configure(std::make_shared<comm_test::socket_exchange>());
        else
            comm::upnp_port_mapping::configure(comm::make_http_client_exchange());
    }
    // Some tests have already called stop_instance themselves, so the teardown relies on a
    // repeated stop being harmless.
    ~UpnpGateway() override {
        // In the application's order: the mappings are removed through the HTTP client.
        comm::upnp_port_mapping::stop_instance();
        comm::http_client::stop_instance();
        // Takes the exchange out again, so the next test starts from its own configure call.
        comm::upnp_port_mapping::configure(nullptr);
    }
    // As a member it outlives the destructor body, so lines written during the stop are still
    // captured. Lines add up over the whole test, which matters to tests that loop over several
    // gateways.
    comm_test::captured_log log;
};

// The returned strings become the last part of the test names, as in
// Exchange/UpnpGateway.AFaultLeavesTheMappingUnmapped/Sockets, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Exchange, UpnpGateway,
                         ::testing::Values(exchange_kind::sockets, exchange_kind::http_client),
                         [](::testing::TestParamInfo<exchange_kind> const& info) {
                             return info.param == exchange_kind::sockets ? std::string("Sockets")
                                                                         : std::string("HttpClient");
                         });

// Bodies are compared as whole strings, so the CRLF line ends, the spacing and the attribute order
// here are all part of what is checked.
std::string const envelope_head = "<?xml version=\"1.0\"?>\r\n"
                                  "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
                                  "<s:Body>\r\n";
std::string const envelope_tail = "</s:Body>\r\n</s:Envelope>\r\n";

// Follows one mapping through its whole life, then a second one on the router already found, then
// a stop with two mappings still in place. The counts build on each other: later checks include
// the requests of earlier steps.
TEST_P(UpnpGateway, AMappingIsSearchedDescribedAddedAndRemoved) {
    COMM_TEST_IN_NETNS("gw");
    gateway gw;
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 10s))
        << "the mapping was not made";
    // The mapped port proves that the reply arrived, but the records are still unread in the
    // child's output. Reading for a fixed time also catches surplus requests, which the exact
    // counts below would expose.
    gw.settle();

    // Six M-SEARCH datagrams from this end, in the table's order, each an exact text.
    auto const ssdp = gw.of_kind("ssdp");
    ASSERT_EQ(ssdp.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(str(ssdp[i]["data"]), comm::upnp::msearch_text(comm::upnp::search_targets[i])) << i;
        // rfind with position 0 is a prefix test: the address has to match, while the source port
        // after the colon may be any.
        EXPECT_EQ(str(ssdp[i]["from"]).rfind("10.200.0.2:", 0), 0u) << str(ssdp[i]["from"]);
    }
    // Six replies from one router: one description request.
    std::vector<std::string> http;
    for (auto const& r : gw.of_kind("http"))
        http.push_back(str(r["method"]) + " " + str(r["path"]));
    // The two POSTs go to the same control URL: first GetExternalIPAddress, which tells whether
    // this router serves the wanted address, then AddPortMapping.
    EXPECT_EQ(http, (std::vector<std::string>{"GET /rootDesc.xml", "GET /WANIPCn.xml", "POST /ctl/IPConn",
                                              "POST /ctl/IPConn"}));

    auto const add = gw.soap("AddPortMapping");
    ASSERT_EQ(add.size(), 1u);
    // The argument elements stand in alphabetical order, and the external and internal ports are
    // both the one given to create. NewInternalClient has to be this end's address as the gateway
    // reaches it, not a loopback or wildcard address.
    std::string const body =
        envelope_head +
        "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
        "<NewEnabled>1</NewEnabled>\r\n"
        "<NewExternalPort>51000</NewExternalPort>\r\n"
        "<NewInternalClient>10.200.0.2</NewInternalClient>\r\n"
        "<NewInternalPort>51000</NewInternalPort>\r\n"
        "<NewLeaseDuration>0</NewLeaseDuration>\r\n"
        "<NewPortMappingDescription>Vellumo</NewPortMappingDescription>\r\n"
        "<NewProtocol>TCP</NewProtocol>\r\n"
        "<NewRemoteHost></NewRemoteHost>\r\n"
        "</u:AddPortMapping>\r\n" +
        envelope_tail;
    EXPECT_EQ(str(add[0]["body"]), body);
    // The double quotes belong to the header value, which is why the expected text contains them
    // escaped.
    EXPECT_EQ(gateway::header(add[0], "SOAPAction"),
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(gateway::header(add[0], "Content-Type"), "text/xml");
    // The length counts the CRLF pairs too, since it is taken from the same expected string as the
    // body.
    EXPECT_EQ(gateway::header(add[0], "Content-Length"), std::to_string(body.size()));

    // A second mapping for the known router: AddPortMapping at once, no search.
    auto second = comm::upnp_port_mapping::create(public_ip(), 51001);
    ASSERT_TRUE(comm_test::wait_until([&] { return second->get_external_port() == 51001; }, 10s));
    gw.settle();
    // Another search would have raised the count to 12.
    EXPECT_EQ(gw.of_kind("ssdp").size(), 6u);

    // Release: DeletePortMapping with the three removal arguments in order.
    m.reset();
    // The predicate ignores the list it is given and asks gw, whose records already include the
    // line just read.
    ASSERT_TRUE(gw.wait([&](auto const&) { return gw.count_soap("DeletePortMapping") == 1; }));
    EXPECT_EQ(str(gw.soap("DeletePortMapping")[0]["body"]),
              envelope_head +
                  "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                  "<NewExternalPort>51000</NewExternalPort>\r\n"
                  "<NewProtocol>TCP</NewProtocol>\r\n"
                  "<NewRemoteHost></NewRemoteHost>\r\n"
                  "</u:DeletePortMapping>\r\n" +
                  envelope_tail);
    // The release above waited for the gateway's answer, so a failure would have been logged by
    // now.
    EXPECT_TRUE(log.sink->lines_with("upnp: delete mapping failed").empty());

    // Stop removes what is still mapped.
    auto third = comm::upnp_port_mapping::create(public_ip(), 51002);
    ASSERT_TRUE(comm_test::wait_until([&] { return third->get_external_port() == 51002; }, 10s));
    // Called while the gateway is still running, so the removals can be answered. The mapping
    // objects stay alive in second and third and outlast the service object.
    comm::upnp_port_mapping::stop_instance();
    // One removal from the release of m, plus one each for second and third.
    ASSERT_TRUE(gw.wait([&](auto const&) { return gw.count_soap("DeletePortMapping") == 3; }));
    EXPECT_EQ(second->get_external_port(), 0);
    EXPECT_EQ(third->get_external_port(), 0);
    // Checked before the fixture's destructor, which calls the stop a second time.
    EXPECT_EQ(log.sink->lines_with("upnp: join").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("upnp: done").size(), 1u);
}

TEST_P(UpnpGateway, AFaultLeavesTheMappingUnmapped) {
    COMM_TEST_IN_NETNS("gw");
    // With this option the gateway answers AddPortMapping with an error, which the log shows as
    // status 500.
    gateway gw({"--fault", "AddPortMapping"});
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    // The port reads 0 both before and after a failed call, so the log line is the only sign that
    // the failure has been handled.
    ASSERT_TRUE(
        comm_test::wait_until([&] { return !log.sink->lines_with("upnp: mapping failed").empty(); }, 10s));
    EXPECT_EQ(m->get_external_port(), 0);
    EXPECT_EQ(log.sink->lines_with("upnp call failed 500 ").size(), 1u);
    m.reset();
    // A removal that must not happen can only be ruled out by listening for a while after the
    // release.
    gw.settle();
    EXPECT_EQ(gw.count_soap("DeletePortMapping"), 0u) << "an unmapped port was removed";
}

TEST_P(UpnpGateway, AMappingLetGoWhileItsAddIsPendingIsRemovedAfterIt) {
    COMM_TEST_IN_NETNS("gw");
    gateway gw({"--delay", "AddPortMapping=1"});
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    // Waits on the gateway's record and not on the port: at this moment the request has arrived
    // but its reply is still held back, which is the window the test needs.
    ASSERT_TRUE(gw.wait([&](auto const&) { return gw.count_soap("AddPortMapping") == 1; }));
    // The pending call keeps its own reference, so this does not yet destroy the mapping.
    m.reset();
    // The late reply maps the port; the end of that call lets the mapping go on an HTTP thread, which
    // sends the removal without waiting for it.
    ASSERT_TRUE(gw.wait([&](auto const&) { return gw.count_soap("DeletePortMapping") == 1; }));
    // The gateway records the request before its answer has been processed here, so the end of the
    // removal needs a wait of its own.
    ASSERT_TRUE(comm_test::wait_until(
        [&] { return !log.sink->lines_with("upnp: remove mapping done").empty(); }, 5s));
    EXPECT_TRUE(log.sink->lines_with("upnp: delete mapping failed").empty());
    EXPECT_EQ(log.sink->lines_with("upnp: mapping external port 51000 to internal port 51000").size(), 1u);
}

TEST_P(UpnpGateway, ARemovalThatGetsNoAnswerEndsWithinTheWait) {
    COMM_TEST_IN_NETNS("gw");
    // The gateway records the removal but sends no answer to it, so only the time limit can end
    // the wait.
    gateway gw({"--silent", "DeletePortMapping"});
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 10s));
    auto const start = std::chrono::steady_clock::now();
    m.reset();
    // The release blocks for about three seconds, and the bound leaves half a second for
    // scheduling. The lower bound is measured in upnp_mapping_test.cpp with a held reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    EXPECT_EQ(log.sink->lines_with("upnp: delete mapping failed").size(), 1u);
    ASSERT_TRUE(gw.wait([&](auto const&) { return gw.count_soap("DeletePortMapping") == 1; }));
}

// Each case runs its own gateway and its own service object. A router that is already known would
// be used without a new description request, and the case would then test nothing.
TEST_P(UpnpGateway, ServiceVariantsOfTheDescription) {
    COMM_TEST_IN_NETNS("gw");
    struct case_t {
        std::vector<std::string> options;
        std::string control_path; // where AddPortMapping goes, or empty for none
        std::string service_type;
    };
    std::string const ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::string const ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    // With both services offered the IP connection is taken. The absolute and URLBase forms must
    // lead to the same control path as the relative one, and a description with only version 2
    // services yields no mapping at all.
    std::vector<case_t> const cases = {
        {{"--variant", "ppp"}, "/ctl/PPPConn", ppp},
        {{"--variant", "both"}, "/ctl/IPConn", ip},
        {{"--absolute"}, "/ctl/IPConn", ip},
        {{"--url-base"}, "/ctl/IPConn", ip},
        {{"--variant", "v2"}, "", ""},
    };
    for (auto const& c : cases) {
        // A label for failure messages: the value if the option has one, otherwise the flag.
        // {"--variant", "ppp"} gives "ppp" and {"--absolute"} gives "--absolute".
        std::string const name = c.options.size() > 1 ? c.options[1] : c.options[0];
        gateway gw(c.options);
        ASSERT_TRUE(gw.ready()) << name;
        auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
        // The log is not cleared between cases. Waiting for this line works because only one case
        // expects it; a second such case would have to compare counts instead.
        if (c.control_path.empty()) {
            ASSERT_TRUE(comm_test::wait_until(
                [&] { return !log.sink->lines_with("upnp: no suitable service found").empty(); }, 10s))
                << name;
            EXPECT_EQ(m->get_external_port(), 0) << name;
        } else {
            ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 10s)) << name;
            gw.settle(100ms);
            auto add = gw.soap("AddPortMapping");
            ASSERT_EQ(add.size(), 1u) << name;
            EXPECT_EQ(str(add[0]["path"]), c.control_path) << name;
            EXPECT_EQ(gateway::header(add[0], "SOAPAction"), "\"" + c.service_type + "#AddPortMapping\"")
                << name;
        }
        // Removes the mapping while this case's gateway still runs, and discards the known router
        // so that the next create searches again.
        comm::upnp_port_mapping::stop_instance();
    }
}

// The bound is tested from both sides: replies of 1537 bytes must be dropped and replies of 1536
// bytes must lead to a mapping. The first gateway lives in its own block so that its address and
// ports are free before the second one starts.
TEST_P(UpnpGateway, SearchRepliesAboveTheSizeBoundAreIgnored) {
    COMM_TEST_IN_NETNS("gw");
    {
        gateway gw({"--reply-size", "1537"});
        ASSERT_TRUE(gw.ready());
        auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
        ASSERT_TRUE(comm_test::wait_until(
            [&] {
                // One ignored reply for each of the six search datagrams, so the wait ends only
                // when all of them have been judged.
                return log.sink->lines_with("upnp: ignore packet of size 1537 bytes from 10.200.0.1:1900")
                           .size() == 6;
            },
            10s));
        gw.settle();
        EXPECT_TRUE(gw.of_kind("http").empty()) << "an oversized reply was followed";
        // Ends the service object that has only seen ignored replies, so the next create begins
        // with a search of its own.
        comm::upnp_port_mapping::stop_instance();
    }
    gateway gw({"--reply-size", "1536"});
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 10s))
        << "a reply of exactly 1536 bytes was not read";
}

// A TCP listener in this namespace that counts the connections it accepts.
class listener {
  public:
    // The acceptor's constructor opens, binds and listens, so connections are taken from here on
    // even though nobody has called accepted() yet.
    explicit listener(char const* address, unsigned short port)
        : acceptor_(ios_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port)) {
        // Makes accept return with an error when no connection is waiting, which is what ends the
        // loop in accepted().
        acceptor_.non_blocking(true);
    }
    // Drains the connections that the system has queued since the last call and returns the total
    // so far. Calling it once at the end of a test therefore covers all cases run before.
    std::size_t accepted() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket s(ios_);
            acceptor_.accept(s, ec);
            if (ec) return count_;
            ++count_;
        }
    }

  private:
    // Declared before the acceptor, which is built on it. It is never run, because only
    // synchronous calls are made.
    boost::asio::io_context ios_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::size_t count_ = 0;
};

// The first two cases forge the location in the search reply. The third leaves the location alone
// and puts a foreign host into the control URL of the description, so it is refused one step
// later.
TEST_P(UpnpGateway, ForgedRepliesSendNothingElsewhere) {
    COMM_TEST_IN_NETNS("gw");
    // The engine's own loopback and its own address stand for what a forged reply may aim at.
    listener loopback("127.0.0.1", 5000);
    listener own("10.200.0.2", 5001);
    struct case_t {
        std::vector<std::string> options;
        char const* log_part;
    };
    std::vector<case_t> const cases = {
        {{"--location", "http://127.0.0.1:5000/rootDesc.xml"},
         "upnp: ignoring location http://127.0.0.1:5000/"},
        {{"--location", "http://10.200.0.2:5001/rootDesc.xml"},
         "upnp: ignoring location http://10.200.0.2:5001/"},
        {{"--absolute", "--control-host", "10.200.0.2:5001"}, "upnp: ignoring service URLs on another host"},
    };
    for (auto const& c : cases) {
        gateway gw(c.options);
        ASSERT_TRUE(gw.ready());
        auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
        // Each case has its own log text, so a line left by an earlier case cannot end this wait.
        ASSERT_TRUE(comm_test::wait_until([&] { return !log.sink->lines_with(c.log_part).empty(); }, 10s))
            << c.log_part;
        gw.settle(300ms);
        // GetExternalIPAddress is the first call to a control URL, so none of it means that no
        // SOAP request followed.
        EXPECT_EQ(gw.count_soap("GetExternalIPAddress"), 0u) << c.log_part;
        comm::upnp_port_mapping::stop_instance();
    }
    EXPECT_EQ(loopback.accepted(), 0u) << "a forged reply reached the engine's loopback";
    EXPECT_EQ(own.accepted(), 0u) << "a forged reply reached another port of this machine";
}

// The engine's HTTP client follows a router's redirects only on the router's own address; the socket
// exchange of the tests follows none.
class UpnpGatewayRedirects : public UpnpGateway {};

// Instantiated with the HTTP client alone. The derived fixture exists so that these tests can have
// a parameter list different from that of the other gateway tests.
INSTANTIATE_TEST_SUITE_P(Exchange, UpnpGatewayRedirects, ::testing::Values(exchange_kind::http_client),
                         [](auto const&) { return std::string("HttpClient"); });

TEST_P(UpnpGatewayRedirects, ARedirectOnTheRoutersAddressIsFollowed) {
    COMM_TEST_IN_NETNS("gw");
    // Each option value is a path and its target. One target is a bare path and the other an
    // absolute URL, so both forms are covered.
    gateway gw({"--redirect", "rootDesc.xml=/moved-rootDesc.xml", "--redirect",
                "ctl/IPConn=http://10.200.0.1:5000/moved-ctl/IPConn"});
    ASSERT_TRUE(gw.ready());
    auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 10s))
        << "the mapping was not made through the redirects";
    gw.settle();
    std::vector<std::string> http;
    for (auto const& r : gw.of_kind("http"))
        http.push_back(str(r["method"]) + " " + str(r["path"]));
    // A followed redirect shows up as two requests, the original path and then the target, with
    // the method kept. The pair for the control URL appears twice, once for each SOAP call, so the
    // target is not remembered between calls.
    EXPECT_EQ(http,
              (std::vector<std::string>{"GET /rootDesc.xml", "GET /moved-rootDesc.xml", "GET /WANIPCn.xml",
                                        "POST /ctl/IPConn", "POST /moved-ctl/IPConn", "POST /ctl/IPConn",
                                        "POST /moved-ctl/IPConn"}));
    EXPECT_TRUE(log.sink->lines_with("upnp: ignoring redirect").empty());
}

// The redirects sit at three stages: the device description, the service description and the
// control URL. For each one the request must end as failed with the redirect's own status, and the
// listeners must stay untouched.
TEST_P(UpnpGatewayRedirects, ARedirectElsewhereFailsTheRequest) {
    COMM_TEST_IN_NETNS("gw");
    // The engine's own loopback and its own address stand for what a router's redirect may aim at.
    listener loopback("127.0.0.1", 5000);
    listener own("10.200.0.2", 5001);
    struct case_t {
        std::string redirect; // path=target
        char const* refusal;  // the log line of the refusal
        char const* failure;  // the request's failure line that follows
    };
    // The target that begins with "//" names a host without a scheme. It looks like a path on the
    // router but leads to another port and address, so it must be refused like the full URLs.
    std::vector<case_t> const cases = {
        {"rootDesc.xml=http://127.0.0.1:5000/rootDesc.xml",
         "upnp: ignoring redirect from http://10.200.0.1:5000/rootDesc.xml to "
         "http://127.0.0.1:5000/rootDesc.xml",
         "upnp query failed 307"},
        {"rootDesc.xml=http://10.200.0.2:5001/rootDesc.xml",
         "upnp: ignoring redirect from http://10.200.0.1:5000/rootDesc.xml to http://10.200.0.2:5001/",
         "upnp query failed 307"},
        {"rootDesc.xml=//10.200.0.2:5001/rootDesc.xml",
         "upnp: ignoring redirect from http://10.200.0.1:5000/rootDesc.xml to //10.200.0.2:5001/",
         "upnp query failed 307"},
        {"WANIPCn.xml=http://127.0.0.1:5000/WANIPCn.xml",
         "upnp: ignoring redirect from http://10.200.0.1:5000/WANIPCn.xml to http://127.0.0.1:5000/",
         "upnp query failed 307"},
        {"ctl/IPConn=http://10.200.0.2:5001/ctl/IPConn",
         "upnp: ignoring redirect from http://10.200.0.1:5000/ctl/IPConn to http://10.200.0.2:5001/",
         "upnp call failed 307"},
    };
    for (auto const& c : cases) {
        gateway gw({"--redirect", c.redirect});
        ASSERT_TRUE(gw.ready());
        // Four cases share the same failure line, so the number present before the mapping is
        // created serves as the baseline. The second case, for example, starts at 1 and waits for
        // 2.
        auto const failures = log.sink->lines_with(c.failure).size();
        auto m = comm::upnp_port_mapping::create(public_ip(), 51000);
        ASSERT_TRUE(
            comm_test::wait_until([&] { return log.sink->lines_with(c.failure).size() > failures; }, 10s))
            << c.redirect << ": expected " << c.failure;
        // The refusal texts differ from case to case, so here a plain count over the whole log is
        // enough.
        EXPECT_EQ(log.sink->lines_with(c.refusal).size(), 1u) << c.redirect << ": expected " << c.refusal;
        EXPECT_EQ(m->get_external_port(), 0) << c.redirect;
        comm::upnp_port_mapping::stop_instance();
    }
    EXPECT_EQ(loopback.accepted(), 0u) << "a redirect reached the engine's loopback";
    EXPECT_EQ(own.accepted(), 0u) << "a redirect reached another port of this machine";
}

// A plain test without the fixture, since no service object takes part: both ends are outside the
// engine. The steps depend on each other, because the mapping added by one command is listed and
// removed by the next ones.
TEST(UpnpGatewayTools, MiniupnpcReadsTheFakeGateway) {
    COMM_TEST_IN_NETNS("gw");
    if (::access("/usr/bin/upnpc", X_OK) != 0) GTEST_SKIP() << "miniupnpc's upnpc is not installed";
    gateway gw;
    ASSERT_TRUE(gw.ready());
    // The -u option hands upnpc the description URL directly, so this covers the HTTP side of the
    // gateway and not its answers to searches.
    std::string const u = "/usr/bin/upnpc -u http://10.200.0.1:5000/rootDesc.xml ";
    // The error output is merged in, so a failing check prints everything the tool had to say.
    auto [rc, status] = comm_test::run_command(u + "-s 2>&1");
    EXPECT_NE(status.find("Found valid IGD : http://10.200.0.1:5000/ctl/IPConn"), std::string::npos)
        << status;
    EXPECT_NE(status.find("ExternalIPAddress = 203.0.113.7"), std::string::npos) << status;
    auto [rc2, added] = comm_test::run_command(u + "-a 10.200.0.2 51000 51000 TCP 2>&1");
    EXPECT_NE(added.find("external 203.0.113.7:51000 TCP is redirected to internal 10.200.0.2:51000"),
              std::string::npos)
        << added;
    auto [rc3, listed] = comm_test::run_command(u + "-l 2>&1");
    EXPECT_NE(listed.find("TCP 51000->10.200.0.2:51000"), std::string::npos) << listed;
    auto [rc4, removed] = comm_test::run_command(u + "-d 51000 TCP 2>&1");
    EXPECT_NE(removed.find("UPNP_DeletePortMapping() returned : 0"), std::string::npos) << removed;
    // Listing again proves that the gateway has really dropped the entry, beyond having answered
    // the removal with 0.
    auto [rc5, empty] = comm_test::run_command(u + "-l 2>&1");
    EXPECT_EQ(empty.find("TCP 51000->"), std::string::npos) << empty;
}

} // namespace
