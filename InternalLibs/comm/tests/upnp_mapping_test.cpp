// The UPnP service object and its port mappings over an HTTP exchange that answers from the test. Each
// case runs in the namespaces of tools/netns/run.sh gw, where this end is 10.200.0.2 and the router side
// 10.200.0.1, so that the SSDP burst and the local-address probe stay inside them.

#include "capture_sink.hpp"
#include "comm_test_support.hpp"
#include "netns_support.hpp"
#include "upnp_internal.hpp"
#include "upnp_test_support.hpp"

#include "comm/upnp_port_mapping.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace upnp_mapping_test_cases {

namespace {

using namespace std::chrono_literals;
using comm::upnp_http_reply;
using comm::upnp_http_request;
using comm_test::action_of;
using comm_test::fake_exchange;
using comm_test::http_reply;

constexpr char ip_type[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char ppp_type[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr char router[] = "10.200.0.1";
// Serves both as the address the scripted router reports and as the one most mappings ask for; the
// two have to agree before a port is added.
constexpr char public_ip[] = "203.0.113.7";

boost::asio::ip::address address(char const* text) {
    return boost::asio::ip::make_address(text);
}

// A router at 10.200.0.1 whose documents and actions the test sets; actions listed in `hold` wait for
// release().
struct router_script {
    std::map<std::string, std::string> documents; // URL -> body
    // Checked before the replies map, so an action listed in both is held.
    std::vector<std::string> hold;
    std::map<std::string, upnp_http_reply> replies; // action -> reply

    // Plays the router for one request. A GET is looked up by its full URL and gives 404 when the
    // document is missing. A SOAP action is held, answered from the replies map, or given a
    // default success, in that order.
    std::optional<upnp_http_reply> operator()(upnp_http_request const& req) const {
        if (req.method == "GET") {
            auto it = documents.find(req.url);
            if (it == documents.end()) return http_reply(404);
            return http_reply(200, it->second);
        }
        auto const action = action_of(req);
        // An empty optional leaves the request pending in the exchange, and the test answers it
        // later with release(). That is how tests stop the course of events at a chosen point.
        for (auto const& h : hold)
            if (h == action) return std::nullopt;
        // A scripted reply takes precedence over the defaults below, including the one for the
        // external address.
        if (auto it = replies.find(action); it != replies.end()) return it->second;
        // This action needs a body with the address in it; for the others an empty success
        // response is enough.
        if (action == "GetExternalIPAddress")
            return http_reply(200,
                              comm_test::soap_response(action, std::string("<NewExternalIPAddress>") +
                                                                   public_ip + "</NewExternalIPAddress>"));
        return http_reply(200, comm_test::soap_response(action, ""));
    }
};

// It has to match a key in the script's documents exactly, because the lookup compares whole URLs.
std::string const location = "http://10.200.0.1:5000/rootDesc.xml";

// The standard router: WANIPConnection:1 with all four actions.
router_script standard_router() {
    router_script r;
    r.documents[location] = comm_test::device_description({{ip_type, "/WANIPCn.xml", "/ctl/IPConn"}});
    r.documents["http://10.200.0.1:5000/WANIPCn.xml"] =
        comm_test::service_description(comm_test::gateway_actions());
    return r;
}

// Each test follows the same course: use() installs a scripted router, create() starts the service
// object and logs a search, and router_answers() stands for the search reply and sets the HTTP
// requests going. The test then reads the exchange's list of requests and the log. Without
// router_answers() nothing is fetched, as no real router replies here.
class UpnpMapping : public ::testing::Test {
  protected:
    // Installs the exchange for the service object that the next create starts.
    void use(router_script script, std::chrono::milliseconds period = std::chrono::hours(1)) {
        // The script is moved into the exchange, so it must be complete before use() is called;
        // later changes to a local copy have no effect.
        exchange = std::make_shared<fake_exchange>(
            [s = std::move(script)](upnp_http_request const& r) { return s(r); });
        // The default period of one hour keeps the clock from ticking during a test. Tests that
        // need ticks call timer_tick() themselves or pass a short period.
        comm::upnp_port_mapping::configure(exchange, period);
    }
    ~UpnpMapping() override {
        comm::upnp_port_mapping::stop_instance();
        comm::upnp_port_mapping::configure(nullptr);
    }
    // Feeds the service object a search reply from the router.
    void router_answers(std::string const& loc = location, char const* from = router) {
        // The service object exists only after a create, so this must come later. The assertion
        // leaves only this helper, and the test body would run on.
        auto s = comm::upnp_internal::instance();
        ASSERT_TRUE(s);
        // Takes the place of the datagram: the location is what the reply claims and the address
        // is who sent it. Tests pass pairs that disagree to act out a forged reply.
        s->query_device(loc, address(from));
    }
    std::size_t count(std::string const& action) const {
        std::size_t n = 0;
        // The list holds "GET " and the URL for fetches and the bare action name for SOAP calls,
        // so both kinds can be counted.
        for (auto const& a : exchange->actions())
            n += a == action;
        return n;
    }
    // Each match overwrites the one before, so the latest remains. Without a match the request
    // stays empty and comparisons of its URL or body fail.
    upnp_http_request last(std::string const& action) const {
        upnp_http_request out;
        for (auto const& r : exchange->requests())
            if (action_of(r) == action) out = r;
        return out;
    }

    comm_test::captured_log log;
    // Shared with the service object, so the recorded requests can still be read after a stop. It
    // is null until use() has run.
    std::shared_ptr<fake_exchange> exchange;
};

// The script holds device descriptions only. Each case therefore ends at its service description
// request, which gets a 404, and the URL of that request reveals which service was chosen.
TEST_F(UpnpMapping, TheFirstAcceptedServiceWithBothUrlsIsChosen) {
    COMM_TEST_IN_NETNS("gw");
    struct case_t {
        char const* name;
        std::vector<comm_test::service_entry> services;
        std::string url_base;
        std::string expected; // the next request, or the WARNING line
    };
    std::string const v2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    // In the first case PPP is listed before IP, so the choice follows the type and not the order
    // in the document. The URLBase and absolute cases use ports 6000 and 7000 on the router's own
    // address, which is still accepted.
    std::vector<case_t> const cases = {
        {"IP and PPP offered: IP",
         {{ppp_type, "/ppp.xml", "/ctl/ppp"}, {ip_type, "/ip.xml", "/ctl/ip"}},
         "",
         "GET http://10.200.0.1:5000/ip.xml"},
        {"PPP only", {{ppp_type, "/ppp.xml", "/ctl/ppp"}}, "", "GET http://10.200.0.1:5000/ppp.xml"},
        {"IP without a control URL: PPP",
         {{ip_type, "/ip.xml", ""}, {ppp_type, "/ppp.xml", "/ctl/ppp"}},
         "",
         "GET http://10.200.0.1:5000/ppp.xml"},
        {"URLBase of the description",
         {{ip_type, "ip.xml", "ctl"}},
         "http://10.200.0.1:6000/",
         "GET http://10.200.0.1:6000/ip.xml"},
        {"absolute URLs",
         {{ip_type, "http://10.200.0.1:7000/d/ip.xml", "http://10.200.0.1:7000/c"}},
         "",
         "GET http://10.200.0.1:7000/d/ip.xml"},
        {"version 2 only", {{v2, "/ip2.xml", "/ctl/ip2"}}, "", "upnp: no suitable service found"},
    };
    router_script script;
    // Each case needs a location of its own, because a location that is already known is not
    // fetched again.
    for (std::size_t i = 0; i < cases.size(); ++i)
        script.documents["http://10.200.0.1:5000/case" + std::to_string(i) + ".xml"] =
            comm_test::device_description(cases[i].services, cases[i].url_base);
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    // Index of the next request expected. The five cases with a usable service add two requests
    // each and the version 2 case adds one, so it ends at 11.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        std::string const loc = "http://10.200.0.1:5000/case" + std::to_string(i) + ".xml";
        router_answers(loc);
        ASSERT_TRUE(exchange->wait_requests(seen + 1)) << c.name;
        EXPECT_EQ(exchange->actions()[seen], "GET " + loc) << c.name;
        seen += 1;
        // An expected text beginning with "GET " is a request; anything else is a log line to wait
        // for.
        if (c.expected.rfind("GET ", 0) == 0) {
            ASSERT_TRUE(exchange->wait_requests(seen + 1)) << c.name << ": expected " << c.expected;
            EXPECT_EQ(exchange->actions()[seen], c.expected) << c.name;
            seen += 1;
        } else {
            ASSERT_TRUE(
                comm_test::wait_until([&] { return log.sink->lines_with(c.expected).size() == 1; }, 5s))
                << c.name << ": expected " << c.expected;
        }
    }
    // Gives surplus requests time to show up before the total is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange->requests().size(), seen) << "a service description was fetched more than once";
}

// The IP service is chosen from the device description before its action list is known. When that
// list lacks AddPortMapping the router is given up, although the PPP service would have had all
// the actions.
TEST_F(UpnpMapping, AServiceWithoutAddPortMappingIsInvalid) {
    COMM_TEST_IN_NETNS("gw");
    router_script script;
    script.documents[location] =
        comm_test::device_description({{ip_type, "/ip.xml", "/ctl/ip"}, {ppp_type, "/ppp.xml", "/ctl/ppp"}});
    script.documents["http://10.200.0.1:5000/ip.xml"] =
        comm_test::service_description({"GetExternalIPAddress", "DeletePortMapping"});
    script.documents["http://10.200.0.1:5000/ppp.xml"] =
        comm_test::service_description(comm_test::gateway_actions());
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    router_answers();
    ASSERT_TRUE(
        comm_test::wait_until([&] { return !log.sink->lines_with("upnp: invalid service").empty(); }, 5s));
    // Nothing signals that no request will follow, so the test waits a little before comparing the
    // whole list.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange->actions(),
              (std::vector<std::string>{"GET " + location, "GET http://10.200.0.1:5000/ip.xml"}))
        << "the other accepted service is not tried";
}

// AddPortMapping is held throughout, which lets the test look at the mapping between request and
// reply. Each later mapping's call must therefore be released by hand as well.
TEST_F(UpnpMapping, AMappingIsAddedOnceItsRouterReportsTheAddress) {
    COMM_TEST_IN_NETNS("gw");
    auto script = standard_router();
    script.hold = {"AddPortMapping"};
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    // The search has been logged by the time create returns, so no wait is needed.
    EXPECT_EQ(log.sink->lines_with("upnp M-SEARCH: ").size(), 6u);
    EXPECT_EQ(log.sink->lines_with("upnp: router for external ip 203.0.113.7 not yet available").size(), 1u);
    router_answers();
    // Several replies from one router: one description request.
    router_answers();
    router_answers();
    // The device description, the service description, the address query and the held
    // AddPortMapping.
    ASSERT_TRUE(exchange->wait_requests(4));
    EXPECT_EQ(exchange->actions(),
              (std::vector<std::string>{"GET " + location, "GET http://10.200.0.1:5000/WANIPCn.xml",
                                        "GetExternalIPAddress", "AddPortMapping"}));
    auto add = last("AddPortMapping");
    EXPECT_EQ(add.url, "http://10.200.0.1:5000/ctl/IPConn");
    EXPECT_NE(add.body.find("<NewInternalClient>10.200.0.2</NewInternalClient>\r\n"), std::string::npos)
        << add.body;
    EXPECT_NE(add.body.find("<NewExternalPort>51000</NewExternalPort>\r\n"), std::string::npos) << add.body;
    EXPECT_EQ(
        log.sink->lines_with("upnp: router at " + location + " has external address 203.0.113.7").size(), 1u);

    // The request is still held, so the port has to read 0 until the release below.
    EXPECT_EQ(m->get_external_port(), 0) << "mapped before the router answered";
    ASSERT_TRUE(
        exchange->release("AddPortMapping", http_reply(200, comm_test::soap_response("AddPortMapping", ""))));
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 5s));

    // A second mapping for a known router: AddPortMapping at once, no search.
    auto second = comm::upnp_port_mapping::create(address(public_ip), 51001);
    ASSERT_TRUE(exchange->wait_requests(5));
    EXPECT_EQ(exchange->actions().back(), "AddPortMapping");
    // Unchanged from the first mapping; a new search would have made it 12.
    EXPECT_EQ(log.sink->lines_with("upnp M-SEARCH: ").size(), 6u);
    ASSERT_TRUE(exchange->release("AddPortMapping", http_reply(500, "<fault/>")));
    ASSERT_TRUE(
        comm_test::wait_until([&] { return !log.sink->lines_with("upnp: mapping failed").empty(); }, 5s));
    EXPECT_EQ(second->get_external_port(), 0);

    // A mapping for another external address waits for its own router.
    auto other = comm::upnp_port_mapping::create(address("198.51.100.1"), 51002);
    // The known router reports a different address and is no use to this mapping, so a second
    // burst of six goes out.
    EXPECT_EQ(log.sink->lines_with("upnp M-SEARCH: ").size(), 12u);
}

