// The HTTP message reader on any bytes, as a request stream (first byte even) or a reply stream (odd),
// fed in chunks whose sizes the next bytes choose: it refuses with std::logic_error (or, for a reply's
// status code that is no number, boost::bad_lexical_cast) or reads messages one after another, and the
// messages it reads (first line, headers, body) and where it stops are the same whether the bytes come in
// those chunks or all at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "comm/http_object.hpp"
#include "fuzz_common.hpp"

namespace {

void describe(std::string& out, comm::http_request const& m) {
    out += "request " + m.get_method() + ' ' + m.uri() + ' ' + m.version() + '\n';
}

void describe(std::string& out, comm::http_reply const& m) {
    out += "reply " + std::to_string(m.status()) + ' ' + m.reason() + '\n';
}

template <class M> void record(std::string& out, M const& m) {
    describe(out, m);
    for (auto const& [name, value] : m.headers())
        out += name + ": " + value + '\n';
    json::string_pusher body = m.get_content();
    if (!body.is_complete()) fuzz::fault("a complete message whose body stream is open");
    std::string const text = body.final_value().str();
    out += "body " + std::to_string(text.size()) + ':' + text + '\n';
}

// Every message of the stream, then how it ended: "end", "open head", "open body" or the refusal.
template <class M> std::string read_stream(std::vector<std::string> const& parts) {
    std::string out;
    auto m = std::make_unique<M>();
    bool head = false;
    try {
        for (std::string const& part : parts) {
            auto pos = part.cbegin();
            for (;;) {
                if (!head) {
                    if (m->parse_headers(part, pos)) break;
                    head = true;
                }
                // A call without unread bytes would end a body that runs to the end of the connection.
                if (pos == part.cend()) break;
                if (m->parse_some_content(part, pos)) break;
                record(out, *m);
                m = std::make_unique<M>();
                head = false;
            }
        }
        if (!head) {
            out += "open head";
            return out;
        }
        std::string const none;
        auto pos = none.cbegin();
        if (m->parse_some_content(none, pos)) {
            out += "open body";
            return out;
        }
        record(out, *m);
        out += "end";
    } catch (std::logic_error const& e) {
        out += std::string("refused: ") + e.what();
    } catch (boost::bad_lexical_cast const&) {
        out += "refused: bad_lexical_cast";
    }
    return out;
}

template <class M> void check(fuzz::chunking const& c) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0, i = 0; at < c.body.size(); ++i) {
        std::size_t const n = std::min(c.sizes[i % c.sizes.size()], c.body.size() - at);
        chunks.push_back(c.body.substr(at, n));
        at += n;
    }
    std::string const chunked = read_stream<M>(chunks);
    std::string const whole = read_stream<M>({c.body});
    if (chunked != whole) {
        std::fprintf(stderr, "chunked:\n%s\nwhole:\n%s\n", chunked.c_str(), whole.c_str());
        fuzz::fault("the chunked and the whole reading differ");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    bool const reply = data[0] & 1;
    fuzz::chunking const c = fuzz::split(data + 1, size - 1);
    if (c.sizes.empty()) return 0;
    if (reply)
        check<comm::http_reply>(c);
    else
        check<comm::http_request>(c);
    return 0;
}
