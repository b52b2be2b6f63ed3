// The texts of the UPnP code: M-SEARCH datagrams and their replies, SOAP envelopes and replies, URLs and
// descriptions.

#include "upnp_internal.hpp"

#include "applog/logger.hpp"
#include "json/encode.hpp"
#include "json/print.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <expat.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace comm {

namespace {

// Reads the position and error code out of the parser, so it has to run before the parser is
// freed.
void log_parse_error(XML_Parser p) {
    APPLOG(applog::log_level::error) << "upnp xml parse error: " << XML_GetCurrentLineNumber(p) << ": "
                                     << XML_ErrorString(XML_GetErrorCode(p));
}

} // namespace

namespace upnp {

// send_msearch sends one datagram for each entry, in this order. An answer only supplies a
// LOCATION; which service is then used is decided by service_list.
std::array<char const*, 6> const search_targets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",     "upnp:rootdevice"};

// The order is a preference: handle_device takes the first type whose two URLs resolve, so
// WANIPConnection:1 wins when a device offers both.
std::array<char const*, 2> const service_list = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                                 "urn:schemas-upnp-org:service:WANPPPConnection:1"};

namespace {

constexpr char soap_envelope_ns[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char soap_encoding_ns[] = "http://schemas.xmlsoap.org/soap/encoding/";

std::string trimmed(std::string s) {
    boost::algorithm::trim(s);
    return s;
}

} // namespace

// The last empty line ends the header block and is part of the message. The target goes in
// unchanged as the ST value.
std::string msearch_text(std::string const& target) {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "ST: " +
           target +
           "\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\n"
           "\r\n";
}

// Cuts the text at control characters, so CR, LF or a tab ends a piece. A piece without a colon,
// such as the status line, is dropped. Only the first colon separates: "ST: a:b" gives ST with the
// value "a:b", which is what keeps a URL in LOCATION whole.
json::object parse_reply(std::string const& text) {
    json::object headers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::iscntrl(static_cast<unsigned char>(text[pos])))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && !std::iscntrl(static_cast<unsigned char>(text[end])))
            ++end;
        std::string const piece = text.substr(pos, end - pos);
        // Moved on before the colon test, so that the continue below cannot leave pos standing on
        // the same piece.
        pos = end;
        auto colon = piece.find(':');
        if (colon == std::string::npos) continue;
        // Upper case makes the lookup of "LOCATION" independent of how the sender wrote the name.
        std::string name = boost::algorithm::to_upper_copy(trimmed(piece.substr(0, colon)));
        std::string value = trimmed(piece.substr(colon + 1));
        // A repeated header replaces the earlier value, but an empty one does not.
        if (!name.empty() && !value.empty()) headers[name] = value;
    }
    return headers;
}

std::string soap_envelope(std::string const& service_type, std::string const& action,
                          json::object const& args) {
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += std::string("<s:Envelope xmlns:s=\"") + soap_envelope_ns + "\" s:encodingStyle=\"" +
            soap_encoding_ns + "\">\r\n";
    body += "<s:Body>\r\n";
    // The prefix u is bound to the service type, which puts the action element in the namespace of
    // that service. The closing tag must carry the same prefix.
    body += "<u:" + action + " xmlns:u=\"" + service_type + "\">\r\n";
    for (auto const& [name, value] : args) {
        std::string const key(name.begin(), name.end());
        body += "<" + key + ">";
        // A string is copied bare because JSON encoding would put quotes around it. Other values
        // are encoded, so the number 8080 arrives as the digits 8080.
        if (value.is_type<json::string>()) {
            auto const& s = value.get<json::string>();
            body.append(s.begin(), s.end());
        } else {
            auto const text = json::encode_json(value);
            body.append(text.begin(), text.end());
        }
        body += "</" + key + ">\r\n";
    }
    body += "</u:" + action + ">\r\n";
    body += "</s:Body>\r\n";
    body += "</s:Envelope>\r\n";
    return body;
}

