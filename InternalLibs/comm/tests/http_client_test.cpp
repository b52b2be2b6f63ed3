// The HTTP client against a stand-in server written apart from the engine (tools/http/http_standin.py,
// h11 in the server role), on loopback.

#include "comm/http_client.hpp"
#include "comm/protocol_http_client.hpp"
#include "comm_test_support.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace comm_test;

// The stand-in runs until its standard input closes; another server program (openssl s_server) is
// ended by a signal. The port is read from the first output line that starts with `prefix`.
class standin {
  public:
    explicit standin(std::vector<std::string> args = {}, std::string program = "",
                     std::string const& prefix = "port ") {
        if (program.empty()) {
            program = "/usr/bin/python3";
            args.insert(args.begin(), std::string(VL_SOURCE_DIR) + "/tools/http/http_standin.py");
        }
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{program.data()};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        std::string line;
        for (;;) {
            line.clear();
            char c;
            while (read(m_stdout, &c, 1) == 1 && c != '\n')
                line += c;
            if (line.rfind(prefix, 0) == 0 || line.empty()) break;
        }
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("server did not start: " + line);
        port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
    }
    ~standin() {
        close(m_stdin);
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        close(m_stdout);
    }
    std::string url(std::string const& path, char const* host = "127.0.0.1",
                    char const* scheme = "http") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
    }

    unsigned short port = 0;

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

bool have_h11() {
    return run_command("/usr/bin/python3 -c 'import h11' 2>/dev/null").first == 0;
}

json::object echo_of(std::string const& body) {
    return json::decode_json(json::string(body)).get<json::object>();
}

long long int_member(json::object const& o, char const* key) {
    return o.find(json::string(key))->second.get<long long>();
}

class HttpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_h11()) GTEST_SKIP() << "python3-h11 missing (tools/deps.sh installs it)";
        server = std::make_unique<standin>();
    }
    void TearDown() override {
        // The fixture's handle goes first: stop_instance waits a moment for a state still held.
        client_handle.reset();
        comm::http_client::stop_instance();
        server.reset();
    }
    std::unique_ptr<standin> server;
    std::unique_ptr<comm::http_client> client_handle = std::make_unique<comm::http_client>();
    comm::http_client& client = *client_handle;
};

TEST_F(HttpClient, RequestBytesAreExact) {
    auto [body, type] = client.fetch(server->url("/echo/x"), 10, 0);
    EXPECT_EQ(type, "application/json");
    auto const o = echo_of(body);
    EXPECT_EQ(o.find(json::string("method"))->second, json::value("GET"));
    std::string const port = std::to_string(server->port);
    EXPECT_EQ(json::encode_json(o.find(json::string("headers"))->second).str(),
              "[[\"Connection\",\"keep-alive\"],[\"Host\",\"127.0.0.1:" + port +
                  "\"],[\"Keep-Alive\",\"300\"],[\"User-Agent\",\"Mozilla/5.0\"]]");
    auto [posted, ptype] = client.fetch(server->url("/echo"), json::string("a=1"), "text/plain", 10, 0);
    auto const p = echo_of(posted);
    EXPECT_EQ(p.find(json::string("method"))->second, json::value("POST"));
    EXPECT_EQ(p.find(json::string("body"))->second, json::value("a=1"));
    EXPECT_EQ(json::encode_json(p.find(json::string("headers"))->second).str(),
              "[[\"Connection\",\"keep-alive\"],[\"Content-Length\",\"3\"],[\"Content-Type\",\"text/plain\"],"
              "[\"Host\",\"127.0.0.1:" +
                  port + "\"],[\"Keep-Alive\",\"300\"],[\"User-Agent\",\"Mozilla/5.0\"]]");
}

