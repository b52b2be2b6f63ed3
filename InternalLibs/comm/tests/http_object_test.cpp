/*
 * Tests HTTP requests and replies without a socket, by feeding text to the parser and pulling
 * rendered messages from their writer. For parsing, feed() runs the head and then the body over
 * one moving position and hands back the bytes left over, and body_of() replays the stored
 * content. For rendering, drain() asks the writer for deliveries up to its end mark and whole()
 * joins them. The body parser may be called only once parse_headers has returned false, and a
 * writer may hold back a delivery until a reply arrives.
 */
#include "comm/http_object.hpp"

#include "applog/assert.hpp"
#include "capture_sink.hpp"
#include "comm/buffer.hpp"

#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using comm::http_object;
using comm::http_reply;
using comm::http_request;

std::string text_of(stdx::binary const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// Pulls a writer to its end mark; the deliveries are kept apart.
std::vector<std::string> drain(comm::batch_writer const& w, bool* ended = nullptr) {
    std::vector<std::string> deliveries;
    bool done = false;
    // The bound stops a writer that answers forever without an end mark.
    for (int i = 0; i < 10000 && !done; ++i) {
        bool answered = false;
        w([&](std::vector<stdx::binary> const& batch) {
            answered = true;
            std::string d;
            for (auto const& b : batch) {
                // A buffer without data is the end mark. Pieces ahead of it in the same batch
                // still count, and a batch with nothing but the mark adds an empty delivery.
                if (!b.data()) {
                    done = true;
                    break;
                }
                d += text_of(b);
            }
            deliveries.push_back(d);
        });
        // A writer that didn't call back at once is waiting for something outside this loop, so
        // asking again would not help; ended then stays false.
        if (!answered) break;
    }
    if (ended) *ended = done;
    return deliveries;
}

std::string whole(std::vector<std::string> const& parts) {
    std::string s;
    for (auto const& p : parts)
        s += p;
    return s;
}

std::string body_of(http_object const& m) {
    auto p = m.get_content();
    EXPECT_TRUE(p.is_complete());
    // An unfinished body gives a marker text, so the caller's comparison fails without a final
    // value being asked of an open stream.
    return p.is_complete() ? p.final_value().str() : std::string("<open>");
}

// Feeds the whole text to a fresh message: head, then body; answers whether the message completed and
// what was left after it.
template <class M> std::pair<bool, std::string> feed(M& m, std::string const& bytes) {
    auto pos = bytes.cbegin();
    // Both parse calls return true while they want more input, so a head that is still open ends
    // here as not complete, and the body result is negated below.
    if (m.parse_headers(bytes, pos)) return {false, ""};
    bool const more = m.parse_some_content(bytes, pos);
    return {!more, std::string(pos, bytes.cend())};
}

// Gives the error text as a plain value to compare. A message that merely stops halfway raises
// nothing and counts as no error.
template <class M> std::string error_of(std::string const& bytes) {
    M m;
    try {
        feed(m, bytes);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(HttpStatus, ReasonPhrasesOfTheOneTable) {
    EXPECT_EQ(comm::http_status_reason(200), "OK");
    EXPECT_EQ(comm::http_status_reason(405), "Method Not Allowed");
    EXPECT_EQ(comm::http_status_reason(530), "User access denied");
    for (unsigned code : {306u, 308u, 429u, 0u, 600u})
        EXPECT_EQ(comm::http_status_reason(code), "") << code;
    // Comparing addresses shows that both functions hand out the same stored text and not equal
    // copies.
    EXPECT_EQ(&comm::http_status_reason(404), &comm::http_status_codes::find(404)) << "one table";
}

TEST(HttpObject, HeaderNamesIgnoreCaseKeepTheirFirstSpellingAndRenderInThatOrder) {
    http_reply r;
    r.set_header("content-type", "a");
    r.set_header("Content-Type", "b");
    // The pair shows how case is folded for sorting: '_' is 95, above 'A' (65) but below 'a' (97),
    // so "XA" comes before "X_Z" only if letters compare as upper case.
    r.set_header("X_Z", "1");
    r.set_header("XA", "2");
    ASSERT_EQ(r.headers().count("CONTENT-TYPE"), 1u);
    EXPECT_EQ(r.headers().find("Content-Type")->first, "content-type");
    EXPECT_EQ(r.get_header("CONTENT-type"), "b");
    EXPECT_EQ(r.get_header("Absent"), "");
    std::vector<std::string> names;
    for (auto const& h : r.headers())
        names.push_back(h.first);
    // Server was never set here; a new reply brings it along.
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "Server", "XA", "X_Z"}))
        << "'_' sorts after every letter";
}

