// Decoding and encoding the same JSON documents with the engine's streaming codec, nlohmann-json and
// RapidJSON, side by side:
//   mixed    one 1 MB document of nested objects, arrays, strings with escapes and numbers
//   array    one 10 MB array of small objects
//   messages many 200-byte messages, each decoded or encoded on its own
// Ours_Decode is the whole-text decoder (one chunk); Ours_DecodeChunks feeds 4096-byte chunks as a
// connection does. Ours_PullEncode and Ours_PushEncode are the streaming encoders with the protocol's
// buffer (4096 bytes, copy threshold 1024); Ours_Write is the whole-value writer.
//
// Warm rows run at least codec_bench::min_iterations iterations after one untimed pass; the *_Cold
// rows time the first decode in a fresh process, one process per iteration, with the peak memory that
// the decode added above the text (peak_MiB).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_documents.hpp"
#include "codec_bench_support.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace {

using bench_documents::doc_names;
using bench_documents::docs;
using bench_documents::total_bytes;

void label(benchmark::State& st, int which) {
    codec_bench::set_label(st, doc_names[which]);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total_bytes(docs(which))));
}

// ---- decoding

void ours_decode(std::vector<std::string> const& d) {
    for (auto const& s : d)
        benchmark::DoNotOptimize(json::decode_json(s.data(), s.size()));
}

void nlohmann_decode(std::vector<std::string> const& d) {
    for (auto const& s : d)
        benchmark::DoNotOptimize(nlohmann::json::parse(s));
}

void rapid_decode(std::vector<std::string> const& d) {
    for (auto const& s : d) {
        rapidjson::Document doc;
        doc.Parse(s.data(), s.size());
        benchmark::DoNotOptimize(doc.IsArray());
    }
}

void Ours_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    ours_decode(d);
    for (auto _ : st)
        ours_decode(d);
    label(st, static_cast<int>(st.range(0)));
}

void ours_decode_chunks(std::vector<std::string> const& d) {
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

void Ours_DecodeChunks(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    ours_decode_chunks(d);
    for (auto _ : st)
        ours_decode_chunks(d);
    label(st, static_cast<int>(st.range(0)));
}

void Nlohmann_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    nlohmann_decode(d);
    for (auto _ : st)
        nlohmann_decode(d);
    label(st, static_cast<int>(st.range(0)));
}

void Rapid_Decode(benchmark::State& st) {
    auto const& d = docs(static_cast<int>(st.range(0)));
    rapid_decode(d);
    for (auto _ : st)
        rapid_decode(d);
    label(st, static_cast<int>(st.range(0)));
}

// ---- the first decode in a fresh process: the value stays until the peak has been read

// A document of many messages keeps only its last value: each message is dropped after its decode,
// as a connection drops it once handled.
std::shared_ptr<void> keep_last(std::vector<std::string> const& d, auto decode) {
    using made = decltype(decode(d.front()));
    auto kept = std::make_shared<made>();
    for (auto const& s : d)
        *kept = decode(s);
    return kept;
}

void register_cold_samples() {
    auto& m = codec_bench::cold_samples();
    m["ours"] = [](int which) -> codec_bench::timed_fn {
        auto const& d = docs(which);
        return [&d] {
            return keep_last(d, [](std::string const& s) { return json::decode_json(s.data(), s.size()); });
        };
    };
    m["nlohmann"] = [](int which) -> codec_bench::timed_fn {
        auto const& d = docs(which);
        return [&d] { return keep_last(d, [](std::string const& s) { return nlohmann::json::parse(s); }); };
    };
    m["rapid"] = [](int which) -> codec_bench::timed_fn {
        auto const& d = docs(which);
        return [&d] {
            return keep_last(d, [](std::string const& s) {
                auto doc = std::make_shared<rapidjson::Document>();
                doc->Parse(s.data(), s.size());
                return doc;
            });
        };
    };
}

void Ours_DecodeCold(benchmark::State& st) {
    codec_bench::cold_rows(st, "ours");
    st.SetLabel(doc_names[st.range(0)]);
}
void Nlohmann_DecodeCold(benchmark::State& st) {
    codec_bench::cold_rows(st, "nlohmann");
    st.SetLabel(doc_names[st.range(0)]);
}
void Rapid_DecodeCold(benchmark::State& st) {
    codec_bench::cold_rows(st, "rapid");
    st.SetLabel(doc_names[st.range(0)]);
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
    auto pass = [&] {
        for (auto const& v : vs) {
            json::string_puller p =
                json::pull_encode_json(json::value_puller(v), {.buffer_size = 4096, .copy_threshold = 1024});
            std::size_t n = 0;
            while (auto piece = p())
                n += piece->size();
            benchmark::DoNotOptimize(n);
        }
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, static_cast<int>(st.range(0)));
}