TEST_F(HttpClient, ReplyForms) {
    struct row {
        char const* path;
        char const* method;
        unsigned status;
        std::string body;
    };
    std::vector<row> const rows = {
        {"/len/hello", "GET", 200, "hello"},        {"/chunked", "GET", 200, "hello0123456789"},
        {"/close", "GET", 200, "until the end"},    {"/head", "HEAD", 200, ""},
        {"/status/404", "GET", 404, "status body"},
    };
    for (auto const& r : rows) {
        comm::http_request req(server->url(r.path));
        req.set_method(r.method);
        auto const reply = client.request_sync(req, 10, 0, false);
        EXPECT_EQ(reply.status(), r.status) << r.path;
        EXPECT_EQ(reply.get_content().final_value().str(), r.body) << r.path;
    }
    for (char const* path : {"/continue", "/bytewise"}) {
        auto const reply = client.request_sync(comm::http_request(server->url(path)), 10, 0, false);
        EXPECT_EQ(reply.status(), 200u) << path;
        EXPECT_EQ(json::encode_json(
                      echo_of(reply.get_content().final_value().str()).find(json::string("target"))->second)
                      .str(),
                  std::string("\"") + path + "\"");
    }
    captured_log log;
    auto const extra = client.request_sync(comm::http_request(server->url("/extra")), 10, 0, false);
    EXPECT_EQ(extra.status(), 200u) << "the reply itself is whole";
    EXPECT_TRUE(wait_until(
        [&] { return !log.sink->lines_with("received reply with no http calls pending").empty(); }));
    EXPECT_FALSE(log.sink->lines_with("bytes without request\n\tHTTP/1.1 200 OK??").empty());
}

// The next request goes out as soon as a reply's head is in, so the rest of that reply and the whole
// next reply can arrive in one segment. With all four connections of the pool busy, the request queued
// behind /pair is handed to /pair's connection when its head arrives; the stand-in then sends /pair's
// body and the whole echo in one write.
TEST_F(HttpClient, BodyAndNextReplyInOneSegment) {
    std::mutex m;
    std::map<std::string, comm::http_reply> replies;
    auto const submit = [&](std::string const& path) {
        client.request(
            comm::http_request(server->url(path)),
            [&, path](comm::http_reply const& r) {
                std::lock_guard<std::mutex> lock(m);
                replies.emplace(path, r);
            },
            true, 0, false);
    };
    auto const have = [&](std::size_t n) {
        return wait_until([&] {
            std::lock_guard<std::mutex> lock(m);
            return replies.size() == n;
        });
    };
    for (char const* path : {"/delay/200?a", "/delay/200?b", "/delay/200?c", "/delay/200?d"})
        submit(path);
    ASSERT_TRUE(have(4));
    for (char const* path : {"/delay/1500?a", "/delay/1500?b", "/delay/1500?c", "/pair", "/echo/next"})
        submit(path);
    ASSERT_TRUE(have(9));
    std::lock_guard<std::mutex> lock(m);
    auto const& pair = replies.at("/pair");
    ASSERT_EQ(pair.status(), 200u);
    auto const next = echo_of(replies.at("/echo/next").get_content().final_value().str());
    EXPECT_EQ(std::to_string(int_member(next, "conn")), pair.get_content().final_value().str())
        << "the queued request went on /pair's connection";
    EXPECT_EQ(replies.at("/delay/1500?a").status(), 200u);
}

// The protocol takes a request at any time, so two can be outstanding on one connection; a server that
// answers both in one segment completes the two records in order, and the connection counts two
// messages. The server here is a plain socket that sends both replies in one write.
TEST(HttpClientProtocol, TwoRepliesInOneSegment) {
    boost::asio::io_context ios;
    tcp::acceptor acceptor(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::string requests;
    std::thread server([&] {
        tcp::socket s(ios);
        acceptor.accept(s);
        char buf[4096];
        boost::system::error_code ec;
        auto heads = [&] {
            std::size_t n = 0;
            for (auto at = requests.find("\r\n\r\n"); at != std::string::npos;
                 at = requests.find("\r\n\r\n", at + 4))
                ++n;
            return n;
        };
        while (heads() < 2 && !ec)
            requests.append(buf, s.read_some(boost::asio::buffer(buf), ec));
        std::string const both = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                                 "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
        boost::asio::write(s, boost::asio::buffer(both), ec);
        while (!ec)
            s.read_some(boost::asio::buffer(buf), ec);
    });
    std::string const url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    comm::service_pool pool(2, "HTTPTEST");
    {
        auto conn = comm::tcp_connection::create(pool);
        auto endpoint = boost::make_shared<comm::protocol_http_client::connection_state>();
        conn->start(comm::protocol::HTTP, endpoint,
                    comm::resolver_query{"127.0.0.1", std::to_string(acceptor.local_endpoint().port())});
        ASSERT_TRUE(conn->wait_established());
        auto proto = boost::dynamic_pointer_cast<comm::protocol_http_client>(endpoint->get_protocol());
        ASSERT_TRUE(proto);
        auto const before = conn->counters().messages_in;
        std::mutex m;
        std::vector<std::pair<unsigned, std::string>> got;
        for (char const* path : {"/a", "/b"})
            proto->submit(
                comm::http_request(url + path),
                [&](comm::http_reply const& r) {
                    std::lock_guard<std::mutex> lock(m);
                    got.emplace_back(r.status(), r.get_content().final_value().str());
                },
                true, boost::none);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(m);
            return got.size() == 2;
        }));
        {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(got, (std::vector<std::pair<unsigned, std::string>>{{200, "first"}, {200, "second"}}));
        }
        EXPECT_EQ(conn->counters().messages_in - before, 2u);
        proto.reset();
        conn->stop();
    }
    server.join();
    EXPECT_NE(requests.find("GET /a HTTP/1.1\r\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /b HTTP/1.1\r\n"), std::string::npos) << requests;
    pool.join();
}