TEST(HttpObject, SetHeaderRefusesNamesAndValuesThatWouldSplitTheHead) {
    struct row {
        std::string name, value;
    };
    // The last value is built with an explicit length, since a plain literal would end at its zero
    // byte and be accepted as "x".
    std::vector<row> const rows = {{"", "v"},     {"A:B", "v"},  {"A", "x\r\nInjected: 1"},
                                   {"A", "x\ny"}, {"A\rB", "v"}, {"A", std::string("x\0y", 3)}};
    for (auto const& r : rows) {
        http_request m;
        EXPECT_THROW(m.set_header(r.name, r.value), applog::assertion_failure) << r.name << "=" << r.value;
        // The one header is the default User-Agent of a new request.
        EXPECT_EQ(m.headers().size(), 1u) << "nothing stored";
    }
}

TEST(HttpObject, ParseUrlSplitsHostAndUri) {
    struct row {
        char const* url;
        char const* host;
        char const* uri;
    };
    // The host is put in lower case while the path keeps its letters and its fragment. A port goes
    // only when it is the default of that very scheme: 80 goes for http but stays for https, and
    // "080" stays although its number is 80.
    std::vector<row> const rows = {
        {"HTTPS://Example.COM", "example.com", "/"},
        {"http://Example.com:80/A?k=V#f", "example.com", "/A?k=V#f"},
        {"https://h:80/x", "h:80", "/x"},
        {"http://h:080/", "h:080", "/"},
        {"https://h:443", "h", "/"},
    };
    for (auto const& r : rows) {
        auto const [host, uri] = http_request::parse_url(r.url);
        EXPECT_EQ(host, r.host) << r.url;
        EXPECT_EQ(uri, r.uri) << r.url;
    }
    struct bad {
        char const* url;
        char const* error;
    };
    // A port without a name before it counts as no host, and a space is refused with the same
    // error as a line break.
    std::vector<bad> const bads = {
        {"ftp://h/", "invalid url (unknown protocol)"},
        {"http:///p", "invalid url (no host specified)"},
        {"http://:8080/", "invalid url (no host specified)"},
        {"http://h/a\r\nX: 1", "invalid url (control character)"},
        {"http://h/a b", "invalid url (control character)"},
    };
    for (auto const& b : bads) {
        try {
            http_request::parse_url(b.url);
            // Without this a url that wrongly parses would pass the row unnoticed.
            ADD_FAILURE() << b.url << " parsed";
        } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), b.error) << b.url;
        }
    }
}

TEST(HttpObject, RequestFromUrlRendersItsLineAndDefaultHeaders) {
    http_request r("http://h/x");
    EXPECT_EQ(r.get_header("Host"), "h");
    EXPECT_EQ(r.get_header("User-Agent"), "Mozilla/5.0");
    std::string const head = whole(drain(r.render(4096, true).first));
    // Connection and Keep-Alive are not stored in the message but added by render, at their places
    // in the name order.
    EXPECT_EQ(head, "GET /x HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\nKeep-Alive: 300\r\n"
                    "User-Agent: Mozilla/5.0\r\n\r\n");
    // Setting content turns the GET into a POST and leaves the uri as it was.
    r.set_content(json::string("abc"), std::string("text/plain"));
    EXPECT_EQ(r.get_method(), "POST");
    EXPECT_EQ(whole(drain(r.render(4096, false).first)).substr(0, 17), "POST /x HTTP/1.1\r");
}

