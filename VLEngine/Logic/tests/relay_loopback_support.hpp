#pragma once
// The monitor's relay link on loopback, for in-process tests: the monitor's end is the state a local
// server made, and a recording JSON-lines client stands on the other side.

#include "session_test_support.hpp"

#include "comm/server.hpp"
#include "comm/state.hpp"
#include "json/json_decoder.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace relay_loopback {

struct relay_end : comm::state {};

// One relay call the monitor made.
struct relay_call {
    std::string method;
    json::value args;
    std::string text() const { return method + " " + session_test::text_of(args); }
};

class relay_link {
  public:
    relay_link() {
        server_ = comm::tcp_server::create(2, boost::none, true);
        server_->start(
            [this](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
                auto s = boost::make_shared<relay_end>();
                std::lock_guard<std::mutex> g(mutex_);
                made_.push_back(s);
                return boost::shared_ptr<comm::message_processor>(s);
            },
            0);
        client = std::make_unique<session_test::line_client>(server_->port());
        EXPECT_EQ(client->call(1, "version", R"({"protocolVersion":1})").rfind(R"({"type":2)", 0), 0u);
        std::lock_guard<std::mutex> g(mutex_);
        state = made_.at(0);
    }
    ~relay_link() {
        client.reset();
        server_->stop(1);
    }

    // The next call, or an empty method when none arrives within the client's wait.
    relay_call next() {
        std::string const line = client->line();
        if (line.empty()) return {};
        json::object const o = json::decode_json(json::string(line)).get<json::object>();
        return {session_test::at(o, "method").get<json::string>().str(), session_test::at(o, "args")};
    }

    // Runs on the link's strand and waits: everything posted there before has run.
    void drain_strand() {
        std::promise<void> done;
        boost::asio::post(*state->get_protocol()->strand(), [&] { done.set_value(); });
        done.get_future().wait();
    }

    boost::shared_ptr<relay_end> state;
    std::unique_ptr<session_test::line_client> client;

  private:
    std::mutex mutex_;
    std::vector<boost::shared_ptr<relay_end>> made_;
    boost::shared_ptr<comm::tcp_server> server_;
};

} // namespace relay_loopback