void Ours_PushEncode(benchmark::State& st) {
    auto const vs = our_values(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : vs) {
            std::size_t n = 0;
            json::string_pusher out;
            out.set_value_handler([&n](boost::optional<json::string> const& p) {
                if (p) n += p->size();
            });
            json::push_encode_json(out, json::value_pusher(v), {.buffer_size = 4096, .copy_threshold = 1024});
            benchmark::DoNotOptimize(n);
        }
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, static_cast<int>(st.range(0)));
}

void Ours_Write(benchmark::State& st) {
    auto const vs = our_values(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : vs)
            benchmark::DoNotOptimize(json::encode_json(v));
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, static_cast<int>(st.range(0)));
}

void Nlohmann_Encode(benchmark::State& st) {
    std::vector<nlohmann::json> vs;
    for (auto const& s : docs(static_cast<int>(st.range(0))))
        vs.push_back(nlohmann::json::parse(s));
    auto pass = [&] {
        for (auto const& v : vs)
            benchmark::DoNotOptimize(v.dump());
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, static_cast<int>(st.range(0)));
}

void Rapid_Encode(benchmark::State& st) {
    std::vector<rapidjson::Document> vs;
    for (auto const& s : docs(static_cast<int>(st.range(0)))) {
        vs.emplace_back();
        vs.back().Parse(s.data(), s.size());
    }
    auto pass = [&] {
        for (auto const& v : vs) {
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            v.Accept(w);
            benchmark::DoNotOptimize(buf.GetSize());
        }
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, static_cast<int>(st.range(0)));
}

} // namespace

#define VL_DOCS ->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(Ours_Decode) VL_DOCS;
BENCHMARK(Ours_DecodeChunks) VL_DOCS;
BENCHMARK(Nlohmann_Decode) VL_DOCS;
BENCHMARK(Rapid_Decode) VL_DOCS;
#define VL_COLD                                                                                              \
    ->Arg(0)                                                                                                 \
        ->Arg(1)                                                                                             \
        ->Arg(2)                                                                                             \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseManualTime()                                                                                    \
        ->Iterations(codec_bench::min_iterations)
BENCHMARK(Ours_DecodeCold) VL_COLD;
BENCHMARK(Nlohmann_DecodeCold) VL_COLD;
BENCHMARK(Rapid_DecodeCold) VL_COLD;
BENCHMARK(Ours_PullEncode) VL_DOCS;
BENCHMARK(Ours_PushEncode) VL_DOCS;
BENCHMARK(Ours_Write) VL_DOCS;
BENCHMARK(Nlohmann_Encode) VL_DOCS;
BENCHMARK(Rapid_Encode) VL_DOCS;

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// Against RapidJSON on the same documents (0 mixed, 1 array, 2 messages).
VL_BENCH_ROW("decode, doc", "Ours_Decode/*", "Rapid_Decode/*", "time", "at least 0.5");
VL_BENCH_ROW("decode in chunks, doc", "Ours_DecodeChunks/*", "Rapid_Decode/*", "time", "");
VL_BENCH_ROW("first decode, doc", "Ours_DecodeCold/*", "Rapid_DecodeCold/*", "time", "at least 0.5");
VL_BENCH_ROW("peak memory of first decode, doc", "Ours_DecodeCold/*", "Rapid_DecodeCold/*", "-peak_MiB", "within 2");
VL_BENCH_ROW("pull encode, doc", "Ours_PullEncode/*", "Rapid_Encode/*", "time", "at least 0.7");
VL_BENCH_ROW("push encode, doc", "Ours_PushEncode/*", "Rapid_Encode/*", "time", "at least 0.7");
VL_BENCH_ROW("whole-value writer, doc", "Ours_Write/*", "Rapid_Encode/*", "time", "at least 0.7");
VL_BENCH_ROW("decode vs nlohmann, doc", "Ours_Decode/*", "Nlohmann_Decode/*", "time", "");

int main(int argc, char** argv) {
    register_cold_samples();
    return codec_bench::main(argc, argv);
}
