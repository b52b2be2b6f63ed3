#pragma once
// The process-wide UPnP service object behind comm::upnp_port_mapping: SSDP search, the router's device
// and service descriptions, the SOAP calls and the mapping states. Used inside comm and by its tests.

#include "comm/service_pool.hpp"
#include "comm/upnp_http_exchange.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "stdext/mutex.hpp"
#include "json/value.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace comm {

namespace upnp {

// The SSDP search targets, in the order of each burst.
extern std::array<char const*, 6> const search_targets;
// The accepted WAN services, in order of preference.
extern std::array<char const*, 2> const service_list;

inline constexpr unsigned short ssdp_port = 1900;
// Datagrams above this size are not read as search replies.
inline constexpr std::size_t max_reply_size = 1536;
// Locations remembered at most; later new ones are ignored. A home network has one or two routers.
inline constexpr std::size_t max_devices = 32;
// Nesting of a description or SOAP reply deeper than this is refused as malformed.
inline constexpr std::size_t max_xml_depth = 32;
// The wait for a removal's reply.
inline constexpr unsigned removal_wait_seconds = 3;

// One M-SEARCH datagram.
std::string msearch_text(std::string const& target);

// The header fields of a search reply: names upper-cased, names and values trimmed, later lines win.
json::object parse_reply(std::string const& text);

// The SOAP request body of an action.
std::string soap_envelope(std::string const& service_type, std::string const& action,
                          json::object const& args);
upnp_http_request soap_request(std::string const& control_url, std::string const& service_type,
                               std::string const& action, json::object const& args);

// An http or https URL (scheme in any case) split up; anything else throws std::logic_error.
struct url_parts {
    std::string scheme; // lower case
    std::string host;   // without the brackets of an IPv6 literal
    std::string port;   // empty when absent
    std::string target; // "/" when absent
};
url_parts split_url(std::string const& url);
// The URL's host as an IP address; none for a name or a URL that does not split.
boost::optional<boost::asio::ip::address> url_address(std::string const& url);

// The URL a router's redirect from `from` to `location` leads to, or empty when it is refused. A router is
// as unauthenticated as its search reply: a redirect stays on the address that `from` names (never a
// loopback or unspecified one), at a port within 1 to 65535, so that it reaches no host that the checks of
// the search reply and the description would refuse. `location` is an http or https URL, or a path (or
// a network-path reference) resolved against `from`.
std::string redirect_target(std::string const& from, std::string const& location);

// A URL field of a service description made absolute: `service` holds the service's own "URLBase" when
// the device description gave one; `url_base` is the description's URLBase; `location` the description's
// own URL. Empty when nothing fits.
std::string resolve(std::string const& text, json::object const& service, std::string const& url_base,
                    std::string const& location);

// Reads a description into a tree of json objects (leaf elements as trimmed strings, repeated elements
// as arrays) and reports every leaf and every completed element with children. A parse error or a
// parser failure is logged; what was read until then stays.
enum class parse_outcome { complete, malformed, no_parser };
struct description_tree {
    json::object root;
    std::vector<json::object> stack;
    std::string text;
    std::function<void(std::string const& name, std::string const& text)> on_leaf;
    std::function<void(std::string const& name, json::object const& element)> on_element;
    parse_outcome parse(std::string const& body);
};

} // namespace upnp

class upnp_internal : public boost::enable_shared_from_this<upnp_internal> {
  public:
    struct options {
        std::shared_ptr<upnp_http_exchange> http;
        std::chrono::milliseconds verification_period = std::chrono::seconds(60);
    };

    struct device_record {
        std::string service_type;
        std::string control_url;
        bool queried = false;
    };

    using continuation = std::function<void(json::object const&)>;

    // The reply of one SOAP call turned into a flat object: each leaf element with text becomes a key.
    struct call_handler {
        call_handler(std::string action, continuation cb);
        void operator()(upnp_http_reply const& reply);
        void xml_end(std::string const& name);

