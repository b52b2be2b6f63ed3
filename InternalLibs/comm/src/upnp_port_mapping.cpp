// The UPnP service object: SSDP search, the router's descriptions, the external address, and the port
// mappings with their verification clock.

#include "upnp_internal.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/print.hpp"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include <ostream>
#include <utility>

namespace comm {

using udp = boost::asio::ip::udp;

namespace {

// A datagram is received in one piece; what does not fit in the buffer is not delivered by a later
// receive.
constexpr std::size_t mapping_receive_buffer_size = 2048;
// Connecting a UDP socket sends nothing; it only makes the system choose the local address that faces
// the router.
constexpr unsigned short address_probe_port = 6666;

// One instance for the process, with the mutex guarding both fields. The service is null until the
// first create and again after stop_instance; the options are those the next service will start
// with.
struct holder_state {
    holder_state() { options.http = make_http_client_exchange(); }
    std::mutex mutex;
    boost::shared_ptr<upnp_internal> service;
    upnp_internal::options options;
};
// A function static is built on first use, and the language makes that first use work from several
// threads.
holder_state& holder() {
    static holder_state h;
    return h;
}

// Wraps a value so that it can be logged with indentation inside one stream expression.
struct indented {
    json::value v;
};
std::ostream& operator<<(std::ostream& os, indented const& i) {
    return os << json::indent("  ") << i.v;
}

// A missing field and one of another type both give an empty string, so callers need a single
// empty() test.
std::string string_of(json::value const& v) {
    if (!v.is_type<json::string>()) return {};
    auto const& s = v.get<json::string>();
    return std::string(s.begin(), s.end());
}

// These three fields identify a mapping at the router. They serve for DeletePortMapping and also
// for the query in verify_mapping.
json::object removal_arguments(std::uint16_t port) {
    json::object args;
    args["NewRemoteHost"] = "";
    args["NewExternalPort"] = port;
    args["NewProtocol"] = "TCP";
    return args;
}

// Removal has no state to update, so failure is only logged.
void remove_handler(json::object const& result) {
    if (result.empty()) APPLOG(applog::log_level::warning) << "upnp: delete mapping failed";
}

// DeletePortMapping. Waits for the reply (up to 3 seconds) unless `wait` is false: a thread of the HTTP
// exchange or of the UPNP pool must not wait, as it may be the one that has to deliver the reply.
void remove_mapping(upnp_http_exchange* http, std::string const& control_url, std::string const& service_type,
                    json::object const& args, bool wait) {
    APPLOG(applog::log_level::info) << "upnp: remove mapping start";
    // Without an exchange the lower path is taken even when waiting is not allowed: soap_call_sync
    // then uses a default reply and does not wait.
    if (!wait && http) {
        upnp_internal::call_handler h("DeletePortMapping", &remove_handler);
        // The handler is captured by value because this function returns before the reply arrives.
        // The lambda is mutable since handling a reply changes the handler.
        http->request(upnp::soap_request(control_url, service_type, "DeletePortMapping", args),
                      [h](upnp_http_reply const& reply) mutable {
                          h(reply);
                          APPLOG(applog::log_level::info) << "upnp: remove mapping done";
                      });
        return;
    }
    upnp_internal::soap_call_sync(http, &remove_handler, control_url, service_type, "DeletePortMapping", args,
                                  upnp::removal_wait_seconds);
    APPLOG(applog::log_level::info) << "upnp: remove mapping done";
}

} // namespace

// ----- handlers --------------------------------------------------------------------------------------

struct upnp_internal::msearch_handler {
    // A strong reference, unlike in the handlers below: the pending receive keeps the service
    // alive until stop cancels it.
    boost::shared_ptr<upnp_internal> self;
    // Asio copies the handler, and the copies must share one buffer and one endpoint, which have
    // to exist until the receive completes.
    boost::shared_ptr<std::string> buffer;
    boost::shared_ptr<udp::endpoint> sender;