TEST_F(HttpClient, PoolsOpenFourConnectionsAndReuseThem) {
    std::mutex m;
    std::vector<json::object> echoes;
    for (int i = 0; i < 5; ++i)
        client.request(
            comm::http_request(server->url("/delay/300?" + std::to_string(i))),
            [&](comm::http_reply const& r) {
                std::lock_guard<std::mutex> lock(m);
                echoes.push_back(echo_of(r.get_content().final_value().str()));
            },
            true, 0, false);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return echoes.size() == 5;
    }));
    std::set<long long> conns;
    for (auto const& e : echoes)
        conns.insert(int_member(e, "conn"));
    EXPECT_EQ(conns.size(), 4u) << "five requests at once open four connections";
    for (auto const& e : echoes)
        if (int_member(e, "index") == 2) {
            EXPECT_EQ(e.find(json::string("target"))->second, json::value("/delay/300?4"))
                << "the queue is served oldest first: the last one submitted waits for a connection";
        }

    // Sequential requests on one pool: the 50th is a connection's last. Each may wait 30 s, for a machine
    // that runs every test at once; a failure reports how long the request took (a 500 after the whole
    // bound is request_sync's own time-out) and what was logged at INFO and above.
    auto const notes = std::make_shared<capture_sink>(applog::log_level::info);
    applog::register_sink(notes);
    std::shared_ptr<void> const unregister(nullptr, [&](void*) { applog::remove_sink(notes); });
    comm::http_client other;
    std::vector<std::pair<long long, long long>> seen;
    for (int i = 0; i < 51; ++i) {
        auto const start = std::chrono::steady_clock::now();
        auto const r =
            other.request_sync(comm::http_request(server->url("/echo", "localhost")), 30, 0, false);
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (r.status() != 200u) {
            std::string lines;
            for (auto const& l : notes->lines_with(""))
                lines += l;
            FAIL() << "request " << i + 1 << " got " << r.status() << " after " << ms.count() << " ms; log:\n"
                   << lines;
        }
        auto const e = echo_of(r.get_content().final_value().str());
        seen.emplace_back(int_member(e, "conn"), int_member(e, "index"));
    }
    EXPECT_FALSE(conns.count(seen[0].first)) << "localhost:PORT is another pool than 127.0.0.1:PORT";
    EXPECT_EQ(seen[48].first, seen[0].first) << "a later request reuses the idle connection";
    EXPECT_EQ(seen[49].second, 50);
    EXPECT_NE(seen[50].first, seen[0].first) << "the 51st request comes on a new connection";
    auto const closing =
        other.request_sync(comm::http_request(server->url("/connclose", "localhost")), 10, 0, false);
    auto const after =
        other.request_sync(comm::http_request(server->url("/echo", "localhost")), 10, 0, false);
    EXPECT_NE(int_member(echo_of(after.get_content().final_value().str()), "conn"),
              int_member(echo_of(closing.get_content().final_value().str()), "conn"));
}

