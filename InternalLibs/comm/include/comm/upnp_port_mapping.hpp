#pragma once
// One request to the home router to forward a TCP port to this engine, by UPnP.
//
//     auto m = comm::upnp_port_mapping::create(public_address, tls_port);
//     ...
//     if (auto port = m->get_external_port()) offer(public_address, port);
//     m.reset();                               // removes the router's mapping
//     comm::upnp_port_mapping::stop_instance(); // at engine stop, before the HTTP client stops
//
// The mapping waits for a router whose WAN service reports `external_address` as its external address
// (found by SSDP on the local network), asks it to map the same port number on its external side, checks
// every few minutes that the mapping still exists and removes it when the last pointer goes or at stop.
// A refusal, a failed check or a lost router leaves the external port at 0 for good: an owner that wants
// another attempt creates a new mapping.
//
// What a router says is not trusted: a search reply is followed only to the address it came from, and the
// router's description may point only at that same host.

#include <boost/asio/ip/address.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace comm {

class upnp_http_exchange;
class upnp_internal;

class upnp_port_mapping {
  public:
    // A new mapping; sends the SSDP search (when no router for the address is known yet) or the
    // AddPortMapping call on this thread. Never null; a send failure throws.
    static boost::shared_ptr<upnp_port_mapping> create(boost::asio::ip::address const& external_address,
                                                       std::uint16_t internal_port);

    // Stops the process-wide UPnP service: removes every mapped port (waiting up to 3 seconds for each)
    // and ends its thread. Mappings still held read 0 afterwards; a later create starts anew.
    static void stop_instance();

    // The HTTP exchange and the verification period of UPnP services started afterwards. Unless set, the
    // exchange is the engine's HTTP client (make_http_client_exchange) and the period 60 seconds; a null
    // exchange fails every request.
    static void configure(std::shared_ptr<upnp_http_exchange> http,
                          std::chrono::milliseconds verification_period = std::chrono::seconds(60));

    // The external port mapped on the router (equal to the internal port), or 0 while not mapped.
    std::uint16_t get_external_port() const;

    boost::asio::ip::address const& external_address() const { return external_address_; }
    std::uint16_t internal_port() const { return internal_port_; }

    ~upnp_port_mapping();
    upnp_port_mapping(upnp_port_mapping const&) = delete;
    upnp_port_mapping& operator=(upnp_port_mapping const&) = delete;

  private:
    friend class upnp_internal;
    upnp_port_mapping(boost::asio::ip::address const& external_address, std::uint16_t internal_port);

    boost::asio::ip::address const external_address_;
    std::uint16_t const internal_port_;
    mutable std::mutex mutex_;
    std::uint16_t external_port_ = 0;  // under mutex_
    std::uint32_t last_confirmed_ = 0; // under mutex_
};

} // namespace comm