    void operator()(boost::system::error_code const& ec, std::size_t size) const {
        // stop has cancelled the receive. Returning without starting another lets this reference
        // to the service go.
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            APPLOG(applog::log_level::warning) << "upnp receive: " << ec.message();
            return;
        }
        if (size > upnp::max_reply_size) {
            APPLOG(applog::log_level::info) << "upnp: ignore packet of size " << size << " bytes from "
                                            << sender->address().to_string() << ':' << sender->port();
            self->start_receive();
            return;
        }
        // The buffer has its full length whatever arrived, so only the received bytes are taken.
        std::string const text = buffer->substr(0, size);
        APPLOG(applog::log_level::debug) << "upnp: received packet of size " << size << " bytes";
        json::object const headers = upnp::parse_reply(text);
        APPLOG(applog::log_level::info) << "upnp M-SEARCH reply: " << indented{headers};
        std::string const location = string_of(headers["LOCATION"]);
        // The next receive has its own buffer and endpoint, so it can start before this reply is
        // followed up, and sender below still names the machine that sent this one.
        self->start_receive();
        self->query_device(location, sender->address());
    }
};

struct upnp_internal::device_handler {
    // Weak, so that a pending HTTP request does not keep the service alive; a reply that comes
    // after its end is dropped.
    boost::weak_ptr<upnp_internal> service;
    std::string location;
    void operator()(upnp_http_reply const& reply) const {
        if (reply.status != 200) {
            APPLOG(applog::log_level::warning) << "upnp query failed " << reply.status << " " << reply.reason;
            return;
        }
        auto s = service.lock();
        if (!s) {
            APPLOG(applog::log_level::debug) << "upnp_internal: object gone";
            return;
        }
        s->handle_device(location, reply);
    }
};

struct upnp_internal::service_handler {
    boost::weak_ptr<upnp_internal> service;
    // Carried unchanged from step to step, because it is the key under which
    // handle_external_address finds the device record again.
    std::string location;
    std::string service_type;
    std::string scpd_url;
    std::string control_url;
    void operator()(upnp_http_reply const& reply) const {
        if (reply.status != 200) {
            APPLOG(applog::log_level::warning) << "upnp query failed " << reply.status << " " << reply.reason;
            return;
        }
        auto s = service.lock();
        if (!s) {
            APPLOG(applog::log_level::debug) << "upnp_internal: object gone";
            return;
        }
        s->handle_service(location, service_type, control_url, reply);
    }
};

struct upnp_internal::ip_handler {
    boost::weak_ptr<upnp_internal> service;
    std::string location;
    std::string service_type;
    std::string control_url;
    void operator()(json::object const& result) const {
        // A failed call arrives as an empty object, so this one test covers both the failure and a
        // reply without the field.
        std::string const text = string_of(result["NewExternalIPAddress"]);
        if (text.empty()) {
            APPLOG(applog::log_level::warning)
                << "upnp: no NewExternalIPAddress in reply to GetExternalIPAddress";
            return;
        }
        boost::system::error_code ec;
        // The text comes from the router, so the form that reports an error is used instead of the
        // one that throws.
        auto const address = boost::asio::ip::make_address(text, ec);
        if (ec) {
            APPLOG(applog::log_level::error) << "upnp address error: " << ec.category().name() << ':'
                                             << ec.value() << " from string '" << text << "'";
            return;
        }
        auto s = service.lock();
        if (!s) {
            APPLOG(applog::log_level::debug) << "upnp_internal: object gone";
            return;
        }
        s->handle_external_address(location, service_type, control_url, address);
    }
};

struct upnp_internal::mapping_handler {
    // The mapping is held strongly until the reply is in. If its user lets go of it meanwhile,
    // mapping_added still records the port first, and the deleter that runs afterwards knows that
    // there is something to remove.
    boost::weak_ptr<upnp_internal> service;
    boost::shared_ptr<upnp_port_mapping> mapping;
    std::uint32_t port;
    void operator()(json::object const& result) const {
        auto s = service.lock();
        if (!s) {
            APPLOG(applog::log_level::debug) << "upnp_internal: object gone";
            return;
        }
        // The external port stays 0, so handle_external_address may try this mapping again.
        if (result.empty()) {
            APPLOG(applog::log_level::warning) << "upnp: mapping failed";
            return;
        }
        s->mapping_added(mapping, port);
    }
};