TEST_F(HttpClient, Redirects) {
    std::string const self = server->url("");
    auto enc = [](std::string const& s) {
        std::string out;
        for (char c : s)
            out += (c == '/' || c == ':') ? (c == '/' ? "%2F" : "%3A") : std::string(1, c);
        return out;
    };
    struct row {
        char const* what;
        std::string path;
        std::uint32_t redirects;
        unsigned status;
        std::string body;
    };
    std::vector<row> const rows = {
        {"no redirect allowed", "/chain/1", 0, 302, ""},
        {"one followed, the next reaches the caller", "/chain/2", 1, 302, ""},
        {"five followed", "/chain/5", 5, 200, "done"},
        {"bare path", "/redirect/301/" + enc("/len/bare"), 5, 200, "bare"},
        {"absolute", "/redirect/307/" + enc(self + "/len/abs"), 5, 200, "abs"},
        {"other scheme", "/redirect/302/" + enc("ftp://h/x"), 5, 302, ""},
        {"no Location", "/redirect/301", 5, 301, ""},
        {"304 with a Location", "/redirect/304/" + enc("/len/again"), 5, 200, "again"},
        {"303 keeps the method", "/redirect/303/" + enc("/len/see"), 5, 200, "see"},
    };
    captured_log log;
    for (auto const& r : rows) {
        auto const reply =
            client.request_sync(comm::http_request(server->url(r.path)), 10, r.redirects, false);
        EXPECT_EQ(reply.status(), r.status) << r.what;
        EXPECT_EQ(reply.get_content().final_value().str(), r.body) << r.what;
    }
    EXPECT_EQ(log.sink->lines_with("exception 'invalid url (unknown protocol)' during redirect to: ftp://h/x")
                  .size(),
              1u);
}

TEST_F(HttpClient, Failures) {
    try {
        client.fetch(server->url("/status/404"), 10, 5);
        ADD_FAILURE() << "no throw";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "404 Not Found");
    }
    // A port nobody listens on.
    unsigned short closed_port;
    {
        boost::asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        closed_port = a.local_endpoint().port();
    }
    std::string const closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    try {
        client.fetch(closed, 10, 5);
        ADD_FAILURE() << "no throw";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "500 Internal Server Error");
    }
    try {
        client.fetch("ftp://127.0.0.1/x", 10, 5);
        ADD_FAILURE() << "no throw";
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(), "invalid url (unknown protocol)");
    }
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        client.request(
            comm::http_request(closed),
            [&, i](comm::http_reply const& r) {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(r.status() == 500 ? i : -1);
            },
            true, 0, false);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << "refused requests fail in submission order";

    auto const start = std::chrono::steady_clock::now();
    auto const r = client.request_sync(comm::http_request(server->url("/never")), 1, 0, false);
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status(), 500u);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // A reply that comes after the bound reaches a caller that has gone: dropped, and the client goes on.
    auto const late = client.request_sync(comm::http_request(server->url("/delay/1500?late")), 1, 0, false);
    EXPECT_EQ(late.status(), 500u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto const after = client.request_sync(comm::http_request(server->url("/echo/after")), 10, 0, false);
    EXPECT_EQ(after.status(), 200u) << "a request after a late reply is served";
}

TEST_F(HttpClient, StopInstanceCancelsQueuedRequests) {
    std::mutex m;
    std::vector<unsigned> statuses;
    captured_log started;
    // Four connections stay busy with requests never answered; two more wait in the queue.
    for (int i = 0; i < 6; ++i)
        client.request(
            comm::http_request(server->url("/never")),
            [&](comm::http_reply const& r) {
                std::lock_guard<std::mutex> lock(m);
                statuses.push_back(r.status());
            },
            true, 0, false);
    // Each connection takes one request as it comes up.
    ASSERT_TRUE(wait_until(
        [&] { return started.sink->lines_with("http_client submit to connection: ").size() == 4; }));
    captured_log log;
    comm::http_client::stop_instance();
    EXPECT_EQ(log.sink->lines_with("http_client requeust cancelled: ").size(), 2u);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return statuses.size() == 6;
    })) << "requests on the closed connections are answered too";
    for (unsigned s : statuses)
        EXPECT_EQ(s, 500u);
    auto const lines = log.sink->lines_with("http_client");
    comm::http_client::stop_instance();
    EXPECT_EQ(log.sink->lines_with("http_client").size(), lines.size()) << "a second stop logs nothing";
}

