#pragma once
// A peer engine scripted behind the monitor's link seam (PeerMonitor::set_peer_link_source): every
// synchronous call through a link is recorded with its engine, method and arguments and answered by the
// test's function; an engine the test marks offline gets no link. The seam goes back to the peer manager
// when the object goes.

#include "Logic/PeerMonitor.hpp"
#include "session_test_support.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace scripted_peer_support {

class scripted_peer {
  public:
    struct call {
        std::string engine;
        std::string method;
        std::string args; // as JSON text
    };
    using answer_function = std::function<json::value(std::string const& method, json::object const& args)>;

    explicit scripted_peer(answer_function answer) : answer_(std::move(answer)) {
        Logic::PeerMonitor::set_peer_link_source([this](std::string const& engine, bool) {
            Logic::PeerMonitor::peer_link link;
            {
                std::lock_guard<std::mutex> g(mutex_);
                link_requests_.push_back(engine);
                if (offline_.count(engine)) return link;
            }
            link.call = [](std::string const&, json::object const&, boost::function<void(json::object const&)>) {};
            link.call_sync = [this, engine](std::string const& method, json::object const& args) {
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    calls_.push_back({engine, method, session_test::text_of(json::value(args))});
                }
                return answer_(method, args);
            };
            return link;
        });
    }
    ~scripted_peer() { Logic::PeerMonitor::set_peer_link_source({}); }
    scripted_peer(scripted_peer const&) = delete;
    scripted_peer& operator=(scripted_peer const&) = delete;

    void set_offline(std::string const& engine) {
        std::lock_guard<std::mutex> g(mutex_);
        offline_.insert(engine);
    }
    std::vector<call> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    std::vector<std::string> link_requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return link_requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
        link_requests_.clear();
    }

  private:
    answer_function const answer_;
    std::mutex mutex_;
    std::set<std::string> offline_;
    std::vector<call> calls_;
    std::vector<std::string> link_requests_;
};

} // namespace scripted_peer_support
