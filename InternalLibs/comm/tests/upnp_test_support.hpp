#pragma once
// An HTTP exchange for the UPnP tests that answers from a function and records every request, and the
// router descriptions it serves.

#include "comm/service_pool.hpp"
#include "comm/upnp_http_exchange.hpp"
#include "upnp_internal.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace comm_test {

// The action of a SOAP request ("AddPortMapping"), or empty.
inline std::string action_of(comm::upnp_http_request const& req) {
    // Header names are compared exactly, upper and lower case included, and the first match
    // decides.
    for (auto const& [name, value] : req.headers)
        if (name == "SOAPAction") {
            auto hash = value.find('#');
            if (hash == std::string::npos) return {};
            // The value is expected in quotes, and the length leaves out the closing one: "a#Get"
            // with its quotes has 7 characters and the hash at 2, so 7 - 2 - 2 = 3 characters are
            // taken from position 3, giving Get.
            return value.substr(hash + 1, value.size() - hash - 2);
        }
    return {};
}

// Any status other than 200 gets the same reason text, so a 404 also reads "Internal Server
// Error".
inline comm::upnp_http_reply http_reply(unsigned status, std::string body = {}) {
    comm::upnp_http_reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Internal Server Error";
    r.body = std::move(body);
    return r;
}

// Answers on a pool of its own ("HTTP", two threads), as the engine's HTTP client does. A request the
// answer function gives no reply for is held until release() answers it; a synchronous one then waits
// out its time.
class fake_exchange : public comm::upnp_http_exchange {
  public:
    using answer_function =
        std::function<std::optional<comm::upnp_http_reply>(comm::upnp_http_request const&)>;

    explicit fake_exchange(answer_function f) : answer_(std::move(f)) {}
    ~fake_exchange() override {
        {
            // Requests still held are dropped here without their callbacks being called.
            std::lock_guard<std::mutex> g(mutex_);
            held_.clear();
        }
        // Posted handlers use this object's members, and pool_ is declared before mutex_, changed_
        // and held_, so its own destructor would run only after theirs. Joining here happens while
        // they all still exist.
        pool_.join();
    }

    void request(comm::upnp_http_request const& req, callback cb) override {
        // Recording happens on the caller's thread before the post, so the request is visible in
        // requests() as soon as this call returns, even if no answer has been made yet.
        record(req);
        pool_.post([this, req, cb] {
            // The answer function runs without the mutex, so it may call requests() or actions()
            // itself. It can run on both pool threads and in a synchronous caller at once, so any
            // state it changes needs its own locking.
            auto r = answer_(req);
            if (r) return cb(*r);
            std::lock_guard<std::mutex> g(mutex_);
            held_.push_back({req, cb});
            changed_.notify_all();
        });
    }

    comm::upnp_http_reply request_sync(comm::upnp_http_request const& req, unsigned wait_seconds) override {
        record(req);
        // A synchronous request is answered on the calling thread and never enters held_, so
        // release() cannot find it.
        if (auto r = answer_(req)) return *r;
        std::this_thread::sleep_for(std::chrono::seconds(wait_seconds));
        return comm::upnp_http_reply();
    }

    bool on_exchange_thread() const override {
        return pool_.io_service().get_executor().running_in_this_thread();
    }

    std::vector<comm::upnp_http_request> requests() const {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    std::vector<std::string> actions() const {
        // No lock is taken here because requests() returns a copy made under it. A request that is
        // neither a GET nor carries a SOAPAction header appears as an empty string.
        std::vector<std::string> out;
        for (auto const& r : requests())
            out.push_back(r.method == "GET" ? "GET " + r.url : action_of(r));
        return out;
    }
    // Waits until n requests have been made.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> g(mutex_);
        // The count runs from construction and is never reset: after three requests, waiting for
        // the next one means passing 4. It returns at once when the number is already reached.
        return changed_.wait_for(g, limit, [&] { return requests_.size() >= n; });
    }
    // Answers the oldest held request of the action on an exchange thread; false when none is held.
    bool release(std::string const& action, comm::upnp_http_reply const& reply,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> g(mutex_);
        held_request h;
        // The predicate also takes the entry out, so finding and removing happen under one lock
        // and two callers cannot release the same request. wait_for stops at the first true, so at
        // most one entry goes. When nothing matches yet, it waits up to the limit for one to
        // arrive.
        bool const found = changed_.wait_for(g, limit, [&] {
            for (auto it = held_.begin(); it != held_.end(); ++it)
                if (action_of(it->req) == action) {
                    h = *it;
                    held_.erase(it);
                    return true;
                }
            return false;
        });
        // The held call may own the last reference to a mapping: it goes on the exchange's thread.
        if (found) pool_.post([h = std::move(h), reply] { h.cb(reply); });
        return found;
    }

  private:
    struct held_request {
        comm::upnp_http_request req;
        callback cb;
    };
    void record(comm::upnp_http_request const& req) {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(req);
        changed_.notify_all();
    }

    answer_function answer_;
    comm::service_pool pool_{2, "HTTP"};
    mutable std::mutex mutex_;
    // Both wait_requests() and release() wait on this with different conditions, so notifications
    // go to all waiters; waking just one might pick a waiter whose condition is still false.
    std::condition_variable changed_;
    std::vector<comm::upnp_http_request> requests_;
    std::vector<held_request> held_;
};

