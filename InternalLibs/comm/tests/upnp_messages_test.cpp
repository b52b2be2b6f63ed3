// The UPnP texts: M-SEARCH datagrams and replies, SOAP envelopes and replies, URL resolution and
// description trees. The exact texts are what routers expect; they are golden here on purpose.

#include "capture_sink.hpp"
#include "upnp_internal.hpp"

#include "json/encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using comm::upnp_http_reply;
using comm::upnp_internal;

// Turns a JSON value into its encoded text so the tests can compare whole results as strings. The
// expected literals therefore depend on the encoder's form: no blanks between tokens, and object
// keys in byte order, as in CACHE-CONTROL before LOCATION.
std::string text_of(json::value const& v) {
    auto t = json::encode_json(v);
    return std::string(t.begin(), t.end());
}

TEST(UpnpMessages, MsearchDatagramsNameTheTargetsInOrder) {
    // Compared byte for byte: each header line ends in CRLF and an empty line closes the datagram.
    // The argument appears only in the ST line.
    EXPECT_EQ(comm::upnp::msearch_text("upnp:rootdevice"), "M-SEARCH * HTTP/1.1\r\n"
                                                           "HOST: 239.255.255.250:1900\r\n"
                                                           "ST: upnp:rootdevice\r\n"
                                                           "MAN: \"ssdp:discover\"\r\n"
                                                           "MX: 1\r\n"
                                                           "\r\n");
    // The order counts as much as the content, since vector equality fails on a swapped, missing
    // or extra entry. Version 2 of the device and of the IP connection service come before their
    // version 1 forms, and the general root device target comes last.
    std::vector<std::string> const expected = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                               "urn:schemas-upnp-org:service:WANIPConnection:2",
                                               "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                               "urn:schemas-upnp-org:service:WANIPConnection:1",
                                               "urn:schemas-upnp-org:service:WANPPPConnection:1",
                                               "upnp:rootdevice"};
    EXPECT_EQ(std::vector<std::string>(comm::upnp::search_targets.begin(), comm::upnp::search_targets.end()),
              expected);
}

