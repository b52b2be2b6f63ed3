// Decoding and encoding the same JSON documents with the engine's streaming codec, nlohmann-json and
// RapidJSON, side by side:
//   mixed    one 1 MB document of nested objects, arrays, strings with escapes and numbers
//   array    one 10 MB array of small objects
//   messages many 200-byte messages, each decoded or encoded on its own
// Ours_Decode is the whole-text decoder (one chunk); Ours_DecodeChunks feeds 4096-byte chunks as a
// connection does. Ours_PullEncode and Ours_PushEncode are the streaming encoders with the protocol's
// buffer (4096 bytes, copy threshold 1024); Ours_Write is the whole-value writer.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_documents.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace {

using bench_documents::doc_names;
using bench_documents::docs;
using bench_documents::total_bytes;

void label(benchmark::State& st, int which) {
    st.SetLabel(doc_names[which]);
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

// Each encoding benchmark decodes its own values just before timing, as the other libraries' benchmarks
// parse theirs: the values then lie in memory as freshly decoded ones do, whatever ran before.
std::vector<json::value> our_values(int which) {
    std::vector<json::value> v;
    for (auto const& s : docs(which))
        v.push_back(json::decode_json(s.data(), s.size()));
    return v;
}

void Ours_PullEncode(benchmark::State& st) {
    auto const vs = our_values(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& v : vs) {
            json::string_puller p =
                json::pull_encode_json(json::value_puller(v), {.buffer_size = 4096, .copy_threshold = 1024});
            std::size_t n = 0;
            while (auto piece = p())
                n += piece->size();
            benchmark::DoNotOptimize(n);
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

void Ours_PushEncode(benchmark::State& st) {
    auto const vs = our_values(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        for (auto const& v : vs) {
            std::size_t n = 0;
            json::string_pusher out;
            out.set_value_handler([&n](boost::optional<json::string> const& p) {
                if (p) n += p->size();
            });
            json::push_encode_json(out, json::value_pusher(v), {.buffer_size = 4096, .copy_threshold = 1024});
            benchmark::DoNotOptimize(n);
        }
    }
    label(st, static_cast<int>(st.range(0)));
}

void Ours_Write(benchmark::State& st) {
    auto const vs = our_values(static_cast<int>(st.range(0)));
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