struct upnp_internal::verify_handler {
    boost::weak_ptr<upnp_internal> service;
    boost::shared_ptr<upnp_port_mapping> mapping;
    void operator()(json::object const& result) const {
        // Every failure counts as a lost mapping, whether the router denied the entry or did not
        // answer. The call needs no service object, so the port is cleared even when the service
        // is gone.
        if (result.empty()) {
            APPLOG(applog::log_level::warning) << "upnp: verify mapping failed";
            mapping_dropped(mapping);
            return;
        }
        if (auto s = service.lock()) s->mapping_valid(mapping);
    }
};

struct upnp_internal::timer_handler {
    boost::weak_ptr<upnp_internal> service;
    void operator()(boost::system::error_code const& ec) const {
        auto s = service.lock();
        if (!s) {
            APPLOG(applog::log_level::debug) << "upnp timer: object gone";
            return;
        }
        // A cancelled timer arrives here, and returning without arming it again ends the clock.
        if (ec) {
            APPLOG(applog::log_level::info) << "upnp timer: " << ec.category().name() << ':' << ec.value();
            return;
        }
        // The timer is armed after the tick, so a period begins when the work of the previous tick
        // is done and ticks do not overlap.
        s->timer_tick();
        s->arm_timer();
    }
};

// ----- the service object ----------------------------------------------------------------------------

upnp_internal::upnp_internal(options opts)
    : options_(std::move(opts)), pool_("UPNP"), io_service_(pool_.get_io_service()),
      socket_(*io_service_, udp::endpoint(udp::v4(), 0)), timer_(*io_service_) {
    // Sending to the broadcast address is refused without this option. Searches leave from this
    // socket on a port chosen by the system, and the replies come back to that same port.
    socket_.set_option(boost::asio::socket_base::broadcast(true));
}

upnp_internal::~upnp_internal() {
    APPLOG(applog::log_level::trace) << "upnp_internal: destructor";
}

// cleanup_mapping asks this before it waits for a reply.
bool upnp_internal::on_upnp_thread() const {
    return io_service_->get_executor().running_in_this_thread();
}

// Separate from the constructor because the handlers take shared_from_this and weak_from_this,
// which work only once a shared_ptr owns the object.
void upnp_internal::start() {
    start_receive();
    arm_timer();
}

// stop sets stopped_ and cancels under the same mutex, so no timer can be armed after the cancel.
void upnp_internal::arm_timer() {
    std::lock_guard<std::mutex> g(io_mutex_);
    if (stopped_) return;
    timer_.expires_after(options_.verification_period);
    timer_.async_wait(timer_handler{weak_from_this()});
}

// Sends the searches and returns; answers come through msearch_handler. A send that fails throws,
// as no error code is passed to send_to.
void upnp_internal::send_msearch() {
    udp::endpoint const to(boost::asio::ip::address_v4::broadcast(), upnp::ssdp_port);
    for (char const* target : upnp::search_targets) {
        std::string const text = upnp::msearch_text(target);
        APPLOG(applog::log_level::info) << "upnp M-SEARCH: " << target;
        // Taken anew for each datagram, so that stop can step in between two of them.
        std::lock_guard<std::mutex> g(io_mutex_);
        if (stopped_) return;
        socket_.send_to(boost::asio::buffer(text), to);
    }
}

void upnp_internal::start_receive() {
    // Built before the lock is taken. The buffer and endpoint are on the heap, so the references
    // passed below hold for the copy of the handler that asio keeps.
    msearch_handler h{shared_from_this(), boost::make_shared<std::string>(mapping_receive_buffer_size, '\0'),
                      boost::make_shared<udp::endpoint>()};
    std::lock_guard<std::mutex> g(io_mutex_);
    if (stopped_) return;
    socket_.async_receive_from(boost::asio::buffer(h.buffer->data(), h.buffer->size()), *h.sender, h);
}

void upnp_internal::http_request(upnp_http_request const& req, upnp_http_exchange::callback cb) {
    if (!options_.http) {
        APPLOG(applog::log_level::error) << "upnp: no HTTP client";
        // The callback is posted, not called here: verify_mapping gets here with the mapping's
        // mutex held, and mapping_dropped would lock that mutex a second time on the same thread.
        pool_.post([cb] { cb(upnp_http_reply()); });
        return;
    }
    options_.http->request(req, std::move(cb));
}

