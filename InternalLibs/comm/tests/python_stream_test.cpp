// Checks against an independent peer: Python's socket and zlib modules (tools/comm_stream_check.py).

#include "comm_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

using namespace comm_test;

class PythonPeer : public ::testing::Test {
  protected:
    // Runs after the test body's own objects are gone, and waits because the last references to a
    // connection may be dropped on another thread. The count must reach zero, not an earlier
    // baseline.
    void TearDown() override {
        EXPECT_TRUE(
            wait_until([] { return applog::leak_detector<comm::connection>::refcount.count() == 0; }));
    }
    captured_log log;
};

// Standard error joins the output, so a Python traceback shows up in the failure message.
std::string python(std::string const& args) {
    return "python3 " + check_script() + " " + args + " 2>&1";
}

TEST_F(PythonPeer, PlainAndDeflatedEcho) {
    harness h(test_protocol::mode::echo);
    auto [status, out] = run_command(python("echo " + std::to_string(h.port())));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ok deflate level 6"), std::string::npos) << out;
    // The second byte of a zlib header hints at the level: 0x01 for the fastest, 0x9c for the
    // default, 6. Both lines together show that streams of different levels were recognised.
    EXPECT_FALSE(log.sink->lines_with("compression header: 0x78 0x1").empty());
    EXPECT_FALSE(log.sink->lines_with("compression header: 0x78 0x9c").empty());
}

TEST_F(PythonPeer, TwoHundredClientsEachGetTheirOwnBytes) {
    harness h(test_protocol::mode::echo, 4);
    auto [status, out] = run_command(python("many " + std::to_string(h.port()) + " 200"));
    EXPECT_EQ(status, 0) << out;
}

TEST_F(PythonPeer, SilentPeerTimesOut) {
    harness h(test_protocol::mode::echo);
    h.set_idle_timeout(1u);
    auto [status, out] = run_command(python("silent " + std::to_string(h.port()) + " 5"));
    EXPECT_EQ(status, 0) << out;
    ASSERT_EQ(h.connections().size(), 1u);
    EXPECT_EQ(h.connections()[0]->shutdown_reason(), comm::connection::LOCAL_REQUEST);
    EXPECT_EQ(log.sink->lines_with("idle timeout").size(), 1u);
}

TEST_F(PythonPeer, TricklingPeerStaysOpen) {
    harness h(test_protocol::mode::record);
    h.set_idle_timeout(1u);
    auto [status, out] = run_command(python("trickle " + std::to_string(h.port()) + " 3"));
    EXPECT_EQ(status, 0) << out;
    // The limit is the same as for the silent peer, so it is the arriving data that keeps this
    // connection open.
    EXPECT_TRUE(log.sink->lines_with("idle timeout").empty());
}

// Numbered messages in one to three batches, with zero-length buffers between others; the payload
// matches tools/comm_stream_check.py.
std::vector<std::vector<stdx::binary>> numbered_message(std::uint32_t thread, std::uint32_t seq,
                                                        std::size_t length) {
    // The first 12 bytes are three 32-bit numbers in host byte order: thread, sequence and payload
    // length.
    std::string body(12 + length, '\0');
    std::uint32_t const head[3] = {thread, seq, static_cast<std::uint32_t>(length)};
    std::memcpy(body.data(), head, sizeof head);
    // Thread 2, sequence 3 gives (262 + 51) % 251 = 62, so the payload runs 62, 63 and so on,
    // wrapping after 250. A period of 251 does not line up with power-of-two buffer sizes, so
    // misplaced blocks show.
    unsigned const base = (thread * 131 + seq * 17) % 251;
    for (std::size_t i = 0; i < length; ++i)
        body[12 + i] = static_cast<char>((base + i) % 251);
    stdx::binary const all(std::move(body));
    std::size_t const batches = 1 + (thread + seq) % 3;
    std::vector<std::vector<stdx::binary>> out;
    std::size_t at = 0;
    for (std::size_t k = 0; k < batches; ++k) {
        // Each batch takes half of what is left and the last takes the rest: 112 bytes in three
        // batches split into 56, 28 and 28. With an empty payload the split is 6, 3 and 3, which
        // cuts through the header.
        std::size_t const end = k + 1 == batches ? all.size() : at + (all.size() - at) / 2;
        out.push_back(
            {stdx::binary(all, at, end - at), stdx::binary(std::string()), stdx::binary(all, end, 0)});
        at = end;
    }
    return out;
}