// A head's lines in name order whatever the letter case: a message's own Connection and Keep-Alive keep
// their names and take the connection's values, or Keep-Alive goes on a closing connection; an own
// "expect: 100-continue" holds the body back.
TEST(HttpObject, OwnConnectionHeadersAndExpectInAnyCase) {
    struct row {
        std::vector<std::pair<char const*, char const*>> own;
        bool keep_alive;
        char const* head;
        bool holds_body;
    };
    // The last two rows differ in more than the name's case: "expect" with the exact value
    // "100-continue" holds the body, whereas "100-Continue" does not, so its "abc" follows the
    // head at once. Header names ignore case here, but this value doesn't.
    row const rows[] = {
        {{{"connection", "Upgrade"}, {"keep-alive", "9"}},
         true,
         "GET /x HTTP/1.1\r\nconnection: keep-alive\r\nHost: h\r\nkeep-alive: 300\r\n"
         "User-Agent: Mozilla/5.0\r\n\r\n",
         false},
        {{{"connection", "Upgrade"}, {"keep-alive", "9"}},
         false,
         "GET /x HTTP/1.1\r\nconnection: close\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
         false},
        {{{"expect", "100-continue"}, {"a", "1"}},
         false,
         "POST /x HTTP/1.1\r\na: 1\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: "
         "text/plain\r\nexpect: 100-continue\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
         true},
        {{{"Expect", "100-Continue"}},
         true,
         "POST /x HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\nContent-Type: "
         "text/plain\r\nExpect: 100-Continue\r\nHost: h\r\nKeep-Alive: 300\r\nUser-Agent: "
         "Mozilla/5.0\r\n\r\nabc",
         false},
    };
    for (row const& r : rows) {
        http_request q("http://h/x");
        for (auto const& [name, value] : r.own)
            q.set_header(name, value);
        // Leaves out the first letter to match both spellings. The row's expected head thus also
        // tells whether the request gets a body.
        bool const expects = std::string(r.head).find("xpect") != std::string::npos;
        if (expects) q.set_content(json::string("abc"), std::string("text/plain"));
        auto const rendered = q.render(4096, r.keep_alive);
        // The second part of the result is a callable that is set only when the body is held back.
        EXPECT_EQ(static_cast<bool>(rendered.second), r.holds_body) << r.head;
        if (!r.holds_body) {
            EXPECT_EQ(whole(drain(rendered.first)), r.head);
            continue;
        }
        // A held body leaves the head alone in the first delivery; the writer is not asked again, as
        // its next delivery waits for the reply.
        std::string head;
        rendered.first([&head](std::vector<stdx::binary> const& batch) {
            for (auto const& b : batch)
                if (b.data()) head += text_of(b);
        });
        EXPECT_EQ(head, r.head);
    }
}