void upnp_internal::query_device(std::string const& location, boost::asio::ip::address const& sender) {
    if (location.empty()) return;
    // Search replies are not authenticated: a location is followed only to the machine that answered,
    // never to this machine itself.
    auto const host = upnp::url_address(location);
    if (!host || *host != sender || sender.is_loopback() || sender.is_unspecified()) {
        APPLOG(applog::log_level::warning)
            << "upnp: ignoring location " << location << " from " << sender.to_string();
        return;
    }
    upnp_http_request req;
    req.url = location;
    {
        lock l(mutex_);
        // The shared tables are reached by handing over the held lock, which ties each access to
        // mutex_.
        auto& devices = devices_(l);
        // The limit stops new locations only; one already in the table still finds its record.
        if (!devices.count(location) && devices.size() >= upnp::max_devices) {
            APPLOG(applog::log_level::warning) << "upnp: too many devices, ignoring " << location;
            return;
        }
        auto& record = devices[location];
        // A device may answer several of the searches. Test and mark happen under one lock, so its
        // description is requested once however many replies arrive together.
        if (record.queried) return;
        record.queried = true;
    }
    APPLOG(applog::log_level::info) << "upnp: query device " << location;
    http_request(req, device_handler{weak_from_this(), location});
}

// Collects the services of the description, picks one by the order of service_list and passes it
// on to query_service. After a malformed document it goes on with the services read before the
// error.
void upnp_internal::handle_device(std::string const& location, upnp_http_reply const& reply) {
    std::string url_base;
    std::map<std::string, json::object> services;
    upnp::description_tree tree;
    tree.on_leaf = [&](std::string const& name, std::string const& text) {
        if (name == "URLBase") url_base = text;
    };
    // Called for elements with children at any depth, so services of nested devices are found too.
    // The table is keyed by type: a later service replaces an earlier one of the same type.
    tree.on_element = [&](std::string const& name, json::object const& element) {
        if (name != "service") return;
        std::string const type = string_of(element["serviceType"]);
        if (type.empty()) return;
        json::object o = element;
        // Holds the base seen so far. If URLBase comes after the services, resolve gets it through
        // its url_base argument instead.
        if (!url_base.empty()) o["URLBase"] = url_base;
        services[type] = o;
    };
    switch (tree.parse(reply.body)) {
    case upnp::parse_outcome::no_parser:
        return;
    case upnp::parse_outcome::malformed:
        APPLOG(applog::log_level::info) << reply.body;
        break;
    case upnp::parse_outcome::complete:
        break;
    }
    for (auto const& [type, o] : services)
        APPLOG(applog::log_level::debug) << type << ": " << indented{o};

    auto const device_host = upnp::url_address(location);
    // A type with a URL that does not resolve gives way to the next one, whereas a URL on another
    // host ends the whole search.
    for (char const* type : upnp::service_list) {
        auto it = services.find(type);
        if (it == services.end()) continue;
        auto const& s = it->second;
        std::string const scpd = upnp::resolve(string_of(s["SCPDURL"]), s, url_base, location);
        if (scpd.empty()) continue;
        std::string const control = upnp::resolve(string_of(s["controlURL"]), s, url_base, location);
        if (control.empty()) continue;
        // The description is as unauthenticated as the search reply: its URLs must stay on the device.
        if (upnp::url_address(scpd) != device_host || upnp::url_address(control) != device_host) {
            APPLOG(applog::log_level::warning) << "upnp: ignoring service URLs on another host than "
                                               << location << ": " << scpd << ", " << control;
            return;
        }
        // The strong reference keeps the service alive until the posted step has run on the pool.
        auto self = shared_from_this();
        std::string const service_type = type;
        pool_.post([self, location, service_type, scpd, control] {
            self->query_service(location, service_type, scpd, control);
        });
        return;
    }
    APPLOG(applog::log_level::warning) << "upnp: no suitable service found";
    APPLOG(applog::log_level::info) << "upnp device data: " << indented{tree.root};
    for (auto const& [type, o] : services)
        APPLOG(applog::log_level::info) << type << ": " << indented{o};
}