TEST_F(UpnpMapping, MappingsWaitingForOneRouterAreAllAdded) {
    COMM_TEST_IN_NETNS("gw");
    use(standard_router());
    auto a = comm::upnp_port_mapping::create(address(public_ip), 51000);
    auto b = comm::upnp_port_mapping::create(address(public_ip), 51001);
    // No router is known yet when the second mapping is created, so it searches too: two bursts of
    // six.
    EXPECT_EQ(log.sink->lines_with("upnp M-SEARCH: ").size(), 12u) << "expected a burst per mapping";
    // A single reply has to serve both mappings, as the address it leads to is the one both wait
    // for.
    router_answers();
    ASSERT_TRUE(comm_test::wait_until([&] { return a->get_external_port() == 51000; }, 5s));
    ASSERT_TRUE(comm_test::wait_until([&] { return b->get_external_port() == 51001; }, 5s));
    EXPECT_EQ(count("AddPortMapping"), 2u);
}

// Two routers report the same external address. The first one fails to map the port, the second
// succeeds, and the test then checks which router new mappings and the removal go to.
TEST_F(UpnpMapping, TheFirstRouterKeepsItsAddressAndALaterOneRetriesUnmappedPorts) {
    COMM_TEST_IN_NETNS("gw");
    auto script = standard_router();
    // Same host but another port: the location differs, so it counts as a device of its own. Its
    // control path differs as well, which lets the URLs below tell the routers apart.
    std::string const second = "http://10.200.0.1:5001/rootDesc.xml";
    script.documents[second] = comm_test::device_description({{ip_type, "/WANIPCn.xml", "/ctl/Other"}});
    script.documents["http://10.200.0.1:5001/WANIPCn.xml"] =
        comm_test::service_description(comm_test::gateway_actions());
    script.hold = {"AddPortMapping"};
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    router_answers();
    ASSERT_TRUE(exchange->wait_requests(4));
    ASSERT_TRUE(exchange->release("AddPortMapping", http_reply(500)));
    ASSERT_TRUE(
        comm_test::wait_until([&] { return !log.sink->lines_with("upnp: mapping failed").empty(); }, 5s));
    // The second router reports the same address: the unmapped port is asked for through it.
    router_answers(second);
    // The second router goes through the same four steps as the first, from its description to
    // AddPortMapping.
    ASSERT_TRUE(exchange->wait_requests(8));
    EXPECT_EQ(last("AddPortMapping").url, "http://10.200.0.1:5001/ctl/Other");
    ASSERT_TRUE(
        exchange->release("AddPortMapping", http_reply(200, comm_test::soap_response("AddPortMapping", ""))));
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 5s));
    // Later mappings use the router registered first.
    auto later = comm::upnp_port_mapping::create(address(public_ip), 51001);
    ASSERT_TRUE(exchange->wait_requests(9));
    EXPECT_EQ(last("AddPortMapping").url, "http://10.200.0.1:5000/ctl/IPConn");
    // Answers the held call with a failure, so this mapping is never made and has nothing to
    // remove at the end.
    ASSERT_TRUE(exchange->release("AddPortMapping", http_reply(500)));
    // The removal names the router that made the mapping.
    m.reset();
    // No wait is needed: a release on the test's own thread returns only after the removal was
    // answered or timed out.
    EXPECT_EQ(last("DeletePortMapping").url, "http://10.200.0.1:5001/ctl/Other");
}