TEST(UpnpMessages, SearchReplyHeaders) {
    struct case_t {
        char const* name;
        std::string datagram;
        std::string expected; // the headers as json
    };
    std::vector<case_t> const cases = {
        {"upper-case names, a URL keeps its colons",
         "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: "
         "http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
         R"({"CACHE-CONTROL":"max-age=120","LOCATION":"http://10.0.0.1:5000/rootDesc.xml"})"},
        {"any letter case, blanks trimmed", "HTTP/1.1 200 OK\r\n  Location :   http://10.0.0.1/d.xml  \r\n",
         R"({"LOCATION":"http://10.0.0.1/d.xml"})"},
        {"a later line wins, bare LF and empty values", "Location: http://a/1\nST:\nlocation: http://b/2\n",
         R"({"LOCATION":"http://b/2"})"},
        {"no header at all", "HTTP/1.1 200 OK\r\n\r\n", "{}"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_of(comm::upnp::parse_reply(c.datagram)), c.expected) << c.name;
}

TEST(UpnpMessages, AddPortMappingEnvelopeListsArgumentsInByteOrder) {
    // Filled in a different order from the one expected below, so the test shows that the envelope
    // follows the sorted keys and not the order of insertion. NewInternalClient precedes
    // NewInternalPort, for example, because C sorts before P.
    json::object args;
    args["NewRemoteHost"] = "";
    args["NewExternalPort"] = 51000;
    args["NewProtocol"] = "TCP";
    args["NewInternalPort"] = 51000;
    args["NewInternalClient"] = "10.200.0.2";
    args["NewEnabled"] = 1;
    args["NewPortMappingDescription"] = "Vellumo";
    args["NewLeaseDuration"] = 0;
    std::string const type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // Numbers appear as plain decimals, and an argument with an empty string still gets its
    // opening and closing tags, as NewRemoteHost shows. Dropping such an element would change the
    // argument list that the router receives.
    std::string const expected =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
        "<s:Body>\r\n"
        "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
        "<NewEnabled>1</NewEnabled>\r\n"
        "<NewExternalPort>51000</NewExternalPort>\r\n"
        "<NewInternalClient>10.200.0.2</NewInternalClient>\r\n"
        "<NewInternalPort>51000</NewInternalPort>\r\n"
        "<NewLeaseDuration>0</NewLeaseDuration>\r\n"
        "<NewPortMappingDescription>Vellumo</NewPortMappingDescription>\r\n"
        "<NewProtocol>TCP</NewProtocol>\r\n"
        "<NewRemoteHost></NewRemoteHost>\r\n"
        "</u:AddPortMapping>\r\n"
        "</s:Body>\r\n"
        "</s:Envelope>\r\n";
    EXPECT_EQ(comm::upnp::soap_envelope(type, "AddPortMapping", args), expected);

    // The request carries the same envelope as its body. The content type has its own field, so
    // the header list holds just SOAPAction, whose value is the service type, a # and the action
    // name, with the double quotes being part of the value.
    auto req = comm::upnp::soap_request("http://10.200.0.1:5000/ctl/IPConn", type, "AddPortMapping", args);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://10.200.0.1:5000/ctl/IPConn");
    EXPECT_EQ(req.content_type, "text/xml");
    EXPECT_EQ(req.body, expected);
    // An ASSERT and not an EXPECT, because the lines below index the first header and must not run
    // on an empty list.
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].first, "SOAPAction");
    EXPECT_EQ(req.headers[0].second, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");

    // Without arguments the action element is still written as an opening and a closing tag on
    // lines of their own, not as a self-closing tag.
    EXPECT_EQ(comm::upnp::soap_envelope(type, "GetExternalIPAddress", json::object()),
              "<?xml version=\"1.0\"?>\r\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
              "<s:Body>\r\n"
              "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
              "</u:GetExternalIPAddress>\r\n"
              "</s:Body>\r\n"
              "</s:Envelope>\r\n");

    EXPECT_THROW(comm::upnp::soap_request("ftp://10.0.0.1/x", type, "AddPortMapping", args),
                 std::logic_error);
}

TEST(UpnpMessages, UrlFieldsResolveAgainstTheirBase) {
    struct case_t {
        char const* name;
        std::string text;
        std::string service_base; // the service's own URLBase (from the device description)
        std::string url_base;     // the description's URLBase
        std::string expected;
    };
    std::string const location = "http://10.0.0.1:5000/dev/rootDesc.xml";
    std::vector<case_t> const cases = {
        {"absolute", "http://10.0.0.1:6000/ctl", "http://10.9.9.9/", "", "http://10.0.0.1:6000/ctl"},
        {"relative without URLBase: the location's folder, doubled slash dropped", "/ctl/IPConn", "", "",
         "http://10.0.0.1:5000/dev/ctl/IPConn"},
        {"relative without leading slash", "ctl/IPConn", "", "", "http://10.0.0.1:5000/dev/ctl/IPConn"},
        {"URLBase without trailing slash is simply joined", "/ctl", "http://10.0.0.1:7000", "",
         "http://10.0.0.1:7000/ctl"},
        {"URLBase and path without slashes get no separator", "ctl", "http://10.0.0.1:7000", "",
         "http://10.0.0.1:7000ctl"},
        {"URLBase with trailing slash and leading slash", "/ctl", "http://10.0.0.1:7000/", "",
         "http://10.0.0.1:7000/ctl"},
        {"the description's URLBase when the service has none", "/ctl", "", "http://10.0.0.1:8000/",
         "http://10.0.0.1:8000/ctl"},
        {"HTTP in capitals is relative", "HTTP://10.0.0.2/ctl", "", "",
         "http://10.0.0.1:5000/dev/HTTP://10.0.0.2/ctl"},
        {"empty field", "", "", "", ""},
    };
    for (auto const& c : cases) {
        json::object service;
        // The key is set only for a non-empty base, so the other cases exercise a service object
        // that has no URLBase at all.
        if (!c.service_base.empty()) service["URLBase"] = c.service_base;
        EXPECT_EQ(comm::upnp::resolve(c.text, service, c.url_base, location), c.expected) << c.name;
    }
    // A location without a slash has no folder to cut back to and is used whole as the base.
    EXPECT_EQ(comm::upnp::resolve("/x", json::object(), "", "nolocation"), "nolocation/x");
}

TEST(UpnpMessages, UrlsSplitIntoHostPortAndTarget) {
    struct case_t {
        std::string url, host, port, target;
    };
    // A missing port stays an empty string with no default filled in, while a missing path becomes
    // "/". The query remains part of the target, the brackets around an IPv6 host are removed, and
    // the scheme matches in either letter case, unlike in resolve.
    for (auto const& c : std::vector<case_t>{{"http://10.0.0.1:5000/a/b?c", "10.0.0.1", "5000", "/a/b?c"},
                                             {"HTTPS://router", "router", "", "/"},
                                             {"http://[fe80::1]:80/x", "fe80::1", "80", "/x"}}) {
        auto p = comm::upnp::split_url(c.url);
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_EQ(p.target, c.target) << c.url;
    }
    // In order: no scheme, a scheme other than http or https, an empty host, user information
    // before the host, and a port with a non-digit.
    for (std::string bad : {"10.0.0.1/x", "ftp://h/", "http:///x", "http://u@h/", "http://h:8x/"})
        EXPECT_THROW(comm::upnp::split_url(bad), std::logic_error) << bad;
    // Only a literal address gives a result; a well-formed URL with a host name gives an empty
    // one. The ASSERT guards the dereference that follows.
    auto const a = comm::upnp::url_address("http://10.0.0.1:5000/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), "10.0.0.1");
    EXPECT_FALSE(comm::upnp::url_address("http://router.lan:5000/x"));
}

TEST(UpnpMessages, RedirectsStayOnTheRoutersAddress) {
    struct case_t {
        std::string from, location, expected; // expected empty: refused
    };
    std::string const d = "http://10.0.0.1:5000/d.xml";
    // The address must stay the same, while scheme, port and path may change. A location starting
    // with "/" keeps scheme, host and port; one starting with "//" keeps only the scheme. Ports
    // are judged by value: 0 and 65536 are refused, and so is 0000080000, which is 80000 despite
    // its leading zeros. A blank or CRLF is refused too, since a line break in the target could
    // add a header line to the next request. The last two rows are refused for their starting
    // address, although "/x" stays on the same host.
    std::vector<case_t> const cases = {
        {d, "/x.xml", "http://10.0.0.1:5000/x.xml"},
        {d, "http://10.0.0.1/y", "http://10.0.0.1/y"},
        {d, "HTTPS://10.0.0.1:443/y", "HTTPS://10.0.0.1:443/y"},
        {d, "//10.0.0.1:6/x", "http://10.0.0.1:6/x"},
        {"http://[fe80::1]:80/d", "/x", "http://[fe80::1]:80/x"},
        {d, "http://10.0.0.2:5000/x", ""},
        {d, "http://127.0.0.1:5000/x", ""},
        {d, "//10.0.0.2/x", ""},
        {d, "http://router.lan/x", ""},
        {d, "http://10.0.0.1:0/x", ""},
        {d, "http://10.0.0.1:65536/x", ""},
        {d, "http://10.0.0.1:0000080000/x", ""},
        {d, "x.xml", ""},
        {d, "ftp://10.0.0.1/x", ""},
        {d, "/a b", ""},
        {d, "/a\r\nHost: 127.0.0.1", ""},
        {d, "", ""},
        {"http://127.0.0.1:5000/d.xml", "/x", ""},
        {"http://0.0.0.0:5000/d.xml", "/x", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(comm::upnp::redirect_target(c.from, c.location), c.expected)
            << c.from << " -> " << c.location;
}

// Runs a call handler on a reply; answers what its continuation got, as json, or "(not called)".
std::string handle(std::string const& action, upnp_http_reply const& reply) {
    // The starting text keeps a continuation that never ran apart from one that got an empty
    // object, which reads "{}". The lambda writes to this local by reference, so the result is
    // only right if the handler calls it before h(reply) returns.
    std::string got = "(not called)";
    upnp_internal::call_handler h(action, [&](json::object const& result) { got = text_of(result); });
    h(reply);
    return got;
}

upnp_http_reply ok(std::string body) {
    upnp_http_reply r;
    r.status = 200;
    r.reason = "OK";
    r.body = std::move(body);
    return r;
}

TEST(UpnpMessages, SoapRepliesBecomeFlatObjects) {
    // Declared before the cases run so that it captures the lines they log; the counts after the
    // loop cover all cases together.
    comm_test::captured_log log;
    std::string const envelope_start =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n";
    std::string const envelope_end = "</s:Body>\r\n</s:Envelope>\r\n";
    struct case_t {
        char const* name;
        std::string action;
        upnp_http_reply reply;
        std::string expected;
    };
    // The body is well-formed XML, so the expected "{}" shows that a failed status keeps elements
    // such as faultstring out of the result.
    upnp_http_reply fault;
    fault.status = 500;
    fault.reason = "Internal Server Error";
    fault.body = envelope_start + "<s:Fault><faultstring>UPnPError</faultstring></s:Fault>" + envelope_end;
    // Each element's trimmed text is stored under its full name, prefix included, without nesting.
    // Enclosing elements appear as empty strings only where blanks or line breaks stand between
    // the tags, so the compact bodies have no entries for them. If nothing was stored on a
    // success, the action's name is set to null, which lets a caller tell it from a failure's
    // "{}". In the malformed body the address was already closed when the text ended, so it is
    // kept.
    std::vector<case_t> const cases = {
        {"external address; enclosing elements after blanks get empty strings", "GetExternalIPAddress",
         ok(envelope_start +
            "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
            "<NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress>\r\n"
            "</u:GetExternalIPAddressResponse>\r\n" +
            envelope_end),
         R"({"NewExternalIPAddress":"203.0.113.7","s:Body":"","s:Envelope":"","u:GetExternalIPAddressResponse":""})"},
        {"empty response element: the action's name set to null", "AddPortMapping",
         ok("<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"),
         R"({"AddPortMapping":null})"},
        {"empty body still counts as success", "DeletePortMapping", ok(""), R"({"DeletePortMapping":null})"},
        {"malformed body keeps what was read", "GetExternalIPAddress",
         ok("<a><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress><b>"),
         R"({"NewExternalIPAddress":"1.2.3.4"})"},
        {"a later element of the same name wins", "X", ok("<a><v>1</v><v>2</v></a>"), R"({"v":"2"})"},
        {"a fault is a failure", "AddPortMapping", fault, "{}"},
        {"no reply is a failure", "AddPortMapping", upnp_http_reply(), "{}"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(handle(c.action, c.reply), c.expected) << c.name;
    // Two cases answer "{}", the fault and the default-constructed reply, and the expected count
    // matches them.
    EXPECT_EQ(log.sink->lines_with("upnp call failed 500 Internal Server Error").size(), 2u);
    EXPECT_EQ(log.sink->lines_with("<faultstring>UPnPError</faultstring>").size(), 1u) << "the fault's body";
    // The empty body and the malformed one.
    EXPECT_EQ(log.sink->lines_with("upnp xml parse error: 1: ").size(), 2u);
}

TEST(UpnpMessages, DescriptionTreesKeepRepeatedElementsAsArrays) {
    comm::upnp::description_tree tree;
    std::vector<std::string> elements;
    // Collects the names in the order of the callbacks, which the last check on this tree
    // compares.
    tree.on_element = [&](std::string const& name, json::object const&) { elements.push_back(name); };
    auto outcome = tree.parse("<root><URLBase> http://h/ </URLBase><device><serviceList>"
                              "<service><serviceType>a</serviceType></service>"
                              "<service><serviceType>b</serviceType></service>"
                              "<service><serviceType>c</serviceType></service>"
                              "</serviceList></device></root>");
    EXPECT_EQ(outcome, comm::upnp::parse_outcome::complete);
    // The root element's name is not a key; the tree's root object holds its children directly. An
    // element that occurs once, such as device, is a plain value, and only the repeated service
    // becomes an array in document order, so a reader of the tree has to accept both forms.
    EXPECT_EQ(text_of(tree.root),
              R"({"URLBase":"http://h/","device":{"serviceList":{"service":[{"serviceType":"a"},)"
              R"({"serviceType":"b"},{"serviceType":"c"}]}}})");
    // The callback comes when an element closes, so children are reported before their parents and
    // root comes last. Elements holding only text, URLBase and serviceType, are not reported.
    EXPECT_EQ(elements,
              (std::vector<std::string>{"service", "service", "service", "serviceList", "device", "root"}));

    // Nesting beyond the bound is refused as malformed.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<e>";
    comm_test::captured_log log;
    // A second tree keeps this input apart from the content and the callback of the first.
    comm::upnp::description_tree refused;
    EXPECT_EQ(refused.parse(deep), comm::upnp::parse_outcome::malformed);
}

} // namespace