void upnp_internal::query_service(std::string const& location, std::string const& service_type,
                                  std::string const& scpd_url, std::string const& control_url) {
    APPLOG(applog::log_level::info) << "upnp: query service " << service_type << " at " << scpd_url;
    upnp_http_request req;
    req.url = scpd_url;
    // Called only for its check: it throws before anything is sent if the URL does not split.
    upnp::split_url(scpd_url);
    http_request(req, service_handler{weak_from_this(), location, service_type, scpd_url, control_url});
}

// Accepts the service when its description lists both actions needed to set up a mapping. Actions
// read before a parse error count as well.
void upnp_internal::handle_service(std::string const& location, std::string const& service_type,
                                   std::string const& control_url, upnp_http_reply const& reply) {
    std::map<std::string, json::object> actions;
    upnp::description_tree tree;
    tree.on_element = [&](std::string const& name, json::object const& element) {
        if (name != "action") return;
        // Argument names sit in objects of their own further down, so this is the name of the
        // action itself.
        std::string const action = string_of(element["name"]);
        if (!action.empty()) actions[action] = element;
    };
    if (tree.parse(reply.body) == upnp::parse_outcome::no_parser) return;
    for (auto const& [name, o] : actions)
        APPLOG(applog::log_level::debug) << name << ": " << indented{o};
    if (actions.count("GetExternalIPAddress") && actions.count("AddPortMapping")) {
        auto self = shared_from_this();
        pool_.post([self, location, service_type, control_url] {
            self->query_external_address(location, service_type, control_url);
        });
        return;
    }
    APPLOG(applog::log_level::warning) << "upnp: invalid service";
}

void upnp_internal::query_external_address(std::string const& location, std::string const& service_type,
                                           std::string const& control_url) {
    APPLOG(applog::log_level::info) << "upnp: query external address for router at " << location;
    soap_call(ip_handler{weak_from_this(), location, service_type, control_url}, control_url, service_type,
              "GetExternalIPAddress", json::object());
}

// From here on the router is usable: its control data are stored, and the mappings that were
// waiting for this external address are requested.
void upnp_internal::handle_external_address(std::string const& location, std::string const& service_type,
                                            std::string const& control_url,
                                            boost::asio::ip::address const& address) {
    lock l(mutex_);
    auto& devices = devices_(l);
    auto it = devices.find(location);
    if (it == devices.end()) {
        APPLOG(applog::log_level::error) << "upnp: device not found";
        return;
    }
    APPLOG(applog::log_level::info) << "upnp: router at " << location << " has external address "
                                    << address.to_string();
    it->second.service_type = service_type;
    it->second.control_url = control_url;
    // The entry points into the device record, so a record must stay in place for as long as a
    // router entry refers to it.
    routers_(l).emplace(address, &it->second);
    auto& mappings = mappings_(l);
    for (auto m = mappings.begin(); m != mappings.end();) {
        auto mapping = m->lock();
        if (!mapping) {
            // The list holds weak references, and those whose mapping is gone are removed in
            // passing.
            m = mappings.erase(m);
            continue;
        }
        // Port 0 means not mapped yet or dropped, so mappings in force are not requested again.
        // add_mapping locks the mapping's mutex while mutex_ is held, which fixes the lock order:
        // mutex_ first, then the mapping.
        if (mapping->external_address() == address && mapping->get_external_port() == 0)
            add_mapping(mapping, service_type, control_url);
        ++m;
    }
}

// Returns copies of the strings, so the result stays usable after the lock is released.
boost::optional<std::pair<std::string, std::string>>
upnp_internal::router_for(boost::asio::ip::address const& a) {
    lock l(mutex_);
    auto const& routers = routers_(l);
    auto it = routers.find(a);
    if (it == routers.end()) return boost::none;
    return std::make_pair(it->second->service_type, it->second->control_url);
}

// ----- mappings --------------------------------------------------------------------------------------

void upnp_internal::register_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping) {
    // Copied out of the lock, so that the network work below runs without mutex_.
    boost::optional<std::pair<std::string, std::string>> router;
    {
        lock l(mutex_);
        // Added to the list under the same lock as the lookup. A router that becomes known just
        // afterwards finds the mapping there, so it cannot fall between the two.
        mappings_(l).push_back(mapping);
        auto const& routers = routers_(l);
        auto it = routers.find(mapping->external_address());
        if (it != routers.end())
            router.emplace(it->second->service_type, it->second->control_url);
        else
            APPLOG(applog::log_level::info)
                << "upnp: router for external ip " << mapping->external_address().to_string()
                << " not yet available";
    }
    if (router)
        add_mapping(mapping, router->first, router->second);
    else
        send_msearch();
}

