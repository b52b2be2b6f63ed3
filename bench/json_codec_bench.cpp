// Decoding and encoding the same JSON documents with the engine's streaming codec, nlohmann-json and
// RapidJSON, side by side:
//   mixed    one 1 MB document of nested objects, arrays, strings with escapes and numbers
//   array    one 10 MB array of small objects
//   messages many 200-byte messages, each decoded or encoded on its own
// Ours_Decode is the whole-text decoder (one chunk); Ours_DecodeChunks feeds 4096-byte chunks as a
// connection does. Ours_PullEncode and Ours_PushEncode are the streaming encoders with the protocol's
// buffer (4096 bytes, copy threshold 1024); Ours_Write is the whole-value writer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace {

struct rng {
    unsigned long long s = 88172645463325252ULL;
    unsigned next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<unsigned>(s);
    }
};

std::string word(rng& r, int n) {
    static char const letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string w;
    for (int i = 0; i < n; ++i)
        w.push_back(letters[r.next() % 26]);
    return w;
}

void mixed_value(std::string& out, rng& r, int depth) {
    unsigned const k = r.next() % (depth > 4 ? 6 : 8);
    char buf[64];
    switch (k) {
    case 0:
        out += "null";
        break;
    case 1:
        out += (r.next() & 1) ? "true" : "false";
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(r.next() % 2000000) - 1000000);
        out += buf;
        break;
    case 3:
        std::snprintf(buf, sizeof buf, "%.6g", (r.next() % 1000000) / 997.0);
        out += buf;
        break;
    case 4:
        out += "\"" + word(r, 3 + r.next() % 20) + "\"";
        break;
    case 5:
        out += "\"line\\nwith \\\"quotes\\\" and \\u00e9 " + word(r, 8) + "\"";
        break;
    case 6: {
        out += "[";
        int const n = 1 + r.next() % 8;
        for (int i = 0; i < n; ++i) {
            if (i) out += ",";
            mixed_value(out, r, depth + 1);
        }
        out += "]";
        break;
    }
    default: {
        out += "{";
        int const n = 1 + r.next() % 8;
        for (int i = 0; i < n; ++i) {
            if (i) out += ",";
            out += "\"" + word(r, 2 + r.next() % 10) + std::to_string(i) + "\":";
            mixed_value(out, r, depth + 1);
        }
        out += "}";
    }
    }
}

std::string mixed_doc() {
    rng r;
    std::string out = "[";
    while (out.size() < 1000000) {
        if (out.size() > 1) out += ",";
        mixed_value(out, r, 0);
    }
    return out + "]";
}

std::string small_object(rng& r, int i) {
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "{\"id\":%d,\"name\":\"%s\",\"active\":%s,\"score\":%.3f,\"tags\":[\"%s\",\"%s\"],\"parent\":null}",
        i, word(r, 10).c_str(), (r.next() & 1) ? "true" : "false", (r.next() % 100000) / 7.0,
        word(r, 4).c_str(), word(r, 6).c_str());
    return buf;
}

std::string array_doc() {
    rng r;
    std::string out = "[";
    for (int i = 0; out.size() < 10000000; ++i) {
        if (i) out += ",";
        out += small_object(r, i);
    }
    return out + "]";
}

std::vector<std::string> messages() {
    rng r;
    std::vector<std::string> v;
    for (int i = 0; i < 5000; ++i) {
        std::string m = "{\"type\":1,\"id\":" + std::to_string(i) + ",\"method\":\"" + word(r, 12) +
                        "\",\"args\":{\"path\":\"/photos/" + word(r, 20) +
                        ".jpg\",\"album\":" + std::to_string(r.next() % 10000) + ",\"tags\":[\"" +
                        word(r, 6) + "\",\"" + word(r, 7) + "\"],\"rating\":" + std::to_string(r.next() % 5) +
                        ".5,\"flag\":true,\"note\":\"" + word(r, 40) + "\"}}";
        v.push_back(m);
    }
    return v;
}

std::vector<std::string> const& docs(int which) {
    static std::vector<std::string> const mixed{mixed_doc()};
    static std::vector<std::string> const array{array_doc()};
    static std::vector<std::string> const msgs = messages();
    return which == 0 ? mixed : which == 1 ? array : msgs;
}