// Builds the whole POST but sends nothing; soap_call and soap_call_sync both get their request
// here.
upnp_http_request soap_request(std::string const& control_url, std::string const& service_type,
                               std::string const& action, json::object const& args) {
    upnp_http_request req;
    req.body = soap_envelope(service_type, action, args);
    APPLOG(applog::log_level::debug) << req.body;
    split_url(control_url); // a URL that does not split leaves the call here
    req.url = control_url;
    // The value carries its own double quotes around type, '#' and action, as in
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping". Type and action are the
    // same two that went into the body.
    req.headers.emplace_back("SOAPAction", "\"" + service_type + "#" + action + "\"");
    req.method = "POST";
    req.content_type = "text/xml";
    return req;
}

url_parts split_url(std::string const& url) {
    url_parts parts;
    auto const sep = url.find("://");
    if (sep == std::string::npos) throw std::logic_error("invalid url");
    parts.scheme = boost::algorithm::to_lower_copy(url.substr(0, sep));
    if (parts.scheme != "http" && parts.scheme != "https") throw std::logic_error("invalid url");
    auto const start = sep + 3;
    auto const end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    parts.target = end == std::string::npos ? "/" : url.substr(end);
    if (parts.target[0] != '/') parts.target.insert(0, "/");
    // The host is read up to the first colon, so with user information allowed "user:pw@box" would
    // give the host "user" instead of "box".
    if (authority.find('@') != std::string::npos) throw std::logic_error("invalid url");
    // An address in brackets has colons of its own. "[a::b]:80" gives host "a::b" and port "80";
    // whoever builds a URL from the host again must put the brackets back, as redirect_target
    // does.
    if (!authority.empty() && authority[0] == '[') {
        auto const close = authority.find(']');
        if (close == std::string::npos) throw std::logic_error("invalid url");
        parts.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw std::logic_error("invalid url");
            parts.port = rest.substr(1);
        }
    } else {
        // Splits at the first colon. A second one ends up in the port, "1:2" for "a:1:2", and
        // fails the digit check below.
        auto const colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) parts.port = authority.substr(colon + 1);
    }
    if (parts.host.empty()) throw std::logic_error("invalid url");
    for (char c : parts.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw std::logic_error("invalid url");
    return parts;
}

// Gives an address only when the host is a literal IP address; a name is not looked up and gives
// none, as does a URL that does not split. Two empty results compare equal, so a caller that
// compares hosts must first know that one side is set.
boost::optional<boost::asio::ip::address> url_address(std::string const& url) {
    try {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(split_url(url).host, ec);
        if (ec) return boost::none;
        return a;
    } catch (std::logic_error const&) {
        return boost::none;
    }
}

// Returns the absolute URL to follow, or an empty string to refuse. A redirect is accepted only
// from a literal address that is neither loopback nor unspecified, and only to that same address.
std::string redirect_target(std::string const& from, std::string const& location) {
    if (location.empty()) return {};
    // The cast matters where char is signed: without it, bytes above 0x7F would be negative and
    // would be refused together with the control characters.
    for (char c : location)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
    auto const origin = url_address(from);
    if (!origin || origin->is_loopback() || origin->is_unspecified()) return {};
    std::string target;
    // Tested before the single slash, which would match this form too. Here the location brings
    // its own host and only the scheme is taken over.
    if (location.compare(0, 2, "//") == 0) {
        target = split_url(from).scheme + ":" + location;
    } else if (location[0] == '/') {
        auto const parts = split_url(from);
        // split_url has removed the brackets, so a colon in the host means IPv6. Without new
        // brackets the colons of the address would be read as a port separator.
        bool const v6 = parts.host.find(':') != std::string::npos;
        target = parts.scheme + "://" + (v6 ? "[" + parts.host + "]" : parts.host) +
                 (parts.port.empty() ? "" : ":" + parts.port) + location;
    } else {
        // A relative location such as "a/b" lands here as well; it has no "://", so split_url
        // throws and the result is empty.
        target = location;
    }
    url_parts parts;
    try {
        parts = split_url(target);
    } catch (std::logic_error const&) {
        return {};
    }
    // The length is tested first: at most five digits reach std::stoul, so it cannot overflow. 0
    // and values such as 70000 are refused.
    if (!parts.port.empty() &&
        (parts.port.size() > 5 || std::stoul(parts.port) == 0 || std::stoul(parts.port) > 65535))
        return {};
    // Compares addresses, so scheme and port may change on the way. A host name gives none, which
    // differs from the origin that is known to be set.
    if (url_address(target) != origin) return {};
    return target;
}