// Finds the address of this machine that the router can reach, for use as NewInternalClient. The
// host must be a literal address, since make_address throws for a name; handle_device has compared
// it with the device's address before.
boost::asio::ip::address upnp_internal::engine_address(std::string const& control_url) {
    auto const router = boost::asio::ip::make_address(upnp::split_url(control_url).host);
    APPLOG(applog::log_level::info) << "upnp router address: " << router.to_string();
    udp::socket s(*io_service_, udp::endpoint(udp::v4(), 0));
    boost::system::error_code ec;
    s.connect(udp::endpoint(router, address_probe_port), ec);
    auto local = s.local_endpoint(ec).address();
    // If the local address cannot be read, the unspecified address is returned.
    if (ec) local = boost::asio::ip::address_v4::any();
    APPLOG(applog::log_level::info) << "upnp engine address: " << local.to_string();
    return local;
}

// Asks for an external port equal to the internal one. It returns before the reply; until
// mapping_added runs, the external port is still 0.
void upnp_internal::add_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping,
                                std::string const& service_type, std::string const& control_url) {
    auto const local = engine_address(control_url);
    std::uint16_t const port = mapping->internal_port();
    json::object args;
    args["NewRemoteHost"] = "";
    args["NewExternalPort"] = port;
    args["NewProtocol"] = "TCP";
    args["NewInternalPort"] = port;
    args["NewInternalClient"] = local.to_string();
    args["NewEnabled"] = 1;
    args["NewPortMappingDescription"] = "Vellumo";
    // In WANIPConnection:1 a lease of 0 asks for a mapping without expiry, which is why stop and
    // the deleter remove it explicitly.
    args["NewLeaseDuration"] = 0;
    soap_call(mapping_handler{weak_from_this(), mapping, port}, control_url, service_type, "AddPortMapping",
              args);
    // The data needed for removal live in the deleter, which all copies of the shared_ptr have in
    // common. create installs it empty and it is filled in here; a mapping made with another
    // deleter would fail the assertion.
    auto* c = boost::get_deleter<cleanup_mapping>(mapping);
    APPLOG_ASSERT(c);
    std::lock_guard<std::mutex> g(mapping->mutex_);
    c->control_url = control_url;
    c->service_type = service_type;
    c->removal_arguments = removal_arguments(port);
    c->service = weak_from_this();
    // The deleter holds the exchange itself, so a mapping that outlives the service can still be
    // removed.
    c->http = options_.http;
}

void upnp_internal::mapping_added(boost::shared_ptr<upnp_port_mapping> const& mapping, std::uint32_t port) {
    // Read before the mapping's mutex is taken, because tick locks mutex_. The other way round
    // would reverse the order used by timer_tick and could deadlock.
    auto const now = tick();
    std::lock_guard<std::mutex> g(mapping->mutex_);
    mapping->external_port_ = static_cast<std::uint16_t>(port);
    mapping->last_confirmed_ = now;
    APPLOG(applog::log_level::info) << "upnp: mapping external port " << mapping->external_port_
                                    << " to internal port " << mapping->internal_port();
}

// Only renews the tick of the last confirmation, which puts off the next query by verify_mapping.
void upnp_internal::mapping_valid(boost::shared_ptr<upnp_port_mapping> const& mapping) {
    auto const now = tick();
    std::lock_guard<std::mutex> g(mapping->mutex_);
    mapping->last_confirmed_ = now;
    APPLOG(applog::log_level::info) << "upnp: mapping " << mapping->external_port_ << " -> "
                                    << mapping->internal_port() << " still valid";
}

void upnp_internal::mapping_dropped(boost::shared_ptr<upnp_port_mapping> const& mapping) {
    std::lock_guard<std::mutex> g(mapping->mutex_);
    APPLOG(applog::log_level::info) << "upnp: mapping " << mapping->external_port_ << " dropped";
    // With port 0 the mapping is no longer verified, and neither stop nor the deleter sends a
    // removal for it.
    mapping->external_port_ = 0;
}

