// Local-network discovery against the Python peer of tools/discovery (written apart from this code) and
// against itself across processes. Every case that sends a datagram runs in a private network namespace
// where the limited broadcast goes over lo.

#include "capture_sink.hpp"
#include "comm_test_support.hpp"
#include "netns_support.hpp"

#include "comm/service_pool.hpp"
#include "comm/udp_finder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using comm_test::child_process;
using endpoint = comm::udp_finder::endpoint;
using found_type = boost::optional<endpoint>;

std::string peer_script() {
    return std::string(VL_SOURCE_DIR) + "/tools/discovery/peer.py";
}

std::string text_of(found_type const& f) {
    return f ? f->address().to_string() + ":" + std::to_string(f->port()) : "none";
}

// Collects what search callbacks receive.
class results {
  public:
    // The returned function holds a plain pointer to this object, so the object has to outlive the
    // search. The mutex is needed because the callback may run on a pool thread while the test
    // reads.
    comm::udp_finder::callback callback() {
        return [this](found_type const& f) {
            std::lock_guard<std::mutex> g(mutex_);
            got_.push_back(text_of(f));
            changed_.notify_all();
        };
    }
    // The condition is tested before sleeping, so a result that came earlier counts. Tests also
    // use the false result: waiting for a second entry and timing out shows that the callback ran
    // just once.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, limit, [&] { return got_.size() >= n; });
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> got_;
};

// A Python discovery server; reads the UDP port it bound.
struct python_server {
    child_process process;
    unsigned short port = 0;
    explicit python_server(std::vector<std::string> args)
        : process([&] {
              // The constructor's own copy of args is completed here, before the process member
              // starts the child with it.
              args.insert(args.begin(), {comm_test::debian_python(), peer_script(), "server"});
              return args;
          }()) {
        // Waiting for this line also means the server has bound its socket before a test sends
        // anything. "udp 40000" gives port 40000; with another line or none the port stays 0,
        // which the tests check for.
        auto line = process.read_line();
        if (line && line->rfind("udp ", 0) == 0)
            port = static_cast<unsigned short>(std::stoul(line->substr(4)));
    }
};