TEST_F(UpnpMapping, LocationsBeyondTheBoundAreIgnored) {
    COMM_TEST_IN_NETNS("gw");
    use(router_script()); // every description is missing: each location ends at its first request
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    // The loop runs one past the bound on purpose: d0 to d31 fill the table and d32 is the one
    // refused.
    for (std::size_t i = 0; i <= comm::upnp::max_devices; ++i)
        router_answers("http://10.200.0.1:5000/d" + std::to_string(i) + ".xml");
    ASSERT_TRUE(exchange->wait_requests(comm::upnp::max_devices));
    // Time for a request to the refused location to appear, if one were made.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange->requests().size(), comm::upnp::max_devices);
    // The file name in the text fixes the bound at 32 and shows that the last location was turned
    // away, not an earlier one.
    EXPECT_EQ(log.sink->lines_with("upnp: too many devices, ignoring http://10.200.0.1:5000/d32.xml").size(),
              1u);
    // A known location is still no new record.
    router_answers("http://10.200.0.1:5000/d0.xml");
    // The table is full, yet d0 is already in it, so no further warning may appear.
    EXPECT_EQ(log.sink->lines_with("upnp: too many devices").size(), 1u);
}

TEST_F(UpnpMapping, ForgedLocationsAndForeignServiceUrlsAreNotFollowed) {
    COMM_TEST_IN_NETNS("gw");
    router_script script;
    script.documents["http://10.200.0.1:5000/foreign.xml"] =
        comm_test::device_description({{ip_type, "/ip.xml", "http://10.200.0.9:5000/ctl"}});
    script.documents["http://10.200.0.1:5000/foreign2.xml"] =
        comm_test::device_description({{ip_type, "http://127.0.0.1:8080/ip.xml", "/ctl"}});
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    // The first pair agrees with itself but points to the loopback. The next two name a host other
    // than the sender, from either side, and the last uses a host name in place of an address. All
    // four must be turned away before any request.
    router_answers("http://127.0.0.1:5000/rootDesc.xml", "127.0.0.1");
    router_answers("http://10.200.0.9:5000/rootDesc.xml", router);
    router_answers("http://10.200.0.1:5000/rootDesc.xml", "10.200.0.5");
    router_answers("http://router.lan:5000/rootDesc.xml", router);
    EXPECT_EQ(log.sink->lines_with("upnp: ignoring location ").size(), 4u);
    // These two locations are on the sender's address and are fetched. The fault lies in the
    // description: one has its control URL on another host, the other its service description on
    // the loopback.
    router_answers("http://10.200.0.1:5000/foreign.xml");
    router_answers("http://10.200.0.1:5000/foreign2.xml");
    ASSERT_TRUE(comm_test::wait_until(
        [&] { return log.sink->lines_with("upnp: ignoring service URLs on another host").size() == 2; }, 5s));
    std::this_thread::sleep_for(200ms);
    // Only the two descriptions were fetched; neither the rejected locations nor the service URLs
    // inside the descriptions led to a request.
    EXPECT_EQ(exchange->actions(), (std::vector<std::string>{"GET http://10.200.0.1:5000/foreign.xml",
                                                             "GET http://10.200.0.1:5000/foreign2.xml"}));
}