// Plain HTTP/1.1 over blocking sockets, one connection per request ("Connection: close"), for the
// tests that talk to the fake gateway of tools/upnp: it writes what the engine's HTTP client writes for
// these requests (Host from the URL, Content-Type and the exact Content-Length from the body).
class socket_exchange : public comm::upnp_http_exchange {
  public:
    ~socket_exchange() override { pool_.join(); }

    void request(comm::upnp_http_request const& req, callback cb) override {
        // The callback also runs when the exchange fails, with a default-constructed reply.
        pool_.post([req, cb] { cb(exchange(req, 10)); });
    }
    comm::upnp_http_reply request_sync(comm::upnp_http_request const& req, unsigned wait_seconds) override {
        comm::upnp_http_reply reply;
        // A thread of its own does the work, so no pool thread is needed and the call works from a
        // pool thread too. The references stay valid because of the join that follows.
        std::thread t([&] { reply = exchange(req, wait_seconds); });
        t.join();
        return reply;
    }
    bool on_exchange_thread() const override {
        return pool_.io_service().get_executor().running_in_this_thread();
    }

    // Failures come back as a default-constructed reply instead of an exception. The wait covers
    // reading the reply only; its clock starts once the request has been written.
    static comm::upnp_http_reply exchange(comm::upnp_http_request const& req, unsigned wait_seconds) {
        using tcp = boost::asio::ip::tcp;
        comm::upnp_http_reply failed;
        try {
            auto const url = comm::upnp::split_url(req.url);
            std::string const port = url.port.empty() ? "80" : url.port;
            std::string head = req.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.host +
                               (url.port.empty() ? "" : ":" + url.port) +
                               "\r\nUser-Agent: Vellumo\r\nConnection: close\r\n";
            for (auto const& [name, value] : req.headers)
                head += name + ": " + value + "\r\n";
            // A request with neither type nor body sends neither header; one with a type and an
            // empty body still sends a Content-Length of 0.
            if (!req.content_type.empty() || !req.body.empty())
                head += "Content-Type: " + req.content_type +
                        "\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n";
            head += "\r\n";
            boost::asio::io_context ios;
            tcp::socket s(ios);
            // make_address accepts only a literal IP address, so a URL with a host name throws and
            // ends as a failed reply.
            s.connect(tcp::endpoint(boost::asio::ip::make_address(url.host),
                                    static_cast<unsigned short>(std::stoul(port))));
            boost::asio::write(s, boost::asio::buffer(head + req.body));
            // Reads to the end within the wait (Asio's own blocking reads would wait on past a receive
            // time-out).
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
            std::string in;
            char buf[4096];
            for (;;) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The time left is worked out anew on every pass, so a peer that sends a few bytes
                // at a time cannot stretch the total wait.
                pollfd p{s.native_handle(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return failed;
                ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
                if (n < 0) return failed;
                // The peer closing the connection marks the end of the reply; its Content-Length
                // is not looked at.
                if (n == 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            auto const end = in.find("\r\n\r\n");
            if (end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) return failed;
            comm::upnp_http_reply reply;
            // In "HTTP/1.1 200 OK" the status occupies positions 9 to 11 and the reason starts at
            // 13; with the line ending at 15, two characters are taken.
            reply.status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
            auto const line_end = in.find("\r\n");
            reply.reason = in.substr(13, line_end - 13);
            reply.body = in.substr(end + 4);
            return reply;
        } catch (std::exception const&) {
            return failed;
        }
    }

  private:
    comm::service_pool pool_{2, "HTTP"};
};

// A WAN service entry of a device description.
struct service_entry {
    // The strings go into the XML unescaped, so a URL containing an ampersand must be passed
    // already escaped.
    std::string type;
    std::string scpd;
    std::string control;
};

inline std::string device_description(std::vector<service_entry> const& services,
                                      std::string const& url_base = {}) {
    std::string xml = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
                      "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n";
    if (!url_base.empty()) xml += "<URLBase>" + url_base + "</URLBase>\r\n";
    xml +=
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n"
        "<friendlyName>Test router</friendlyName>\r\n"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
        "<controlURL>/ctl/L3F</controlURL><SCPDURL>/L3F.xml</SCPDURL></service></serviceList>\r\n"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\r\n"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\r\n"
        "<serviceList>\r\n";
    // The given services sit two device levels below the root device, in the order given. The
    // root's own Layer3Forwarding service is there even when the list is empty.
    for (auto const& s : services)
        xml += "<service><serviceType>" + s.type +
               "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>" + "<controlURL>" + s.control +
               "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>" + s.scpd + "</SCPDURL></service>\r\n";
    xml += "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
    return xml;
}

// Every action gets the same single input argument, so only the action names differ between
// descriptions.
inline std::string service_description(std::vector<std::string> const& actions) {
    std::string xml = "<?xml version=\"1.0\"?>\r\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\r\n"
                      "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n<actionList>\r\n";
    for (auto const& a : actions)
        xml += "<action><name>" + a +
               "</name><argumentList><argument><name>NewX</name><direction>in</direction>"
               "<relatedStateVariable>X</relatedStateVariable></argument></argumentList></action>\r\n";
    xml += "</actionList>\r\n</scpd>\r\n";
    return xml;
}

inline std::string soap_response(std::string const& action, std::string const& inner) {
    // The namespace is WANIPConnection:1 whatever service was called, and inner is inserted as raw
    // XML.
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner +
           "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

inline std::vector<std::string> const& gateway_actions() {
    static std::vector<std::string> const a = {"GetExternalIPAddress", "AddPortMapping",
                                               "GetSpecificPortMappingEntry", "DeletePortMapping"};
    return a;
}

} // namespace comm_test