// Makes a URL from a description absolute; an empty result means that it cannot be done. The base
// is the service's own URLBase, then url_base, then the directory of the description itself.
std::string resolve(std::string const& text, json::object const& service, std::string const& url_base,
                    std::string const& location) {
    if (text.size() > 3 && text.compare(0, 4, "http") == 0) return text;
    auto const& own = service["URLBase"];
    std::string base;
    if (own.is_type<json::string>())
        base = std::string(own.get<json::string>().begin(), own.get<json::string>().end());
    if (base.empty()) base = url_base;
    // The cut keeps the last slash: a location ending in "/d/desc.xml" gives a base ending in
    // "/d/".
    if (base.empty()) {
        auto const slash = location.rfind('/');
        base = slash == std::string::npos ? location : location.substr(0, slash + 1);
    }
    if (text.empty() || base.empty()) return {};
    // When both sides bring a slash, one is dropped: "x/" and "/ctl" give "x/ctl".
    if (base.back() == '/' && text.front() == '/') return base + text.substr(1);
    return base + text;
}

namespace {

void XMLCALL raw_start(void* user, XML_Char const*, XML_Char const**);
void XMLCALL raw_text(void* user, XML_Char const* s, int len);
void XMLCALL raw_end(void* user, XML_Char const* name);

// Lives on the stack of parse, which is enough because expat calls the handlers only from within
// XML_Parse. The handlers need the parser in order to stop it.
struct parse_state {
    description_tree* tree;
    XML_Parser parser;
    std::size_t depth = 0;
};

void XMLCALL raw_start(void* user, XML_Char const*, XML_Char const**) {
    auto* st = static_cast<parse_state*>(user);
    // A document nested too deeply is stopped for good, not suspended. XML_Parse then returns an
    // error and parse reports malformed.
    if (++st->depth > max_xml_depth) {
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    st->tree->stack.emplace_back();
}

// Expat may deliver one run of text in several calls, so the pieces are appended until the element
// ends.
void XMLCALL raw_text(void* user, XML_Char const* s, int len) {
    static_cast<parse_state*>(user)->tree->text.append(s, static_cast<std::size_t>(len));
}

// Closes the element on top of the stack. One without children becomes a string in its parent, one
// with children an object. Inner elements end first, so on_element sees a service before the list
// around it.
void XMLCALL raw_end(void* user, XML_Char const* raw_name) {
    auto* st = static_cast<parse_state*>(user);
    --st->depth;
    auto& t = *st->tree;
    // After a stop expat may still report the end of an empty element, for which nothing was
    // pushed.
    if (t.stack.empty()) return;
    std::string const name(raw_name);
    // Each child leaves an entry in its parent, even an empty string, so an empty object here
    // means an element without children.
    if (t.stack.back().empty()) {
        std::string const leaf = trimmed(t.text);
        if (t.on_leaf) t.on_leaf(name, leaf);
        t.stack.pop_back();
        if (!t.stack.empty()) t.stack.back()[name] = leaf;
    } else {
        json::object element = std::move(t.stack.back());
        t.stack.pop_back();
        if (t.stack.empty()) {
            t.root = element;
        } else {
            auto& slot = t.stack.back()[name];
            // Repeated names grow into an array: of three "service" elements the first is stored
            // as an object, the second turns the slot into an array of two, the third is appended.
            if (slot.is_null())
                slot = element;
            else if (slot.is_type<json::array>()) {
                json::array a = slot.get<json::array>();
                a.push_back(element);
                slot = a;
            } else
                slot = json::array{slot, element};
        }
        if (t.on_element) t.on_element(name, element);
    }
    // Cleared after containers too, so that the white space between tags does not pile up; what
    // precedes a leaf is trimmed off there.
    t.text.clear();
}

} // namespace

// Takes the whole body in one call, and the handlers have finished when it returns, so they may
// capture the caller's locals by reference. Elements closed before an error have already been
// reported, and the callers use them even when the outcome is malformed. Stack and text are not
// reset here: use a new tree for each document.
parse_outcome description_tree::parse(std::string const& body) {
    // Frees the parser on each way out of the function.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        &XML_ParserFree);
    if (!parser) {
        APPLOG(applog::log_level::error) << "upnp: cannot allocate memory for xml parser";
        return parse_outcome::no_parser;
    }
    parse_state st{this, parser.get()};
    XML_SetUserData(parser.get(), &st);
    XML_SetElementHandler(parser.get(), &raw_start, &raw_end);
    XML_SetCharacterDataHandler(parser.get(), &raw_text);
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) {
        log_parse_error(parser.get());
        return parse_outcome::malformed;
    }
    return parse_outcome::complete;
}

} // namespace upnp