// Makes a mapping through the standard router and confirms it when the clock reads `confirm_at`.
boost::shared_ptr<comm::upnp_port_mapping> mapped(fake_exchange& exchange, std::uint32_t confirm_at,
                                                  std::uint16_t port = 51000) {
    // Needs use() to have been called with a script that holds AddPortMapping. Otherwise the call
    // is answered at once and the mapping is confirmed before the clock has been advanced.
    auto m = comm::upnp_port_mapping::create(address(public_ip), port);
    auto s = comm::upnp_internal::instance();
    s->query_device(location, address(router));
    // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(exchange.wait_requests(4));
    // Moves the clock on while the reply is held, so the confirmation is stamped with a known
    // tick.
    while (s->tick() < confirm_at)
        s->timer_tick();
    EXPECT_TRUE(
        exchange.release("AddPortMapping", http_reply(200, comm_test::soap_response("AddPortMapping", ""))));
    EXPECT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == port; }, 5s));
    return m;
}

// The mapping is confirmed at tick 5. Ticks 6 to 8 are at most three later and send nothing. Tick
// 9 is the fourth and sends a check, and tick 10 sends another because the first is still
// unanswered. That gives the counts 0, 0, 0, 1, 2.
TEST_F(UpnpMapping, AConfirmedMappingIsCheckedFromTheFourthTickOn) {
    COMM_TEST_IN_NETNS("gw");
    auto script = standard_router();
    script.hold = {"AddPortMapping", "GetSpecificPortMappingEntry"};
    use(script);
    auto m = mapped(*exchange, 5);
    auto s = comm::upnp_internal::instance();
    std::vector<std::size_t> checks; // checks sent after each tick 6..10
    for (int t = 6; t <= 10; ++t) {
        s->timer_tick();
        // The check is sent asynchronously, so it gets a moment to reach the exchange before it is
        // counted.
        std::this_thread::sleep_for(50ms);
        checks.push_back(count("GetSpecificPortMappingEntry"));
    }
    EXPECT_EQ(checks, (std::vector<std::size_t>{0, 0, 0, 1, 2})) << "checks after ticks 6 to 10";
    auto check = last("GetSpecificPortMappingEntry");
    EXPECT_NE(check.body.find("<NewExternalPort>51000</NewExternalPort>\r\n<NewProtocol>TCP</NewProtocol>\r\n"
                              "<NewRemoteHost></NewRemoteHost>\r\n"),
              std::string::npos)
        << check.body;

    // A confirmation restarts the count; a failed check drops the mapping for good.
    ASSERT_TRUE(
        exchange->release("GetSpecificPortMappingEntry",
                          http_reply(200, comm_test::soap_response("GetSpecificPortMappingEntry", ""))));
    ASSERT_TRUE(comm_test::wait_until(
        [&] { return !log.sink->lines_with("upnp: mapping 51000 -> 51000 still valid").empty(); }, 5s));
    // One of the two held checks was confirmed at tick 10, so ticks 11 to 13 are again too early
    // for a new one.
    for (int t = 11; t <= 13; ++t)
        s->timer_tick();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("GetSpecificPortMappingEntry"), 2u) << "checked again before the fourth tick";
    // Answers the second held check, the one sent at tick 10, with a failure.
    ASSERT_TRUE(exchange->release("GetSpecificPortMappingEntry", http_reply(500)));
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 0; }, 5s));
    EXPECT_EQ(log.sink->lines_with("upnp: mapping 51000 dropped").size(), 1u);
    // Tick 14 is the fourth after the confirmation, when a mapping still in force would be checked
    // again.
    for (int t = 14; t <= 20; ++t)
        s->timer_tick();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("GetSpecificPortMappingEntry"), 2u) << "a dropped mapping was checked";
    EXPECT_EQ(count("AddPortMapping"), 1u) << "a dropped mapping was added again";
    EXPECT_EQ(m->get_external_port(), 0);
}