// A stop while a TLS connection is still in its handshake: the close ends the connection at once, inside
// the pool's stop, and the request fails. The peer is a listener that never accepts, so the handshake
// never completes.
TEST_F(HttpClient, StopWhileAConnectionIsInItsHandshake) {
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string const url = "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/silent";

    std::promise<unsigned> status;
    client.https_request(
        comm::http_request(url), [&](comm::http_reply const& r) { status.set_value(r.status()); }, true, 0);
    // The connection is up (waiting in the listener's backlog) and its handshake has begun.
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 30000), 1);
    auto stopped = std::async(std::launch::async, [] { comm::http_client::stop_instance(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the stop never ended";
    auto answered = status.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answered.get(), 500u);
    ::close(listener);
}

// The fetch driver, and the stand-in's count of requests that h11 refused in the server role.
TEST_F(HttpClient, FetchDriverAndEveryRequestAcceptedByH11) {
    std::string const driver = HTTP_FETCH;
    auto [status, out] =
        run_command(driver + " --body 'x=1' --type text/plain " + server->url("/len/posted"));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "200 OK\ntext/plain\nposted\n");
    std::tie(status, out) = run_command(driver + " --fetch " + server->url("/status/404"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "error 404 Not Found\n");
    std::tie(status, out) = run_command(driver + " --fetch ftp://127.0.0.1/x");
    EXPECT_EQ(out, "error invalid url (unknown protocol)\n");
    auto const [body, type] = client.fetch(server->url("/_errors"), 10, 0);
    EXPECT_EQ(body, "0") << "requests refused by h11";
}

// A Location into the machine itself is followed only from a request that went there too; the refused
// redirect never reaches the client state.
TEST(HttpClientRedirect, LoopbackLocationsOnlyFromLoopbackRequests) {
    captured_log log;
    struct row {
        char const* host;
        char const* location;
        bool refused;
    };
    std::vector<row> const rows = {
        {"example.test", "http://127.0.0.1:8080/x", true},
        {"example.test", "http://LOCALHOST/x", true},
        {"example.test", "http://[::1]:80/x", true},
        {"example.test", "https://127.9.9.9/x", true},
        {"192.168.1.1:5000", "http://localhost:4000/ui", true},
        {"example.test",
         "http://ex\x01"
         "ample.test/x",
         true},
    };
    for (auto const& r : rows) {
        comm::http_request req;
        req.set_header("Host", r.host);
        req.set_uri("/start");
        std::vector<unsigned> got;
        comm::http_client::redirect_handler h{
            {},    req,        [&](comm::http_reply const& rep) { got.push_back(rep.status()); }, true, 4,
            false, boost::none};
        comm::http_reply redirect;
        redirect.set_status(302);
        redirect.set_header("Location", r.location);
        h(redirect);
        EXPECT_EQ(got, std::vector<unsigned>{302}) << r.host << " -> " << r.location;
    }
    EXPECT_EQ(log.sink->lines_with("during redirect to: ").size(), rows.size());
}

// The same rule across addresses: in a network namespace of the test's own, where 10.0.0.1 stands for
// an outside host, a redirect from it to 127.0.0.1 is refused and the other directions are followed.
TEST(HttpClientRedirect, OutsideHostToLoopbackRefusedInANetworkNamespace) {
    if (!have_h11()) GTEST_SKIP() << "python3-h11 missing";
    if (run_command("unshare -n true 2>/dev/null").first != 0)
        GTEST_SKIP() << "cannot make a network namespace";
    auto const [status, out] = run_command("unshare -n sh " + std::string(VL_SOURCE_DIR) +
                                           "/tools/http/redirect_netns_check.sh " + HTTP_FETCH + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// New connections resolve with the address-configured flag: a name with an IPv6 and an IPv4 address gets
// only its IPv4 one while the machine has no IPv6 address of its own (loopback addresses do not count).
// In namespaces of the test's own, with a private /etc/hosts and the stand-in listening on ::1 only, the
// fetch fails (500) until an IPv6 address is configured, and then succeeds.
TEST(HttpClientResolver, OnlyConfiguredAddressFamiliesAreTried) {
    if (!have_h11()) GTEST_SKIP() << "python3-h11 missing";
    if (run_command("unshare -n -m true 2>/dev/null").first != 0)
        GTEST_SKIP() << "cannot make network and mount namespaces";
    auto const [status, out] = run_command("unshare -n -m sh " + std::string(VL_SOURCE_DIR) +
                                           "/tools/http/addrconfig_netns_check.sh " + HTTP_FETCH + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// A handle dropped inside a callback on an HTTP thread after stop_instance destroys the state there.
TEST_F(HttpClient, LastHandleDroppedOnAnHttpThread) {
    comm::http_client::stop_instance();
    auto handle = std::make_shared<comm::http_client>();
    std::atomic<bool> called{false};
    comm::http_client::stop_instance();
    auto holder = std::make_shared<std::shared_ptr<comm::http_client>>(handle);
    handle->request(
        comm::http_request(server->url("/delay/200")),
        [holder, &called](comm::http_reply const&) {
            holder->reset();
            called = true;
        },
        true, 0, false);
    handle.reset();
    EXPECT_TRUE(wait_until([&] { return called.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The test authority through SSL_CERT_FILE, as the stand-in for the system's trusted roots.
TEST_F(HttpClient, HttpsVerifiesTheChainAndTheName) {
    char tmpl[] = "/tmp/http_client_tls_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string const dir = tmpl;
    ASSERT_EQ(run_command("sh " + std::string(VL_SOURCE_DIR) + "/tools/tls_test_fixtures.sh " + dir).first,
              0);
    standin good({"--tls", dir + "/server2048.pem", dir + "/server2048.key"});
    standin wrong_name({"--tls", dir + "/wronghost.pem", dir + "/wronghost.key"});
    standin untrusted({"--tls", dir + "/other.pem", dir + "/other.key"});
    comm::http_client::stop_instance();
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    comm::http_client tls_client;
    auto const [body, type] = tls_client.fetch(good.url("/len/secure", "localhost", "https"), 10, 0);
    EXPECT_EQ(body, "secure");
    for (auto const* s : {&wrong_name, &untrusted}) {
        auto const r =
            tls_client.request_sync(comm::http_request(s->url("/len/x", "localhost", "https")), 10, 0, true);
        EXPECT_EQ(r.status(), 500u) << "a certificate that fails its check never carries a request";
    }
    // The certificate names localhost, not the address.
    captured_log log;
    auto const by_address =
        tls_client.request_sync(comm::http_request(good.url("/len/x", "127.0.0.1", "https")), 10, 0, true);
    EXPECT_EQ(by_address.status(), 500u) << "a certificate without the address's IP entry";
    EXPECT_EQ(log.sink->lines_with("certificate does not name the address").size(), 1u);
    // An "HTTPS://" Location on a plain request moves to TLS.
    std::string location = good.url("/len/moved", "localhost", "HTTPS");
    std::string encoded;
    for (char c : location)
        encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    auto const moved =
        tls_client.request_sync(comm::http_request(server->url("/redirect/302/" + encoded)), 10, 5, false);
    EXPECT_EQ(moved.status(), 200u);
    EXPECT_EQ(moved.get_content().final_value().str(), "moved");
    // An "http://" Location on an HTTPS request stays on TLS (a plain request would fail the handshake).
    std::string back = good.url("/len/stayed", "localhost", "http");
    std::string back_encoded;
    for (char c : back)
        back_encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    auto const stayed = tls_client.request_sync(
        comm::http_request(good.url("/redirect/302/" + back_encoded, "localhost", "https")), 10, 5, true);
    EXPECT_EQ(stayed.status(), 200u);
    EXPECT_EQ(stayed.get_content().final_value().str(), "stayed");
    // openssl s_server -www as a second, independent TLS peer (an HTTP/1.0 page ended by the close).
    standin s_server({"s_server", "-accept", "127.0.0.1:0", "-www", "-cert", dir + "/server2048.pem", "-key",
                      dir + "/server2048.key", "-cipher", "DEFAULT:@SECLEVEL=1"},
                     "/usr/bin/openssl", "ACCEPT 127.0.0.1:");
    auto const page =
        tls_client.request_sync(comm::http_request(s_server.url("/", "localhost", "https")), 10, 0, true);
    EXPECT_EQ(page.status(), 200u);
    EXPECT_NE(page.get_content().final_value().str().find("<HTML>"), std::string::npos);
    comm::http_client::stop_instance();
    unsetenv("SSL_CERT_FILE");
    run_command("rm -rf " + dir);
}

} // namespace