// One Python probe; answers "<nonce hex> <answer hex> <sender>" or "<nonce hex> none".
std::vector<std::string> python_probe(std::string const& key, unsigned short port, int size = 16,
                                      char const* wait = "1.0", char const* source = "0.0.0.0",
                                      char const* unicast = nullptr) {
    std::vector<std::string> args = {comm_test::debian_python(),
                                     peer_script(),
                                     "probe",
                                     "--key",
                                     key,
                                     "--port",
                                     std::to_string(port),
                                     "--size",
                                     std::to_string(size),
                                     "--wait",
                                     wait,
                                     "--source",
                                     source};
    if (unicast) args.insert(args.end(), {"--unicast", unicast});
    child_process p(args);
    auto line = p.read_line();
    std::vector<std::string> words;
    // A probe process that printed nothing gives an empty list, so the callers' size checks fail
    // before they index into it.
    std::istringstream in(line.value_or(""));
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string check_value_hex() {
    // Writes two digits per byte, high half first: 0xc3 becomes "c3". The first 8 characters
    // therefore stand for the first 4 bytes.
    std::string out;
    char const* digits = "0123456789abcdef";
    for (unsigned char b : comm::udp_finder::check_value)
        out += {digits[b >> 4], digits[b & 15]};
    return out;
}

class UdpFinder : public ::testing::Test {
  protected:
    // Joining here ends the pool's work while the members still exist. The log is declared before
    // the pool and so outlives it, which lets late handlers still write their lines.
    ~UdpFinder() override { pool.join(); }
    comm_test::captured_log log;
    comm::service_pool pool{2, "FINDER"};
};

TEST_F(UdpFinder, ServerAnswersValidProbesOnlyAndKeepsListening) {
    COMM_TEST_IN_NETNS("lo");
    auto server = comm::udp_finder::start_server(pool, 50123);
    auto const port = server->local_port();

    // Bytes 0-7: the probe's random value; 8-11: the check value's first half; 12-15: 50123 big-endian.
    auto valid = python_probe(server->key_text(), port);
    ASSERT_EQ(valid.size(), 3u) << "expected an answer to a valid probe";
    // The answer is 32 hex digits: 16 repeated from the probe, 8 of the check value and 8 for the
    // port. 50123 is 195 * 256 + 203, which is 0xc3cb.
    EXPECT_EQ(valid[1], valid[0] + check_value_hex().substr(0, 8) + "0000c3cb");
    EXPECT_EQ(valid[2], "127.0.0.1");

    // Each from a sender of its own: a sender's first ignored datagram is logged.
    struct case_t {
        char const* name;
        std::string key;
        int size;
        char const* source;
        char const* log_part;
    };
    // The server picks its own key text, so the wrong key is chosen to differ even if that text
    // happens to be all A.
    std::string other_key = server->key_text() == "AAAAAAAAAAAA" ? "BBBBBBBBBBBB" : "AAAAAAAAAAAA";
    for (auto const& c : {case_t{"15 bytes", server->key_text(), 15, "127.0.0.1",
                                 "udp_finder: ignore packet of size 15 bytes from 127.0.0.1:"},
                          case_t{"17 bytes", server->key_text(), 17, "127.0.0.2",
                                 "udp_finder: ignore packet of size 17 bytes from 127.0.0.2:"},
                          case_t{"another key", other_key, 16, "127.0.0.3",
                                 "udp_finder: ignoring invalid packet from127.0.0.3:"}}) {
        // The sizes 15 and 17 sit on both sides of the accepted 16, and the third case has the
        // right size but the wrong key.
        auto words = python_probe(c.key, port, c.size, "0.5", c.source);
        ASSERT_EQ(words.size(), 2u) << c.name;
        EXPECT_EQ(words[1], "none") << c.name << ": expected no answer";
        EXPECT_EQ(log.sink->lines_with(c.log_part).size(), 1u) << c.name;
    }
    auto again = python_probe(server->key_text(), port);
    ASSERT_EQ(again.size(), 3u) << "expected the server to answer after the ignored datagrams";
    // Skipping 16 digits leaves out the probe's random value, which this test does not compare
    // again.
    EXPECT_EQ(again[1].substr(16), check_value_hex().substr(0, 8) + "0000c3cb");

    server->stop();
    // The server object still exists here, so the silence comes from stop and not from
    // destruction.
    auto after_stop = python_probe(server->key_text(), port, 16, "0.5");
    ASSERT_EQ(after_stop.size(), 2u) << "expected no answer after stop";
    // The key is copied before the pointer is released, since the log is searched for it
    // afterwards.
    std::string const key = server->key_text();
    server.reset();
    // Joining after the release lets the cancelled receive finish and the last reference go, so
    // the destructor's line is in the log before it is counted.
    pool.join();
    EXPECT_TRUE(log.sink->lines_with("udp_finder: (receive)").empty()) << "stop logged its receive's end";
    EXPECT_EQ(log.sink->lines_with("udp_finder: destructed").size(), 1u);
    EXPECT_TRUE(log.sink->lines_with(key).empty()) << "the key text reached a log line";
}

// Sends ignored datagrams to a server on this machine: `count` of `size` bytes from `source`.
void send_junk(char const* source, unsigned short port, std::size_t size, int count) {
    boost::asio::io_context ios;
    // On Linux every 127.x.x.x address belongs to the loopback, so binding to different ones lets
    // a single machine act as several senders. Port 0 lets the system pick a free port.
    boost::asio::ip::udp::socket s(ios,
                                   boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(source), 0));
    std::string const junk(size, '\0');
    for (int i = 0; i < count; ++i)
        s.send_to(boost::asio::buffer(junk),
                  boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

// The sum of the counts of the summary lines.
std::uint64_t summarised(comm_test::capture_sink const& sink) {
    std::uint64_t sum = 0;
    std::string const head = "udp_finder: ignored ";
    for (auto const& line : sink.lines_with(head)) {
        // For a line containing "udp_finder: ignored 58 more packets" the position is just past
        // the head, and stoull reads 58 and stops at the space. The line is searched, not compared
        // from its start, so a prefix before the head does no harm.
        auto const at = line.find(head) + head.size();
        sum += std::stoull(line.substr(at));
        EXPECT_NE(line.find(" more packets", at), std::string::npos) << line;
    }
    return sum;
}

TEST_F(UdpFinder, AFloodOfIgnoredDatagramsLogsEachSenderOnceAndThenCounts) {
    // Unicast on this machine's loopback: 15-byte datagrams from one sender, 16-byte blocks that are
    // no probe from another, each sender's first logged, the rest counted.
    struct case_t {
        char const* name;
        std::chrono::steady_clock::duration period;
    };
    // The hour is longer than the test can last, so no summary is due in that round; 20
    // milliseconds makes summaries appear while the test waits.
    for (auto const& c : {case_t{"one summary period", std::chrono::hours(1)},
                          case_t{"short summary period", std::chrono::milliseconds(20)}}) {
        // A sink for this round alone keeps the first round's lines out of the second round's
        // counts.
        comm_test::captured_log own;
        comm::udp_finder_server_options options;
        options.ignored_summary_period = c.period;
        auto server = comm::udp_finder::start_server(pool, 50123, options);
        auto const port = server->local_port();
        // Of these 60 + 40 datagrams the first from each sender gets a line of its own, which
        // leaves 59 + 39 = 98 for the summaries.
        send_junk("127.0.0.1", port, 15, 60);
        send_junk("127.0.0.2", port, 16, 40);
        // A valid probe answered: the server has read every datagram sent before it.
        auto valid = python_probe(server->key_text(), port, 16, "5.0", "127.0.0.3", "127.0.0.1");
        ASSERT_EQ(valid.size(), 3u) << c.name << ": expected an answer to a valid probe";
        EXPECT_EQ(own.sink->lines_with("udp_finder: ignore packet of size 15 bytes from 127.0.0.1:").size(),
                  1u)
            << c.name;
        EXPECT_EQ(own.sink->lines_with("udp_finder: ignoring invalid packet from127.0.0.2:").size(), 1u)
            << c.name;
        // The shortened text matches "ignore", "ignoring" and "ignored" alike, so the total must
        // be the two first-datagram lines plus the summaries and nothing else.
        EXPECT_EQ(own.sink->lines_with("udp_finder: ignor").size(),
                  2u + own.sink->lines_with("udp_finder: ignored ").size())
            << c.name << ": expected no line per ignored datagram";
        if (c.period == std::chrono::hours(1)) {
            // Within the period, the count is not logged.
            EXPECT_EQ(summarised(*own.sink), 0u) << c.name;
        } else {
            // The count may be spread over several summaries, so the test waits until their sum
            // reaches 98. The exact check after it catches datagrams that were counted twice.
            EXPECT_TRUE(comm_test::wait_until([&] { return summarised(*own.sink) >= 98; }, 10s))
                << c.name << ": expected the summaries to count 98 datagrams, got " << summarised(*own.sink);
            EXPECT_EQ(summarised(*own.sink), 98u) << c.name;
        }
        server->stop();
        server.reset();
    }
}

TEST_F(UdpFinder, KeyTextsAreTwelveBase64CharactersWithoutPadding) {
    // Twelve characters of 6 bits make 72 bits, exactly 9 bytes, which is why base64 needs no
    // padding here.
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::set<std::string> seen;
    std::vector<boost::shared_ptr<comm::udp_finder>> servers;
    for (int i = 0; i < 16; ++i) {
        auto s = comm::udp_finder::start_server(pool, 1000);
        EXPECT_EQ(s->key_text().size(), 12u) << s->key_text();
        EXPECT_EQ(s->key_text().find_first_not_of(alphabet), std::string::npos) << s->key_text();
        seen.insert(s->key_text());
        EXPECT_NE(s->local_port(), 0);
        // Keeping all the servers alive means their ports and keys exist side by side, not one
        // after another.
        servers.push_back(s);
    }
    EXPECT_EQ(seen.size(), servers.size()) << "key texts repeat";
    for (auto const& s : servers)
        s->stop();
    servers.clear();
    // The log is read after the join, so lines written while the receives shut down are included.
    pool.join();
    // The key text never reaches a log line.
    for (auto const& key : seen)
        EXPECT_TRUE(log.sink->lines_with(key).empty()) << key;
    EXPECT_TRUE(log.sink->lines_with("udp_finder: (receive)").empty());
}

TEST_F(UdpFinder, SearchReportsThePythonServerOnce) {
    COMM_TEST_IN_NETNS("lo");
    // The key text contains both "/" and "+", the two base64 characters that are neither letters
    // nor digits, so it also checks that they survive the command line and decoding.
    python_server peer({"--key", "k3yText/+abc", "--port", "50123"});
    ASSERT_NE(peer.port, 0);
    results r;
    auto token = comm::udp_finder::start_client(pool, peer.port, "k3yText/+abc", r.callback());
    ASSERT_TRUE(r.wait_for(1, 3s));
    token.reset();
    // The token was released after a result had been delivered; that must not add a "none" as a
    // second call.
    EXPECT_FALSE(r.wait_for(2, 300ms));
    EXPECT_EQ(r.got(), std::vector<std::string>{"127.0.0.1:50123"});
    // The comparison stops after the address because the searching socket's port differs from run
    // to run.
    EXPECT_EQ(peer.process.read_line().value_or("").rfind("probe 16 valid 127.0.0.1:", 0), 0u)
        << "expected the Python server to see one valid probe";
    EXPECT_FALSE(peer.process.read_line(200ms)) << "expected exactly one probe";
}

TEST_F(UdpFinder, InvalidAnswersAreIgnoredUntilTheDeadline) {
    COMM_TEST_IN_NETNS("lo");
    // For each probe: answers with port 0, port 70000, another random value, and a 15-byte datagram.
    python_server peer({"--key", "abcdefghijkl", "--port", "50123", "--bad-answers"});
    ASSERT_NE(peer.port, 0);
    results r;
    auto const start = std::chrono::steady_clock::now();
    auto token = comm::udp_finder::start_client(pool, peer.port, "abcdefghijkl", r.callback());
    // The limit of 8 seconds leaves room beyond the deadline, while the check on the elapsed time
    // makes sure that bad answers did not end the search early.
    ASSERT_TRUE(r.wait_for(1, 8s));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4900ms) << "the search ended before its deadline";
    EXPECT_FALSE(r.wait_for(2, 300ms));
    EXPECT_EQ(r.got(), std::vector<std::string>{"none"});
    // Three of the four answers have the full 16 bytes and fail on their content; the 15-byte one
    // is logged by size instead. The port field has four bytes, so 70000 fits in it as 0x00011170
    // although no UDP or TCP port goes above 65535.
    EXPECT_EQ(log.sink->lines_with("udp_finder: ignore invalid reply from 127.0.0.1:").size(), 3u);
    EXPECT_EQ(log.sink->lines_with("udp_finder: ignore reply of size 15 bytes from 127.0.0.1:").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("udp_finder: (client receive) ").size(), 1u);
    // The token is held until here because releasing it sooner would end the search with "none"
    // before the deadline was tested.
    token.reset();
}

TEST_F(UdpFinder, ReleasingTheTokenEndsTheSearchWithNone) {
    COMM_TEST_IN_NETNS("lo");
    // Nothing listens on the port: no answer can come.
    results r;
    auto token = comm::udp_finder::start_client(pool, 9, "abcdefghijkl", r.callback());
    std::this_thread::sleep_for(50ms);
    token.reset();
    // Two seconds is well below the 4.9 seconds that the deadline test demands, so a "none" in
    // this time comes from the release and not from the deadline.
    ASSERT_TRUE(r.wait_for(1, 2s)) << "expected the release to call the callback at once";
    EXPECT_FALSE(r.wait_for(2, 300ms));
    EXPECT_EQ(r.got(), std::vector<std::string>{"none"});

    // A search started with an empty callback ends quietly.
    auto quiet = comm::udp_finder::start_client(pool, 9, "abcdefghijkl", {});
    quiet.reset();
    // Both searches have to finish before the counts: two state objects are destroyed, but only
    // one "done" line is expected.
    pool.join();
    EXPECT_EQ(log.sink->lines_with("udp_finder: (client) done").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("udp_finder: client_state destructed").size(), 2u);
}

TEST_F(UdpFinder, TheFirstOfTwoValidAnswersIsDelivered) {
    COMM_TEST_IN_NETNS("lo");
    python_server first({"--key", "abcdefghijkl", "--port", "1111"});
    ASSERT_NE(first.port, 0);
    // The second server shares the port (both receive the broadcast) and answers only once the test
    // has seen the first answer delivered, so the order never depends on the machine's load.
    auto const go = std::filesystem::temp_directory_path() / ("udp_finder_go_" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id would let the second server answer at
    // once and spoil the order.
    std::filesystem::remove(go);
    python_server second({"--key", "abcdefghijkl", "--port", "2222", "--bind-port",
                          std::to_string(first.port), "--answer-after", go.string()});
    ASSERT_EQ(second.port, first.port);
    results r;
    auto token = comm::udp_finder::start_client(pool, first.port, "abcdefghijkl", r.callback());
    // The outcome is stored and asserted later, so the file that releases the second server is
    // written even when no answer came.
    bool const delivered = r.wait_for(1, 3s);
    // The temporary stream creates the file, writes one byte and closes it by the end of the
    // statement.
    std::ofstream{go}.put('\n');
    ASSERT_TRUE(delivered);
    // Both answered; the later one is never read.
    EXPECT_TRUE(second.process.read_line(2s)) << "the second server saw no probe";
    EXPECT_EQ(second.process.read_line(2s).value_or("(nothing)"), "answered");
    // Leaves time for the late answer to arrive while the token is still held, so a search that
    // kept listening would show it.
    std::this_thread::sleep_for(200ms);
    token.reset();
    std::filesystem::remove(go);
    EXPECT_FALSE(r.wait_for(2, 300ms));
    EXPECT_EQ(r.got(), std::vector<std::string>{"127.0.0.1:1111"});
    // No "ignore" line may appear: the late answer must stay unread, not be read and then
    // rejected.
    EXPECT_TRUE(log.sink->lines_with("udp_finder: ignore").empty());
}

TEST_F(UdpFinder, AnUnsendableProbeThrowsAndNeverCallsBack) {
    // lo is down and no route exists: the broadcast cannot be sent.
    COMM_TEST_IN_NETNS("bare");
    results r;
    // The failure comes out of start_client itself, so there is no token to release and the caller
    // learns of it by exception alone.
    EXPECT_THROW(comm::udp_finder::start_client(pool, 9, "abcdefghijkl", r.callback()),
                 boost::system::system_error);
    pool.join();
    EXPECT_TRUE(r.got().empty()) << "the callback of a search that never started was called";
    // The state object has to be destroyed on the throwing path too, and the join before it makes
    // sure that no handler still holds it.
    EXPECT_EQ(log.sink->lines_with("udp_finder: client_state destructed").size(), 1u);
}

TEST_F(UdpFinder, EngineSearchFindsEngineServerInAnotherProcess) {
    COMM_TEST_IN_NETNS("lo");
    child_process server({UDP_FINDER_DRIVER, "server", "50123"});
    auto line = server.read_line();
    // Checked before the line is dereferenced below. The driver prints the port and the key
    // separated by a space, and base64 text contains no spaces, so two stream reads split them
    // cleanly.
    ASSERT_TRUE(line) << "the driver printed no port";
    std::istringstream in(*line);
    unsigned port = 0;
    std::string key;
    in >> port >> key;
    results r;
    auto token = comm::udp_finder::start_client(pool, port, key, r.callback());
    ASSERT_TRUE(r.wait_for(1, 3s));
    EXPECT_EQ(r.got(), std::vector<std::string>{"127.0.0.1:50123"});
    token.reset();

    // The other way round: the driver's search finds this process's server.
    auto local = comm::udp_finder::start_server(pool, 40404);
    // 40404 is merely the number the server reports in its answers; the probe itself has to go to
    // the UDP port from local_port().
    child_process search(
        {UDP_FINDER_DRIVER, "search", std::to_string(local->local_port()), local->key_text()});
    EXPECT_EQ(search.read_line().value_or("(nothing)"), "127.0.0.1:40404");
    // The driver also exits with 0 after printing "none", so the line read above proves the find
    // and this status shows a clean end.
    EXPECT_EQ(search.wait(), 0);
    local->stop();
}

} // namespace
