// Encoding and decoding the same documents as AMF3 and as JSON text, side by side, with the engine's
// codecs (the documents of bench_documents.hpp, shared with json_codec_bench):
//   mixed    one 1 MB document of nested objects, arrays, strings with escapes and numbers
//   array    one 10 MB array of small objects
//   messages many 200-byte messages, each decoded or encoded on its own
// Decode is the whole-buffer decoder (one chunk); DecodeChunks feeds 4096-byte chunks as a connection
// does. PullEncode and PushEncode are the streaming encoders with the protocol's buffer (4096 bytes,
// copy threshold 1024); Whole is json::encode_amf3 for AMF3 and the whole-value writer for JSON.
//
// Warm rows run at least codec_bench::min_iterations iterations after one untimed pass; the *_Cold
// rows time the first whole decode in a fresh process, one process per iteration, with the peak memory
// that the decode added (peak_MiB).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <string>
#include <vector>

#include "bench_documents.hpp"
#include "codec_bench_support.hpp"
#include "json/amf3.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

namespace {

using bench_documents::doc_names;
using bench_documents::docs;

// The documents as values, as JSON text and as AMF3 bytes.
struct corpus {
    std::vector<json::value> values;
    std::vector<std::string> json;
    std::vector<json::binary> amf3;
    std::size_t json_bytes = 0, amf3_bytes = 0;
};

corpus const& docs_of(int which) {
    static corpus c[3];
    corpus& k = c[which];
    if (k.values.empty()) {
        k.json = docs(which);
        for (auto const& s : k.json) {
            k.values.push_back(json::decode_json(s.data(), s.size()));
            k.amf3.push_back(json::encode_amf3(k.values.back()));
            k.json_bytes += s.size();
            k.amf3_bytes += k.amf3.back().size();
        }
    }
    return k;
}

void label(benchmark::State& st, bool amf3) {
    int const which = static_cast<int>(st.range(0));
    corpus const& k = docs_of(which);
    codec_bench::set_label(st, std::string(doc_names[which]) + (amf3 ? " (amf3 " : " (json ") +
                                   std::to_string((amf3 ? k.amf3_bytes : k.json_bytes) / 1024) + " KiB)");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (amf3 ? k.amf3_bytes : k.json_bytes)));
}

// ---- decoding

void Amf3_Decode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& b : k.amf3)
            benchmark::DoNotOptimize(json::decode_amf3(b));
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, true);
}

void Json_Decode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& s : k.json)
            benchmark::DoNotOptimize(json::decode_json(s.data(), s.size()));
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, false);
}

template <class MakeDecoder> void decode_chunks(std::string const& s, MakeDecoder make) {
    json::value_pusher result;
    json::push_input_fn fn = make([&](json::value_pusher const& v) { result = v; });
    bool done = false;
    for (std::size_t i = 0; i < s.size() && !done; i += 4096) {
        std::string chunk = s.substr(i, 4096);
        json::decoder_input_type in(chunk);
        fn(in);
        done = in.data != nullptr;
    }
    if (!done) {
        json::decoder_input_type end;
        fn(end);
    }
    benchmark::DoNotOptimize(result.to_value());
}

// Without kept values (references to earlier objects, arrays and byte arrays refused), as the
// streaming JSON decoder keeps nothing either; Amf3_DecodeChunksKeep keeps them.
void amf3_decode_chunks(benchmark::State& st, bool store_objects) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    std::vector<std::string> bytes;
    for (auto const& b : k.amf3)
        bytes.push_back(b.str());
    auto pass = [&] {
        for (auto const& s : bytes)
            decode_chunks(s, [store_objects](auto cb) { return json::push_decode_amf3(cb, store_objects); });
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, true);
}
void Amf3_DecodeChunks(benchmark::State& st) {
    amf3_decode_chunks(st, false);
}
void Amf3_DecodeChunksKeep(benchmark::State& st) {
    amf3_decode_chunks(st, true);
}

void Json_DecodeChunks(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& s : k.json)
            decode_chunks(s, [](auto cb) { return json::push_decode_json(cb); });
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, false);
}

// ---- encoding

void Amf3_PullEncode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values) {
            json::binary_puller p = json::pull_encode_amf3(
                json::value_puller(v), {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false});
            std::size_t n = 0;
            while (auto piece = p())
                n += piece->size();
            benchmark::DoNotOptimize(n);
        }
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, true);
}

void Json_PullEncode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values) {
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
    label(st, false);
}