// The date text is right for every second, in any order of calls.
TEST(HttpObject, DatesOfSeveralSeconds) {
    struct row {
        std::time_t t;
        char const* text; // email.utils.formatdate(t, usegmt=True)
    };
    // The times step on by one second, jump back to 1970, cross a leap day and return to the
    // first, so a text remembered from an earlier call would show up as a wrong date.
    row const rows[] = {
        {1797361964, "Tue, 15 Dec 2026 19:12:44 GMT"}, {1797361965, "Tue, 15 Dec 2026 19:12:45 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1797361964, "Tue, 15 Dec 2026 19:12:44 GMT"},
    };
    for (row const& r : rows)
        EXPECT_EQ(comm::http_date(std::chrono::system_clock::from_time_t(r.t)), r.text) << r.t;
}

TEST(HttpObject, UrlDecodeAndEncode) {
    struct row {
        char const* in;
        char const* out;
    };
    // A percent sign with fewer than two characters behind it stays as it is, as in "100%" and
    // "%4". With two characters behind it that are not both hex digits, decoding throws, as the
    // next loop shows.
    for (auto const& r :
         std::vector<row>{{"a+b%41", "a bA"}, {"100%", "100%"}, {"%4", "%4"}, {"%2e%2E", ".."}})
        EXPECT_EQ(comm::url_decode(r.in), r.out) << r.in;
    for (char const* bad : {"%zz", "%4g", "a%g1"})
        EXPECT_THROW(comm::url_decode(bad), boost::bad_lexical_cast) << bad;
    // Encoding works byte by byte with lower-case digits, so a two-byte UTF-8 letter gives two
    // escapes. The flag only chooses between "%20" and "+" for a space.
    EXPECT_EQ(comm::url_encode("a b/\xc3\xa9", false), "a%20b%2f%c3%a9");
    EXPECT_EQ(comm::url_encode("a b/\xc3\xa9", true), "a+b%2f%c3%a9");
    // Byte 1 is escaped, while 0x7f and '~' pass unchanged.
    EXPECT_EQ(comm::url_encode("#%&+=?\\\x01\x7f~", false), "%23%25%26%2b%3d%3f%5c%01\x7f~");
}

TEST(HttpObject, RequestLines) {
    struct row {
        char const* line;
        char const* method;
        char const* uri;
        char const* version;
        char const* error;
    };
    // The uri is what lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a
    // b", and it is stored without decoding. The method keeps its case. A line with a single space
    // has no uri, and one that starts with a space has no method.
    std::vector<row> const rows = {
        {"GET /a%20b?c=d HTTP/1.1", "GET", "/a%20b?c=d", "1.1", nullptr},
        {"get / HTTP/1.0", "get", "/", "1.0", nullptr},
        {"GET /a b HTTP/1.1", "GET", "/a b", "1.1", nullptr},
        {"GET HTTP/1.1", nullptr, nullptr, nullptr, "invalid http request"},
        {"GET", nullptr, nullptr, nullptr, "invalid http request"},
        {" GET / HTTP/1.1", nullptr, nullptr, nullptr, "invalid http request"},
        {"GET / HTTP/2.0", nullptr, nullptr, nullptr, "unsupported http version"},
        {"", nullptr, nullptr, nullptr, "invalid http request"},
    };
    for (auto const& r : rows) {
        http_request m;
        std::string const bytes = std::string(r.line) + "\r\n\r\n";
        // Error rows must leave the loop here, as their other texts are null pointers.
        if (r.error) {
            EXPECT_EQ(error_of<http_request>(bytes), r.error) << r.line;
            continue;
        }
        EXPECT_TRUE(feed(m, bytes).first) << r.line;
        EXPECT_EQ(m.get_method(), r.method);
        EXPECT_EQ(m.uri(), r.uri);
        EXPECT_EQ(m.version(), r.version);
    }
}

TEST(HttpObject, StatusLines) {
    struct row {
        char const* line;
        unsigned status;
        char const* reason;
        char const* error;
    };
    // Runs of spaces inside the reason shrink to one. A missing reason stays empty and is not
    // filled in from the status table.
    std::vector<row> const rows = {
        {"HTTP/1.1 404", 404, "", nullptr},
        {"HTTP/1.1 200 all  is   well", 200, "all is well", nullptr},
        {"HTTP/1.0 500 Oops", 500, "Oops", nullptr},
        {"HTTP/1.2 200 OK", 0, nullptr, "unrecognized http version"},
        {"HTTP/1.1", 0, nullptr, "invalid http reply code"},
        {" HTTP/1.1 200 OK", 0, nullptr, "unrecognized http version"},
    };
    for (auto const& r : rows) {
        // The zero length lets the reply complete at its head; without it the body would run on to
        // the end of the connection and feed() would answer false.
        std::string const bytes = std::string(r.line) + "\r\nContent-Length: 0\r\n\r\n";
        if (r.error) {
            EXPECT_EQ(error_of<http_reply>(bytes), r.error) << r.line;
            continue;
        }
        http_reply m;
        EXPECT_TRUE(feed(m, bytes).first) << r.line;
        EXPECT_EQ(m.status(), r.status);
        EXPECT_EQ(m.reason(), r.reason);
    }
    // feed() takes its message by non-const reference, which a temporary can't bind to; the
    // dereferenced pointer can, and it lives until the statement ends.
    EXPECT_THROW(feed(*std::make_unique<http_reply>(), "HTTP/1.1 2x0 OK\r\n\r\n"), boost::bad_lexical_cast);
}

TEST(HttpObject, HeaderLinesTrimRepeatAndFail) {
    http_request m;
    // Names and values lose blanks and tabs at both ends, a bare line feed ends a line as well,
    // and the repeated name overwrites the value but keeps the first spelling.
    EXPECT_TRUE(feed(m, "GET / HTTP/1.1\r\n  X-A :  b c  \r\nx-a: 2\r\nY:\t3\n\r\n").first);
    ASSERT_EQ(m.headers().count("X-A"), 1u);
    EXPECT_EQ(m.headers().find("x-a")->first, "X-A");
    EXPECT_EQ(m.get_header("X-A"), "2");
    EXPECT_EQ(m.get_header("Y"), "3");
    EXPECT_EQ(m.get_header("User-Agent"), "Mozilla/5.0") << "the default stays when the client sends none";
    EXPECT_EQ(error_of<http_request>("GET / HTTP/1.1\r\nNoColon\r\n\r\n"), "invalid http header");
    http_reply r;
    EXPECT_TRUE(feed(r, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").first);
    EXPECT_EQ(r.get_header("Server"), "Corvantis, Inc.");
}

TEST(HttpObject, AHeadFedAtEverySplitParsesAsWhole) {
    std::string const bytes =
        "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Long: abc def\r\n\r\nhelloNEXT";
    // Cuts the text into three parts at a and b, which also yields empty parts and cuts inside a
    // line break. Every seventh a tries each b, the others step by 13, to keep the number of runs
    // down.
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
        for (std::size_t b = a; b <= bytes.size(); b += (a % 7 == 0 ? 1 : 13)) {
            std::vector<std::string> parts = {bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)};
            http_request m;
            bool head_done = false, body_done = false;
            std::string rest;
            for (auto const& part : parts) {
                auto pos = part.cbegin();
                if (!head_done) {
                    if (m.parse_headers(part, pos)) {
                        // While the head is open the parser must have consumed the whole part,
                        // since the loop moves on and never offers those bytes again.
                        EXPECT_TRUE(pos == part.cend());
                        continue;
                    }
                    head_done = true;
                }
                // Goes on from the same position, so body bytes in the part that ended the head
                // are used. The position may also be at the end, when the cut falls right behind
                // the blank line.
                if (!body_done) body_done = !m.parse_some_content(part, pos);
                // Once the body is complete, the bytes behind it in this part and the whole of
                // later parts must come out untouched.
                if (body_done) rest += std::string(pos, part.cend());
            }
            ASSERT_TRUE(body_done) << "split at " << a << "," << b;
            EXPECT_EQ(m.uri(), "/p?q=1");
            EXPECT_EQ(m.get_header("X-Long"), "abc def") << "split at " << a << "," << b;
            EXPECT_EQ(body_of(m), "hello");
            EXPECT_EQ(rest, "NEXT");
        }
    }
}

TEST(HttpObject, BodiesByLengthChunksAndConnectionEnd) {
    struct row {
        char const* what;
        std::string bytes;
        bool complete;
        std::string body;
        std::string rest;
    };
    // Chunk sizes are hex, so "A" announces ten bytes. Extensions and trailers are consumed but
    // don't become body. Only the value "chunked" alone, in either case, selects chunks: "gzip,
    // chunked" falls back to the length 2 and leaves "c". The last row's leading line break closes
    // the head at once, so the GET line behind it is left over.
    std::vector<row> const rows = {
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nX", true, "hello", "X"},
        {"chunk extension and upper-case digits",
         "Transfer-Encoding: Chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", true,
         "hello0123456789", ""},
        {"trailers", "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nT: 1\r\nU: 2\r\n\r\nX", true, "a",
         "X"},
        {"chunked waits for the blank line", "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", false, "",
         ""},
        {"gzip, chunked falls to Content-Length",
         "Transfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\nabc", true, "ab", "c"},
        {"zero length", "Content-Length: 0\r\n\r\n", true, "", ""},
        {"short", "Content-Length: 10\r\n\r\nabcd", false, "", ""},
        {"no length: a request ends at its head", "\r\nGET / HTTP/1.1\r\n", true, "", "GET / HTTP/1.1\r\n"},
    };
    for (auto const& r : rows) {
        http_request m;
        auto const [complete, rest] = feed(m, "POST / HTTP/1.1\r\n" + r.bytes);
        EXPECT_EQ(complete, r.complete) << r.what;
        // The body of an incomplete row is still open, so its empty expected texts are not
        // compared.
        if (!complete) continue;
        EXPECT_EQ(body_of(m), r.body) << r.what;
        EXPECT_EQ(rest, r.rest) << r.what;
    }
    // The rest of a counted body in a later call; bytes behind it stay.
    http_request m;
    std::string const first = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd";
    EXPECT_FALSE(feed(m, first).first);
    EXPECT_FALSE(m.get_content().is_complete()) << "the replay follows the body still to come";
    // Six bytes complete the ten announced, four of which came with the head.
    std::string const second = "efghijNEXT";
    auto pos = second.cbegin();
    EXPECT_FALSE(m.parse_some_content(second, pos));
    EXPECT_EQ(std::string(pos, second.cend()), "NEXT");
    EXPECT_EQ(body_of(m), "abcdefghij");
    EXPECT_EQ(body_of(m), "abcdefghij") << "every call replays";
}

TEST(HttpObject, ReplyBodiesEndWithTheConnectionOrNotAtAll) {
    http_reply r;
    std::string const head = "HTTP/1.1 200 OK\r\n\r\nab";
    EXPECT_FALSE(feed(r, head).first) << "no length: every byte is body";
    // An empty piece tells the parser that the connection has ended, which completes a body
    // without a length.
    std::string const none;
    auto pos = none.cbegin();
    EXPECT_FALSE(r.parse_some_content(none, pos)) << "the final call ends it";
    EXPECT_EQ(body_of(r), "ab");

    // The flag marks a reply to a HEAD request: its length of 50 describes a body that is not
    // sent, so the bytes behind the head already belong to the next reply.
    http_reply head_reply(true);
    std::string const bytes = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nHTTP/1.1 200 OK";
    auto const [complete, rest] = feed(head_reply, bytes);
    EXPECT_TRUE(complete);
    EXPECT_EQ(rest, "HTTP/1.1 200 OK") << "a reply to HEAD consumes no byte";

    http_reply fresh;
    EXPECT_TRUE(fresh.get_content().is_complete()) << "before the body, an ended empty stream";
}

TEST(HttpObject, BoundsAndMalformedLengthsAreHeadErrors) {
    struct row {
        char const* what;
        std::string bytes;
        char const* error;
    };
    std::string many_headers;
    // The condition is <= to make one line more than the bound allows.
    for (std::size_t i = 0; i <= http_object::max_header_lines; ++i)
        many_headers += "X" + std::to_string(i) + ": 1\r\n";
    // Forty lines of about 8000 bytes make a head of over 320000 bytes, while each line and the
    // number of lines stay within their own bounds, so only the total can fail.
    std::string many_small;
    for (std::size_t i = 0; i < 40; ++i)
        many_small += "X" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    // Each size sits just past its bound. 16777217 is 16 MiB plus one, and the chunk size 1000001
    // is the same number in hex; chunk size 100000000 is 2 to the power of 32, the first that
    // needs more than 32 bits. A length beyond 32 bits is reported as too large, a chunk size
    // beyond them as invalid.
    std::vector<row> const rows = {
        {"Content-Length -1", "Content-Length: -1\r\n\r\n", "invalid content length"},
        {"Content-Length +5", "Content-Length: +5\r\n\r\nabcde", "invalid content length"},
        {"Content-Length 0x10", "Content-Length: 0x10\r\n\r\n", "invalid content length"},
        {"Content-Length 1 2", "Content-Length: 1 2\r\n\r\n", "invalid content length"},
        {"Content-Length empty", "Content-Length:\r\n\r\n", "invalid content length"},
        {"Content-Length over the body bound", "Content-Length: 16777217\r\n\r\n", "http body too large"},
        {"Content-Length beyond 32 bits", "Content-Length: 99999999999999999999\r\n\r\n",
         "http body too large"},
        {"chunk size zz", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size"},
        {"chunk size ;ext", "Transfer-Encoding: chunked\r\n\r\n;x\r\n", "invalid chunk size"},
        {"chunk size beyond 32 bits", "Transfer-Encoding: chunked\r\n\r\n100000000\r\n",
         "invalid chunk size"},
        {"chunk over the body bound", "Transfer-Encoding: chunked\r\n\r\n1000001\r\n", "http body too large"},
        {"over-long line", "X: " + std::string(http_object::max_line_length, 'a') + "\r\n\r\n",
         "http line too long"},
        {"too many header lines", many_headers + "\r\n", "too many http headers"},
        {"over-large head", many_small + "\r\n", "http head too large"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(error_of<http_request>("POST / HTTP/1.1\r\n" + r.bytes), r.error) << r.what;

    // An endless chunked body fails once it passes the bound.
    http_request m;
    m.set_max_body_size(100);
    std::string const head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_FALSE(feed(m, head).first);
    // The size line "20" is hex for the 32 bytes that follow. Three chunks make 96 bytes, and the
    // fourth would make 128, over the bound of 100.
    std::string const chunk = "20\r\n" + std::string(32, 'x') + "\r\n";
    std::string error;
    for (int i = 0; i < 10 && error.empty(); ++i) {
        auto pos = chunk.cbegin();
        try {
            m.parse_some_content(chunk, pos);
        } catch (std::logic_error const& e) {
            error = e.what();
            EXPECT_EQ(i, 3) << "three chunks of 32 fit in 100 bytes, the fourth does not";
        }
    }
    EXPECT_EQ(error, "http body too large");
}

TEST(HttpObject, KeepAliveRules) {
    struct row {
        char const* head;
        bool keep;
    };
    // Without a Connection header the version decides: 1.0 closes and 1.1 keeps. The value is
    // compared as a whole and without regard to case, so the list "keep-alive, Upgrade" doesn't
    // count as keep-alive even on 1.1.
    for (auto const& r :
         std::vector<row>{{"GET / HTTP/1.0\r\n\r\n", false},
                          {"GET / HTTP/1.1\r\n\r\n", true},
                          {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
                          {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                          {"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", false}}) {
        http_request m;
        feed(m, r.head);
        EXPECT_EQ(m.keep_alive(), r.keep) << r.head;
    }
    EXPECT_TRUE(http_reply().keep_alive());
}

TEST(HttpObject, RenderWithAndWithoutKeepAliveAndTwice) {
    http_reply r;
    // A new reply starts out as a server error, so a status has to be set before it can report
    // success.
    EXPECT_EQ(r.status(), 500u);
    EXPECT_EQ(r.reason(), "Internal Server Error");
    r.set_status(200);
    // Render must replace this value with its own 300, or drop the header when the connection
    // closes.
    r.set_header("Keep-Alive", "9");
    r.set_content(json::string("{\"a\":1}"), std::string("application/json"));
    std::string const kept = whole(drain(r.render(16384, true).first));
    // A pattern is needed because the Date header changes with each run; the rest of the head is
    // fixed text in name order.
    std::regex const head_re(
        "HTTP/1\\.1 200 OK\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
        "Content-Length: 7\r\nContent-Type: application/json\r\n"
        "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
        "Keep-Alive: 300\r\nServer: Corvantis, Inc\\.\r\n\r\n\\{\"a\":1\\}");
    EXPECT_TRUE(std::regex_match(kept, head_re)) << kept;
    std::string const closed = whole(drain(r.render(16384, false).first));
    EXPECT_NE(closed.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(closed.find("Keep-Alive"), std::string::npos) << closed;
    EXPECT_EQ(closed.substr(closed.size() - 7), "{\"a\":1}") << "a second render has the whole body again";
    // Unlike Connection and Keep-Alive, a Date or Cache-Control set by the owner is kept, and
    // render's default is not added beside it.
    r.set_header("Date", "x");
    r.set_header("Cache-Control", "max-age=1");
    std::string const own = whole(drain(r.render(16384, true).first));
    EXPECT_NE(own.find("Cache-Control: max-age=1\r\n"), std::string::npos);
    EXPECT_NE(own.find("Date: x\r\n"), std::string::npos);
    EXPECT_EQ(comm::http_date(std::chrono::system_clock::from_time_t(1797361964)),
              "Tue, 15 Dec 2026 19:12:44 GMT");
}

TEST(HttpObject, ContentSettersAndPieceSizes) {
    http_reply r;
    r.set_content(stdx::binary("abcde", 5), std::string("text/html"));
    EXPECT_EQ(r.get_header("Content-Type"), "text/html");
    EXPECT_EQ(r.get_header("Content-Length"), "5");
    json::binary_pusher unsized;
    // The inner catch checks the text and throws again, so that the outer macro still sees the
    // exception. The content is refused because Content-Length comes from the size the pusher
    // announces, and this one has none.
    EXPECT_THROW(
        try { r.set_push_content(unsized); } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), "must have size of pushed content");
            throw;
        },
        std::logic_error);
    EXPECT_EQ(r.get_header("Content-Length"), "5") << "the previous body stays";

    // A pull body of 40000 bytes in 1000-byte pieces, without announced size.
    json::binary_puller source;
    auto made = std::make_shared<int>(0);
    source.set_handler([made]() -> boost::optional<stdx::binary> {
        // Forty pieces of 1000 bytes, then the end. The counter is shared with the test, which
        // reads it after the renders.
        if (*made == 40) return boost::none;
        ++*made;
        return stdx::binary(std::string(1000, 'p'));
    });
    r.set_pull_content(source);
    // The source announced no size, so the length can be known only after it has been read to its
    // end.
    EXPECT_EQ(r.get_header("Content-Length"), "40000");
    for (std::size_t piece : {16384u, 4096u}) {
        auto const parts = drain(r.render(piece, true).first);
        ASSERT_GE(parts.size(), 2u);
        // Deliveries are filled until they reach the piece size, so all but the last are at least
        // that long. The last is under piece + 1000, since one source piece is the most that can
        // overshoot.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            EXPECT_GE(parts[i].size(), piece) << "delivery " << i << " of pieces of " << piece;
        EXPECT_LT(parts.back().size(), piece + 1000);
        // The 4 is the blank line's two line breaks, which leaves only the body in the count.
        EXPECT_EQ(whole(parts).size() - whole(parts).find("\r\n\r\n") - 4, 40000u);
    }
    EXPECT_EQ(*made, 40) << "the source is drained once";

    // A push body: pieces pushed before and after the render flow after the head.
    json::binary_pusher pushed{boost::optional<std::size_t>(7)};
    r.set_push_content(pushed);
    EXPECT_EQ(r.get_header("Content-Length"), "7");
    pushed(stdx::binary("abc", 3));
    auto writer = r.render(4096, true).first;
    pushed(stdx::binary("defg", 4));
    pushed();
    std::string const out = whole(drain(writer));
    // The last 11 characters are the four that end the head plus the seven of the body.
    EXPECT_EQ(out.substr(out.size() - 11), "\r\n\r\nabcdefg");
    std::string const again = whole(drain(r.render(4096, true).first));
    EXPECT_EQ(again.substr(again.size() - 7), "abcdefg");
}

// The request's writer and the reply's parser are tied together by stage_two: the parser calls it
// when the start line has come, and it lets the held body go or ends the writer.
TEST(HttpObject, ContinueHoldsTheBodyUntilTheInterimReply) {
    for (bool interim : {true, false}) {
        http_request req("http://h/up");
        req.set_header("Expect", "100-continue");
        json::binary_pusher body{boost::optional<std::size_t>(4)};
        req.set_push_content(body, std::string("text/plain"));
        auto [writer, stage_two] = req.render(4096, true);
        ASSERT_TRUE(stage_two);
        std::vector<std::string> got;
        bool ended = false;
        // The writer may keep this callback and call it later, so the results are gathered in
        // variables that outlive the pull.
        auto pull = [&] {
            writer([&](std::vector<stdx::binary> const& batch) {
                for (auto const& b : batch) {
                    if (!b.data())
                        ended = true;
                    else
                        got.push_back(text_of(b));
                }
            });
        };
        pull();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(0, 17), "POST /up HTTP/1.1");
        // This pull gets no answer yet. Its callback stays pending while the whole body is pushed,
        // so anything that reaches got before the reply is parsed would be a body sent too early.
        pull(); // waits for the reply
        body(stdx::binary("body", 4));
        body();
        EXPECT_EQ(got.size(), 1u) << "no body before the reply's start line";
        http_reply reply;
        std::string const bytes =
            interim ? "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                    : "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
        auto pos = bytes.cbegin();
        // With the interim reply the parser skips the 100 head and goes on to the 200 in the same
        // call, so the test never sees status 100. With the 417 the first head is already the
        // final one.
        EXPECT_FALSE(reply.parse_headers(bytes, pos, stage_two));
        EXPECT_FALSE(reply.parse_some_content(bytes, pos));
        if (interim) {
            EXPECT_EQ(reply.status(), 200u);
            EXPECT_EQ(body_of(reply), "ok");
            // The first entry is the head from the first pull, so the body is whatever follows it.
            EXPECT_EQ(whole(std::vector<std::string>(got.begin() + 1, got.end())), "body");
            EXPECT_TRUE(ended);
        } else {
            EXPECT_EQ(reply.status(), 417u);
            EXPECT_EQ(got.size(), 1u) << "a refused continue ends the writer after the head";
            EXPECT_TRUE(ended);
        }
    }
}

TEST(HttpObject, CredentialHeadersAreMaskedInHeadLogLines) {
    comm_test::captured_log log;
    http_request m;
    // The parsed request and the rendered one below take different ways to the log, and both have
    // to mask.
    feed(m, "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: sid=123\r\nX: seen\r\n\r\n");
    http_request out("http://h/");
    out.set_header("Proxy-Authorization", "Basic c2VjcmV0");
    drain(out.render(4096, true).first);
    auto const all = log.sink->lines_with("http_object: ");
    ASSERT_FALSE(all.empty());
    // Shows that header lines are logged at all; without it the empty results below would prove
    // nothing.
    EXPECT_FALSE(log.sink->lines_with("X: seen").empty());
    EXPECT_TRUE(log.sink->lines_with("c2VjcmV0").empty()) << "credential in a log line";
    EXPECT_TRUE(log.sink->lines_with("sid=123").empty()) << "cookie in a log line";
    // The search text is also the tail of "Proxy-Authorization: <STRING>", so the two lines are
    // one from each message.
    EXPECT_EQ(log.sink->lines_with("Authorization: <STRING>").size(), 2u);
}

} // namespace