// ----- SOAP replies ----------------------------------------------------------------------------------

namespace {

struct call_parse_state {
    upnp_internal::call_handler* handler;
    XML_Parser parser;
    std::size_t depth = 0;
};

// Only the depth is tracked here, as the result of a call is kept flat. Text collected before a
// stop stays in the result.
void XMLCALL call_start(void* user, XML_Char const*, XML_Char const**) {
    auto* st = static_cast<call_parse_state*>(user);
    if (++st->depth > upnp::max_xml_depth) XML_StopParser(st->parser, XML_FALSE);
}
void XMLCALL call_text(void* user, XML_Char const* s, int len) {
    static_cast<call_parse_state*>(user)->handler->text.append(s, static_cast<std::size_t>(len));
}
void XMLCALL call_end(void* user, XML_Char const* name) {
    auto* st = static_cast<call_parse_state*>(user);
    --st->depth;
    st->handler->xml_end(name);
}

} // namespace

upnp_internal::call_handler::call_handler(std::string a, continuation cb)
    : action(std::move(a)), callback(std::move(cb)) {}

// Stores text under the element's name without regard to nesting, prefix included; a later element
// of the same name wins. White space between tags counts as text, so a wrapper element can appear
// in the result with an empty string.
void upnp_internal::call_handler::xml_end(std::string const& name) {
    if (text.empty()) return;
    std::string t = text;
    boost::algorithm::trim(t);
    result[name] = t;
    text.clear();
}

// Runs the callback once, if there is one. An empty object means failure and anything else
// success, a rule the handlers of the service rely on. Result and text accumulate in the object,
// so each call needs a handler of its own.
void upnp_internal::call_handler::operator()(upnp_http_reply const& reply) {
    if (reply.status != 200) {
        APPLOG(applog::log_level::warning) << "upnp call failed " << reply.status << " " << reply.reason;
        APPLOG(applog::log_level::info) << reply.body;
        if (callback) callback(json::object());
        return;
    }
    APPLOG(applog::log_level::debug) << reply.body;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        &XML_ParserFree);
    if (!parser) {
        APPLOG(applog::log_level::error) << "upnp: cannot allocate memory for xml parser";
        if (callback) callback(json::object());
        return;
    }
    call_parse_state st{this, parser.get()};
    XML_SetUserData(parser.get(), &st);
    XML_SetElementHandler(parser.get(), &call_start, &call_end);
    XML_SetCharacterDataHandler(parser.get(), &call_text);
    if (XML_Parse(parser.get(), reply.body.data(), static_cast<int>(reply.body.size()), XML_TRUE) !=
        XML_STATUS_OK)
        log_parse_error(parser.get());
    // Freed now so that the parser is not held while the callback runs.
    parser.reset();
    APPLOG(applog::log_level::debug) << action << " reply: " << json::indent("  ") << json::value(result);
    // A successful reply may carry no text at all. The null entry under the action's name keeps it
    // apart from the empty object that means failure.
    if (result.empty()) result[action] = json::value();
    if (callback) callback(json::object(result));
}

} // namespace comm