TEST_F(UpnpMapping, TheClockRunsOnItsPeriod) {
    COMM_TEST_IN_NETNS("gw");
    // The only test that lets the real timer run. With ticks every 50 ms the first check is due
    // after about 200 ms, well within the five seconds allowed.
    use(standard_router(), 50ms);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    router_answers();
    ASSERT_TRUE(comm_test::wait_until([&] { return m->get_external_port() == 51000; }, 5s));
    // A second check shows that the timer sets itself again and does not fire just once.
    ASSERT_TRUE(comm_test::wait_until([&] { return count("GetSpecificPortMappingEntry") >= 2; }, 5s));
    EXPECT_EQ(m->get_external_port(), 51000);
    comm::upnp_port_mapping::stop_instance();
    // The cancelled timer's handler runs on the service's pool thread, which may reach it after the stop
    // has returned.
    EXPECT_TRUE(comm_test::wait_until([&] { return !log.sink->lines_with("upnp timer: ").empty(); }, 5s))
        << "expected the cancelled timer's line";
    // Leaves time for a second line, so the exact count below means something.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.sink->lines_with("upnp timer: ").size(), 1u) << "expected one line of the cancelled timer";
}

// The removal stays unanswered, so the release on the test's thread has to run into its time limit
// of about three seconds.
TEST_F(UpnpMapping, ReleaseRemovesTheMappingWithinTheWait) {
    COMM_TEST_IN_NETNS("gw");
    auto script = standard_router();
    script.hold = {"AddPortMapping", "DeletePortMapping"};
    use(script);
    auto m = mapped(*exchange, 1);
    auto const start = std::chrono::steady_clock::now();
    m.reset();
    auto const took = std::chrono::steady_clock::now() - start;
    // Slightly under three seconds to allow for timer tolerance. A much shorter time would mean
    // that the release did not wait for the router at all.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4s);
    auto del = last("DeletePortMapping");
    EXPECT_EQ(del.url, "http://10.200.0.1:5000/ctl/IPConn");
    EXPECT_NE(
        del.body.find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                      "<NewExternalPort>51000</NewExternalPort>\r\n<NewProtocol>TCP</NewProtocol>\r\n"
                      "<NewRemoteHost></NewRemoteHost>\r\n</u:DeletePortMapping>\r\n"),
        std::string::npos)
        << del.body;
    EXPECT_EQ(log.sink->lines_with("upnp: delete mapping failed").size(), 1u);
    // The removal is reported as done even though it failed, so both lines are expected.
    EXPECT_EQ(log.sink->lines_with("upnp: remove mapping done").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("upnp_port_mapping: destructor").size(), 1u);
}