        std::string action;
        continuation callback;
        json::object result;
        std::string text;
    };

    // The deleter of every mapping: what the last AddPortMapping named, to check and remove it by.
    struct cleanup_mapping {
        std::string control_url;
        std::string service_type;
        json::object removal_arguments;
        boost::weak_ptr<upnp_internal> service;
        std::shared_ptr<upnp_http_exchange> http;
        void operator()(upnp_port_mapping* mapping) const;
    };

    explicit upnp_internal(options opts);
    ~upnp_internal();
    upnp_internal(upnp_internal const&) = delete;
    upnp_internal& operator=(upnp_internal const&) = delete;

    // The receive loop and the verification clock.
    void start();
    // The six M-SEARCH datagrams, on the calling thread; a send error throws.
    void send_msearch();
    void start_receive();
    // Follows a search reply's location once, when it names the address the reply came from.
    void query_device(std::string const& location, boost::asio::ip::address const& sender);
    void query_service(std::string const& location, std::string const& service_type,
                       std::string const& scpd_url, std::string const& control_url);
    void query_external_address(std::string const& location, std::string const& service_type,
                                std::string const& control_url);

    void register_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping);
    void add_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping, std::string const& service_type,
                     std::string const& control_url);
    boost::asio::ip::address engine_address(std::string const& control_url);

    // One step of the verification clock (what the timer runs).
    void timer_tick();
    std::uint32_t tick();

    void stop();

    void soap_call(continuation cb, std::string const& control_url, std::string const& service_type,
                   std::string const& action, json::object const& args);
    static void soap_call_sync(upnp_http_exchange* http, continuation cb, std::string const& control_url,
                               std::string const& service_type, std::string const& action,
                               json::object const& args, unsigned wait_seconds);

    // The router registered for an external address: its service type and control URL.
    boost::optional<std::pair<std::string, std::string>> router_for(boost::asio::ip::address const& a);

    service_pool const& pool() const { return pool_; }
    // The process-wide service object, or null (for tests that feed it search replies directly).
    static boost::shared_ptr<upnp_internal> instance();
    bool on_upnp_thread() const;

  private:
    struct msearch_handler;
    struct device_handler;
    struct service_handler;
    struct ip_handler;
    struct mapping_handler;
    struct verify_handler;
    struct timer_handler;
    struct tag;
    using lock = boostx::mutex<tag>::scoped_lock;

    void arm_timer();
    void handle_device(std::string const& location, upnp_http_reply const& reply);
    void handle_service(std::string const& location, std::string const& service_type,
                        std::string const& control_url, upnp_http_reply const& reply);
    void handle_external_address(std::string const& location, std::string const& service_type,
                                 std::string const& control_url, boost::asio::ip::address const& address);
    void verify_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping, std::uint32_t tick);
    void mapping_added(boost::shared_ptr<upnp_port_mapping> const& mapping, std::uint32_t port);
    void mapping_valid(boost::shared_ptr<upnp_port_mapping> const& mapping);
    static void mapping_dropped(boost::shared_ptr<upnp_port_mapping> const& mapping);
    void http_request(upnp_http_request const& req, upnp_http_exchange::callback cb);

    options options_;
    service_pool pool_;
    boost::shared_ptr<boost::asio::io_context> io_service_;
    // The socket and the timer are used from the UPNP thread, the thread that creates a mapping and the
    // stopping thread; every call on them holds io_mutex_.
    std::mutex io_mutex_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    bool stopped_ = false; // under io_mutex_

    boostx::mutex<tag> mutex_;
    boostx::guarded<std::map<std::string, device_record>, lock> devices_;
    boostx::guarded<std::map<boost::asio::ip::address, device_record*>, lock> routers_;
    boostx::guarded<std::list<boost::weak_ptr<upnp_port_mapping>>, lock> mappings_;
    boostx::guarded<std::uint32_t, lock> tick_;
};

} // namespace comm