void Amf3_PushEncode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values) {
            std::size_t n = 0;
            json::binary_pusher out;
            out.set_value_handler([&n](boost::optional<json::binary> const& p) {
                if (p) n += p->size();
            });
            json::push_encode_amf3(out, json::value_pusher(v), json::amf3_stream_collect,
                                   {.buffer_size = 4096, .copy_threshold = 1024, .chunk = false});
            benchmark::DoNotOptimize(n);
        }
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, true);
}

void Json_PushEncode(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values) {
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
    label(st, false);
}

void Amf3_Whole(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values)
            benchmark::DoNotOptimize(json::encode_amf3(v));
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, true);
}

void Json_Whole(benchmark::State& st) {
    corpus const& k = docs_of(static_cast<int>(st.range(0)));
    auto pass = [&] {
        for (auto const& v : k.values)
            benchmark::DoNotOptimize(json::encode_json(v));
    };
    pass();
    for (auto _ : st)
        pass();
    label(st, false);
}

// ---- the first whole decode in a fresh process: the last value stays until the peak has been read
// (each message of many is dropped after its decode)

void register_cold_samples() {
    auto& m = codec_bench::cold_samples();
    m["amf3"] = [](int which) -> codec_bench::timed_fn {
        // Only the bytes are kept: the values made on the way are gone before the decode.
        auto bytes = std::make_shared<std::vector<json::binary>>();
        for (auto const& s : docs(which))
            bytes->push_back(json::encode_amf3(json::decode_json(s.data(), s.size())));
        return [bytes] {
            auto kept = std::make_shared<json::value>();
            for (auto const& b : *bytes)
                *kept = json::decode_amf3(b);
            return std::shared_ptr<void>(kept);
        };
    };
    m["json"] = [](int which) -> codec_bench::timed_fn {
        auto const& d = docs(which);
        return [&d] {
            auto kept = std::make_shared<json::value>();
            for (auto const& s : d)
                *kept = json::decode_json(s.data(), s.size());
            return std::shared_ptr<void>(kept);
        };
    };
}

void Amf3_DecodeCold(benchmark::State& st) {
    codec_bench::cold_rows(st, "amf3");
    st.SetLabel(doc_names[st.range(0)]);
}
void Json_DecodeCold(benchmark::State& st) {
    codec_bench::cold_rows(st, "json");
    st.SetLabel(doc_names[st.range(0)]);
}

} // namespace

#define VL_DOCS ->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(Amf3_Decode) VL_DOCS;
BENCHMARK(Json_Decode) VL_DOCS;
#define VL_COLD                                                                                              \
    ->Arg(0)                                                                                                 \
        ->Arg(1)                                                                                             \
        ->Arg(2)                                                                                             \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->UseManualTime()                                                                                    \
        ->Iterations(codec_bench::min_iterations)
BENCHMARK(Amf3_DecodeCold) VL_COLD;
BENCHMARK(Json_DecodeCold) VL_COLD;
BENCHMARK(Amf3_DecodeChunks) VL_DOCS;
BENCHMARK(Amf3_DecodeChunksKeep) VL_DOCS;
BENCHMARK(Json_DecodeChunks) VL_DOCS;
BENCHMARK(Amf3_PullEncode) VL_DOCS;
BENCHMARK(Json_PullEncode) VL_DOCS;
BENCHMARK(Amf3_PushEncode) VL_DOCS;
BENCHMARK(Json_PushEncode) VL_DOCS;
BENCHMARK(Amf3_Whole) VL_DOCS;
BENCHMARK(Json_Whole) VL_DOCS;

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// AMF3 against the engine's JSON codec on the same documents (0 mixed, 1 array, 2 messages): AMF3 at
// least as fast.
VL_BENCH_ROW("decode, doc", "Amf3_Decode/*", "Json_Decode/*", "time", "at least 1");
VL_BENCH_ROW("first decode, doc", "Amf3_DecodeCold/*", "Json_DecodeCold/*", "time", "at least 1");
VL_BENCH_ROW("decode in chunks, doc", "Amf3_DecodeChunks/*", "Json_DecodeChunks/*", "time", "at least 1");
VL_BENCH_ROW("pull encode, doc", "Amf3_PullEncode/*", "Json_PullEncode/*", "time", "at least 1");
VL_BENCH_ROW("push encode, doc", "Amf3_PushEncode/*", "Json_PushEncode/*", "time", "at least 1");
VL_BENCH_ROW("whole encode, doc", "Amf3_Whole/*", "Json_Whole/*", "time", "at least 1");

int main(int argc, char** argv) {
    register_cold_samples();
    return codec_bench::main(argc, argv);
}