TEST_F(UpnpMapping, AReleaseOnAnHttpThreadDoesNotWaitThere) {
    COMM_TEST_IN_NETNS("gw");
    auto script = standard_router();
    script.hold = {"AddPortMapping", "DeletePortMapping"};
    use(script);
    auto m = comm::upnp_port_mapping::create(address(public_ip), 51000);
    router_answers();
    // The fourth request is the held AddPortMapping; the owner must not let go before it is
    // pending, or the test would take another path.
    ASSERT_TRUE(exchange->wait_requests(4));
    // The owner lets go while AddPortMapping is pending; the reply maps the port, and the end of that
    // call releases the last reference on an HTTP thread.
    m.reset();
    // The pending call still holds a reference, so the object is not destroyed yet.
    EXPECT_TRUE(log.sink->lines_with("upnp_port_mapping: destructor").empty());
    ASSERT_TRUE(
        exchange->release("AddPortMapping", http_reply(200, comm_test::soap_response("AddPortMapping", ""))));
    // One second is well below the time a waiting removal takes, so a blocking release would miss
    // this limit.
    ASSERT_TRUE(comm_test::wait_until(
        [&] { return !log.sink->lines_with("upnp_port_mapping: destructor").empty(); }, 1s))
        << "the release waited for the router on an HTTP thread";
    EXPECT_EQ(count("DeletePortMapping"), 1u);
    // Both HTTP threads are free: another request completes while the removal is still unanswered.
    std::promise<unsigned> other;
    upnp_http_request get;
    get.url = location;
    exchange->request(get, [&](upnp_http_reply const& r) { other.set_value(r.status); });
    auto f = other.get_future();
    // Had the unanswered removal blocked the exchange's threads, this plain request would not get
    // its reply in time.
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), 200u);
    ASSERT_TRUE(exchange->release("DeletePortMapping",
                                  http_reply(200, comm_test::soap_response("DeletePortMapping", ""))));
    ASSERT_TRUE(comm_test::wait_until(
        [&] { return !log.sink->lines_with("upnp: remove mapping done").empty(); }, 2s));
    // The late answer arrived within the removal's time limit, so no failure is logged.
    EXPECT_TRUE(log.sink->lines_with("upnp: delete mapping failed").empty());
}