std::uint32_t upnp_internal::tick() {
    lock l(mutex_);
    return tick_(l);
}

// The tick counts verification periods, not seconds. mutex_ is held for the whole pass, while the
// queries it starts are answered later through verify_handler.
void upnp_internal::timer_tick() {
    lock l(mutex_);
    auto const now = ++tick_(l);
    auto& mappings = mappings_(l);
    for (auto m = mappings.begin(); m != mappings.end();) {
        auto mapping = m->lock();
        if (!mapping) {
            m = mappings.erase(m);
            continue;
        }
        verify_mapping(mapping, now);
        ++m;
    }
}

void upnp_internal::verify_mapping(boost::shared_ptr<upnp_port_mapping> const& mapping, std::uint32_t now) {
    std::lock_guard<std::mutex> g(mapping->mutex_);
    if (mapping->external_port_ == 0) return;
    // Leaves a confirmed mapping alone for three ticks: confirmed at tick 5, it is skipped at 6, 7
    // and 8 and queried at 9. Without an answer it is queried again at each following tick.
    if (mapping->last_confirmed_ + 3 >= now) return;
    auto const* c = boost::get_deleter<cleanup_mapping>(mapping);
    APPLOG_ASSERT(c);
    soap_call(verify_handler{weak_from_this(), mapping}, c->control_url, c->service_type,
              "GetSpecificPortMappingEntry", c->removal_arguments);
}

// Returns once the request is handed over; the continuation runs later, on the thread that
// delivers the reply. A bad control URL throws here, before the handler exists.
void upnp_internal::soap_call(continuation cb, std::string const& control_url,
                              std::string const& service_type, std::string const& action,
                              json::object const& args) {
    auto req = upnp::soap_request(control_url, service_type, action, args);
    call_handler h(action, std::move(cb));
    http_request(req, [h](upnp_http_reply const& reply) mutable { h(reply); });
}

// Waits on the calling thread and runs the continuation there before it returns. Without an
// exchange the handler gets a default reply, so the continuation still runs.
void upnp_internal::soap_call_sync(upnp_http_exchange* http, continuation cb, std::string const& control_url,
                                   std::string const& service_type, std::string const& action,
                                   json::object const& args, unsigned wait_seconds) {
    auto req = upnp::soap_request(control_url, service_type, action, args);
    upnp_http_reply const reply = http ? http->request_sync(req, wait_seconds) : upnp_http_reply();
    call_handler h(action, std::move(cb));
    h(reply);
}

// Ends the timer and the search, removes the mappings in force and then joins the pool. It waits
// for each removal, so it does not belong on a thread of the pool or of the exchange.
void upnp_internal::stop() {
    APPLOG(applog::log_level::info) << "upnp: stop";
    pool_.release_work();
    {
        std::lock_guard<std::mutex> g(io_mutex_);
        // Flag and cancels share one lock with arm_timer and start_receive, which test the flag,
        // so neither can start new work once the cancels are done.
        stopped_ = true;
        boost::system::error_code ec;
        timer_.cancel(ec);
        socket_.cancel(ec);
    }
    std::list<boost::weak_ptr<upnp_port_mapping>> copy;
    {
        lock l(mutex_);
        // The removals below may each wait for a reply. Working on a copy leaves mutex_ free for
        // handlers that need it in the meantime.
        copy = mappings_(l);
    }
    for (auto const& weak : copy) {
        auto mapping = weak.lock();
        if (!mapping) continue;
        cleanup_mapping removal;
        bool mapped = false;
        {
            // The removal data are taken and the port cleared under the mapping's mutex, which is not held
            // across the wait: the mapping's handlers and readers go on meanwhile.
            std::lock_guard<std::mutex> g(mapping->mutex_);
            if (mapping->external_port_ != 0) {
                auto const* c = boost::get_deleter<cleanup_mapping>(mapping);
                APPLOG_ASSERT(c);
                // A copy of the deleter's data, usable after the mutex is released; it also keeps
                // the exchange alive during the removal.
                removal = *c;
                // Cleared before the removal is sent, so that the deleter finds 0 later and does
                // not send a second one.
                mapping->external_port_ = 0;
                mapped = true;
            }
        }
        if (mapped)
            remove_mapping(removal.http.get(), removal.control_url, removal.service_type,
                           removal.removal_arguments, true);
    }
    APPLOG(applog::log_level::info) << "upnp: join";
    pool_.join();
    APPLOG(applog::log_level::info) << "upnp: done";
}