std::size_t total_bytes(std::vector<std::string> const& d) {
    std::size_t n = 0;
    for (auto const& s : d)
        n += s.size();
    return n;
}

void label(benchmark::State& st, int which) {
    static char const* names[] = {"mixed 1MB", "array 10MB", "messages 200B"};
    st.SetLabel(names[which]);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total_bytes(docs(which))));
}

// ---- decoding

void Ours_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    for (auto _ : st)
        for (auto const& s : d)
            benchmark::DoNotOptimize(json::decode_json(s.data(), s.size()));
    label(st, static_cast<int>(st.range(0)));
}

void Ours_DecodeChunks(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& s : d) {
            json::value_pusher result;
            auto fn = json::push_decode_json([&](json::value_pusher const& v) { result = v; });
            for (std::size_t i = 0; i < s.size(); i += 4096) {
                std::string chunk = s.substr(i, 4096);
                json::decoder_input_type in(chunk);
                fn(in);
            }
            benchmark::DoNotOptimize(result.to_value());
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

void Nlohmann_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    for (auto _ : st)
        for (auto const& s : d)
            benchmark::DoNotOptimize(nlohmann::json::parse(s));
    label(st, static_cast<int>(st.range(0)));
}

void Rapid_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& s : d) {
            rapidjson::Document doc;
            doc.Parse(s.data(), s.size());
            benchmark::DoNotOptimize(doc.IsArray());
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

// ---- encoding

std::vector<json::value> const& our_values(int which) {
    static std::vector<json::value> v[3];
    if (v[which].empty())
        for (auto const& s : docs(which))
            v[which].push_back(json::decode_json(s.data(), s.size()));
    return v[which];
}

void Ours_PullEncode(benchmark::State& st) {
    auto const& vs = our_values(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& v : vs) {
            json::string_puller p = json::pull_encode_json(json::value_puller(v), 4096, 1024);
            std::size_t n = 0;
            while (auto piece = p())
                n += piece->size();
            benchmark::DoNotOptimize(n);
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

void Ours_PushEncode(benchmark::State& st) {
    auto const& vs = our_values(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& v : vs) {
            std::size_t n = 0;
            json::string_pusher out;
            out.set_value_handler([&n](boost::optional<json::string> const& p) {
                if (p) n += p->size();
            });
            json::push_encode_json(out, json::value_pusher(v), 4096, 1024);
            benchmark::DoNotOptimize(n);
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

void Ours_Write(benchmark::State& st) {
    auto const& vs = our_values(static_cast<int>(st.range(0)));
    for (auto _ : st)
        for (auto const& v : vs)
            benchmark::DoNotOptimize(json::encode_json(v));
    label(st, static_cast<int>(st.range(0)));
}

void Nlohmann_Encode(benchmark::State& st) {
    std::vector<nlohmann::json> vs;
    for (auto const& s : docs(static_cast<int>(st.range(0))))
        vs.push_back(nlohmann::json::parse(s));
    for (auto _ : st)
        for (auto const& v : vs)
            benchmark::DoNotOptimize(v.dump());
    label(st, static_cast<int>(st.range(0)));
}

void Rapid_Encode(benchmark::State& st) {
    std::vector<rapidjson::Document> vs;
    for (auto const& s : docs(static_cast<int>(st.range(0)))) {
        vs.emplace_back();
        vs.back().Parse(s.data(), s.size());
    }
    for (auto _ : st) {
        for (auto const& v : vs) {
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            v.Accept(w);
            benchmark::DoNotOptimize(buf.GetSize());
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

} // namespace

#define VL_DOCS ->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
BENCHMARK(Ours_Decode) VL_DOCS;
BENCHMARK(Ours_DecodeChunks) VL_DOCS;
BENCHMARK(Nlohmann_Decode) VL_DOCS;
BENCHMARK(Rapid_Decode) VL_DOCS;
BENCHMARK(Ours_PullEncode) VL_DOCS;
BENCHMARK(Ours_PushEncode) VL_DOCS;
BENCHMARK(Ours_Write) VL_DOCS;
BENCHMARK(Nlohmann_Encode) VL_DOCS;
BENCHMARK(Rapid_Encode) VL_DOCS;

BENCHMARK_MAIN();