// The mappings outlive the service object here, and the test checks that their later release does
// nothing more.
TEST_F(UpnpMapping, StopRemovesEveryMappedPortAndJoins) {
    COMM_TEST_IN_NETNS("gw");
    use(standard_router());
    auto a = comm::upnp_port_mapping::create(address(public_ip), 51000);
    router_answers();
    ASSERT_TRUE(comm_test::wait_until([&] { return a->get_external_port() == 51000; }, 5s));
    auto b = comm::upnp_port_mapping::create(address(public_ip), 51001);
    ASSERT_TRUE(comm_test::wait_until([&] { return b->get_external_port() == 51001; }, 5s));
    comm::upnp_port_mapping::stop_instance();
    // Read straight after the stop without waiting, so the removals must have been sent before it
    // returned.
    EXPECT_EQ(count("DeletePortMapping"), 2u);
    EXPECT_EQ(a->get_external_port(), 0);
    EXPECT_EQ(b->get_external_port(), 0);
    EXPECT_EQ(log.sink->lines_with("upnp: join").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("upnp: done").size(), 1u);
    // Both mappings report port 0 since the stop, so letting them go has nothing left to remove.
    a.reset();
    b.reset();
    EXPECT_EQ(count("DeletePortMapping"), 2u) << "a release after stop removed again";
    // Releasing old mappings must not start a new service object either.
    EXPECT_FALSE(comm::upnp_internal::instance());
}

} // namespace

} // namespace upnp_mapping_test_cases