// Runs when the last reference to a mapping goes, on whatever thread that happens, which may be
// the one that has just delivered a reply.
void upnp_internal::cleanup_mapping::operator()(upnp_port_mapping* mapping) const {
    // Deletes the mapping on leaving the function, even by an exception, and after the lock in the
    // inner block has been released.
    std::unique_ptr<upnp_port_mapping> owned(mapping);
    std::uint16_t port;
    {
        std::lock_guard<std::mutex> g(mapping->mutex_);
        port = mapping->external_port_;
    }
    // Port 0 covers a mapping that was never confirmed, one that was dropped and one that stop has
    // already removed.
    if (port != 0) {
        auto const s = service.lock();
        // Waiting is ruled out on a thread of the exchange or of the pool. If the service is
        // already gone, only the exchange is asked.
        bool const may_wait = !(http && http->on_exchange_thread()) && !(s && s->on_upnp_thread());
        remove_mapping(http.get(), control_url, service_type, removal_arguments, may_wait);
    }
}

// ----- the mapping -----------------------------------------------------------------------------------

upnp_port_mapping::upnp_port_mapping(boost::asio::ip::address const& external_address,
                                     std::uint16_t internal_port)
    : external_address_(external_address), internal_port_(internal_port) {}

upnp_port_mapping::~upnp_port_mapping() {
    APPLOG(applog::log_level::trace) << "upnp_port_mapping: destructor";
}

// 0 means that no mapping is in force at the moment. The value is set and cleared by reply
// handlers on other threads, hence the mutex.
std::uint16_t upnp_port_mapping::get_external_port() const {
    std::lock_guard<std::mutex> g(mutex_);
    return external_port_;
}

// Returns without waiting for the router, so the external port usually reads 0 at first and
// changes once the reply is in. The first call also creates and starts the service.
boost::shared_ptr<upnp_port_mapping>
upnp_port_mapping::create(boost::asio::ip::address const& external_address, std::uint16_t internal_port) {
    boost::shared_ptr<upnp_internal> service;
    {
        auto& h = holder();
        std::lock_guard<std::mutex> g(h.mutex);
        // Created and started under the holder's mutex, so another thread sees either no service
        // or one that is running.
        if (!h.service) {
            h.service = boost::make_shared<upnp_internal>(h.options);
            h.service->start();
        }
        service = h.service;
    }
    // The deleter is empty at this point, which does no harm while the port is 0; add_mapping
    // fills it in.
    boost::shared_ptr<upnp_port_mapping> mapping(new upnp_port_mapping(external_address, internal_port),
                                                 upnp_internal::cleanup_mapping());
    service->register_mapping(mapping);
    return mapping;
}

// Null before the first create and after stop_instance, so the caller has to test the result.
boost::shared_ptr<upnp_internal> upnp_internal::instance() {
    auto& h = holder();
    std::lock_guard<std::mutex> g(h.mutex);
    return h.service;
}

void upnp_port_mapping::stop_instance() {
    boost::shared_ptr<upnp_internal> service;
    {
        auto& h = holder();
        std::lock_guard<std::mutex> g(h.mutex);
        // Taken out under the mutex but stopped outside it, because stop waits for replies. A
        // create that runs meanwhile starts a new service, and a second stop_instance finds
        // nothing to do.
        service.swap(h.service);
    }
    if (service) service->stop();
}

// Changes only what the next service will start with; a running one keeps the copy of the options
// it was built from. A null exchange is accepted: http_request then logs an error and answers with
// a default reply.
void upnp_port_mapping::configure(std::shared_ptr<upnp_http_exchange> http,
                                  std::chrono::milliseconds verification_period) {
    auto& h = holder();
    std::lock_guard<std::mutex> g(h.mutex);
    h.options.http = std::move(http);
    h.options.verification_period = verification_period;
}

} // namespace comm