class python_receiver {
  public:
    explicit python_receiver(bool deflate) {
        m_pipe = popen(python(std::string("receive") + (deflate ? " deflate" : "")).c_str(), "r");
        // The script's first line of output is its port; the port stays 0 if the script did not
        // start or printed nothing, which the test checks before connecting.
        char line[64] = {};
        if (m_pipe && fgets(line, sizeof line, m_pipe)) m_port = static_cast<unsigned short>(std::atoi(line));
    }
    unsigned short port() const { return m_port; }
    // Needs an open pipe, so it can be called only once. It reads to the end before pclose waits
    // for the child, so the child is never stuck on a full pipe, and clears the pointer to keep
    // the destructor from closing again.
    std::pair<int, std::string> finish() {
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_pipe)) > 0)
            out.append(buf, n);
        int status = pclose(m_pipe);
        m_pipe = nullptr;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    ~python_receiver() {
        if (m_pipe) pclose(m_pipe);
    }

  private:
    FILE* m_pipe = nullptr;
    unsigned short m_port = 0;
};

TEST_F(PythonPeer, ManyThreadsWriteWholeOrderedMessages) {
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflate" : "plain");
        python_receiver receiver(deflate);
        ASSERT_NE(receiver.port(), 0);
        comm::service_pool pool(3, "CLIENT");
        auto conn = comm::tcp_connection::create(pool);
        auto proto = test_protocol::attach(conn, test_protocol::mode::record);
        conn->connect_blocking(proto, {"127.0.0.1", std::to_string(receiver.port())});
        // Started before any writer, so that every message passes through the compressor.
        if (deflate) conn->start_compression();

        constexpr unsigned threads = 6, per_thread = 25;
        std::vector<std::size_t> const sizes = {0, 1, 100, 4095, 4096, 70000, 256 * 1024};
        std::atomic<std::uint64_t> cooked{0};
        std::vector<std::thread> writers;
        for (unsigned t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                for (unsigned s = 0; s < per_thread; ++s) {
                    // Thread 1, message 5 picks index 8 % 7 = 1, a length of 1. Each thread starts
                    // at a different size and, with 25 messages, goes through all seven.
                    std::size_t const len = sizes[(t * 3 + s) % sizes.size()];
                    cooked += 12 + len;
                    EXPECT_TRUE(conn->queue_write(batches_writer(numbered_message(t, s, len))));
                }
            });
        for (auto& w : writers)
            w.join();
        // Comes after the joins, so all messages are queued before the sending side is shut down.
        ASSERT_TRUE(conn->write_shutdown());
        auto [status, out] = receiver.finish();
        EXPECT_EQ(status, 0) << out;
        std::istringstream words(out);
        std::string ok, messages, raw;
        words >> ok >> messages >> raw;
        EXPECT_EQ(messages, "messages=" + std::to_string(threads * per_thread)) << out;
        // The counters are compared only once the connection has finished shutting down, when they
        // no longer move.
        ASSERT_TRUE(wait_until([&] { return conn->shutdown_reason() == comm::connection::LOCAL_REQUEST; }));
        auto const n = conn->counters();
        EXPECT_EQ(n.cooked_out, cooked.load());
        EXPECT_EQ(n.messages_out, threads * per_thread);
        EXPECT_EQ(raw, "raw=" + std::to_string(n.raw_out)) << out;
        // The payload repeats every 251 bytes, so deflate must shrink the total; without it both
        // counts are equal.
        if (deflate)
            EXPECT_LT(n.raw_out, n.cooked_out);
        else
            EXPECT_EQ(n.raw_out, n.cooked_out);
        proto.reset();
        conn.reset();
        pool.join();
    }
}

} // namespace
