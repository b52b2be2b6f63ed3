// Copying, comparing and encoding a document of about 1 MB as json::value, side by side with the same
// document held by nlohmann-json and by RapidJSON.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/encode.hpp"
#include "json/value.hpp"

namespace {

// About 1 MB of JSON text: records with integers, reals, strings (some needing escapes), booleans,
// nulls, nested objects and arrays.
json::value make_document(std::uint32_t seed) {
    // All fields draw from this one generator, so adding, removing or reordering a draw changes
    // the content of every later field and record. The same seed gives the same document again
    // with the same standard library.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    json::array records;
    for (int i = 0; i < 4000; ++i) {
        json::object r;
        r[json::string("id")] = json::value(static_cast<long long>(rng() % 1000000000));
        // The quotes and the tab must be escaped in JSON, so each record makes the encoders leave
        // their plain-text path.
        r[json::string("name")] = json::value("record \"" + std::to_string(i) + "\"\twith a longer name");
        r[json::string("score")] = json::value(real(rng));
        // Dividing a draw from -1e6 to 1e6 by 1e7 leaves a fraction between -0.1 and 0.1.
        r[json::string("ratio")] = json::value(real(rng) / 1e7);
        r[json::string("active")] = json::value(i % 3 == 0);
        r[json::string("note")] = json::value();
        json::array tags;
        for (int t = 0; t < 5; ++t)
            tags.push_back(json::value("tag" + std::to_string(rng() % 100)));
        r[json::string("tags")] = json::value(tags);
        json::object meta;
        meta[json::string("created")] = json::value(static_cast<long long>(1600000000 + i));
        meta[json::string("path")] =
            json::value("/Users/someone/Pictures/2021/IMG_" + std::to_string(i) + ".jpg");
        meta[json::string("size")] = json::value(real(rng) * 10);
        r[json::string("meta")] = json::value(meta);
        records.push_back(json::value(r));
    }
    json::object doc;
    doc[json::string("records")] = json::value(records);
    doc[json::string("version")] = json::value(3);
    return json::value(doc);
}

// Builds a value the way a decoder does, member after member in text order, so that the storage of the
// document is laid out as it is for documents that arrive from outside.
json::value from_nlohmann(nlohmann::json const& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::boolean:
        return json::value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // The nlohmann parser marks non-negative integers as unsigned and negative ones as signed, so
    // both cases are needed. The largest integer here is 1600003999, well inside long long; a
    // value above its maximum would not survive the conversion.
    case nlohmann::json::value_t::number_unsigned:
        return json::value(j.get<long long>());
    case nlohmann::json::value_t::number_float:
        return json::value(j.get<double>());
    case nlohmann::json::value_t::string:
        return json::value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        json::array a;
        a.reserve(j.size());
        for (auto const& e : j)
            a.push_back(from_nlohmann(e));
        return json::value(a);
    }
    case nlohmann::json::value_t::object: {
        json::object o;
        // The default nlohmann object is a std::map, so members come in key order and are inserted
        // in that order at each nesting level.
        for (auto const& [k, v] : j.items())
            o[json::string(k)] = from_nlohmann(v);
        return json::value(o);
    }
    // Null ends up here and becomes a default-constructed value, as would the binary and discarded
    // kinds.
    default:
        return json::value();
    }
}

// Holds one document in every form that the benchmarks read. Members are initialized in
// declaration order, and each depends on earlier ones: text feeds both parses, and these feed doc
// and twin. Moving text or a parse below its users would make them read an object that is not yet
// constructed.
struct fixture {
    std::string text = json::encode_json(make_document(42)).str();
    nlohmann::json n_doc = nlohmann::json::parse(text);
    nlohmann::json n_twin = nlohmann::json::parse(text);
    json::value doc = from_nlohmann(n_doc);
    json::value twin = from_nlohmann(n_twin); // equal content, separate storage
    rapidjson::Document r_doc;
    rapidjson::Document r_twin;
    fixture() {
        // The RapidJSON documents are filled in the constructor body because Parse is a call on an
        // existing document; text is complete by then.
        r_doc.Parse(text.c_str(), text.size());
        r_twin.Parse(text.c_str(), text.size());
    }
};

// The fixture is built on the first call and then shared, so a benchmark must leave it unchanged.
// Callers fetch it before their timing loop, which keeps the building out of the measured time.
fixture& data() {
    static fixture f;
    return f;
}

// Copying and comparing are also counted in bytes of the JSON text, not of memory, so the rates of
// all three libraries share one scale.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data().text.size()));
}

void Copy_Value(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        // The copy dies at the end of each pass, so its destruction is part of the figure, as in
        // the other two copy benchmarks.
        json::value copy = f.doc;
        benchmark::DoNotOptimize(copy);
    }
    set_bytes(state);
}
void Copy_Nlohmann(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        nlohmann::json copy = f.n_doc;
        benchmark::DoNotOptimize(copy);
    }
    set_bytes(state);
}
void Copy_RapidJSON(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        // A new document per pass brings its own allocator, and CopyFrom puts the copied tree
        // there. Reusing one document would let the allocator's memory grow from pass to pass.
        rapidjson::Document copy;
        copy.CopyFrom(f.r_doc, copy.GetAllocator());
        benchmark::DoNotOptimize(copy);
    }
    set_bytes(state);
}

// Deep comparison of two equal documents held in separate storage.
void Compare_Value(benchmark::State& state) {
    // As the contents are equal, no early mismatch can cut the comparison short.
    auto& f = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.doc == f.twin);
    set_bytes(state);
}
void Compare_Nlohmann(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.n_doc == f.n_twin);
    set_bytes(state);
}
void Compare_RapidJSON(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.r_doc == f.r_twin);
    set_bytes(state);
}

// Ordering, which only json::value offers across kinds: a document against its twin.
void Less_Value(benchmark::State& state) {
    // Neither document is less than the other, so the result is false and no differing element
    // settles it early.
    auto& f = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.doc < f.twin);
    set_bytes(state);
}

void Encode_Value(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        // The output string starts empty in each pass, so its growth is timed, just as dump() and
        // the new StringBuffer below pay for theirs.
        std::string out;
        json::encode(out, f.doc);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}
void Encode_Nlohmann(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        std::string out = f.n_doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}
void Encode_RapidJSON(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        f.r_doc.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    set_bytes(state);
}

// Keys "k0" .. "k<n-1>" inserted one by one, in random order or in key order, then the object is read
// once in order; the figure is for the whole object.
std::vector<json::string> insert_keys(std::size_t n, bool shuffled) {
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        texts.push_back("k" + std::to_string(i));
    // The order is by bytes, not by number: "k10" comes before "k2".
    std::sort(texts.begin(), texts.end());
    // A fixed seed repeats the same shuffle, so runs with the same standard library insert in the
    // same order.
    if (shuffled) std::shuffle(texts.begin(), texts.end(), std::mt19937(7));
    return {texts.begin(), texts.end()};
}

void Insert_Object(benchmark::State& state) {
    std::vector<json::string> const keys =
        insert_keys(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        // Each pass starts from an empty object, otherwise later passes would only overwrite
        // existing members.
        json::object o;
        for (std::size_t i = 0; i < keys.size(); ++i)
            o[keys[i]] = json::value(static_cast<std::int64_t>(i));
        // Reading through begin() needs at least one member; the smallest registered count is 16.
        // The const view selects the read-only begin().
        benchmark::DoNotOptimize(std::as_const(o).begin()->second);
    }
    // One item is one inserted key: 10 passes over 1000 keys count as 10,000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Arguments: members, random order (1) or key order (0).
BENCHMARK(Insert_Object)->Args({100000, 1})->Args({100000, 0})->Args({1000, 1})->Args({16, 1});
BENCHMARK(Copy_Value);
BENCHMARK(Copy_Nlohmann);
BENCHMARK(Copy_RapidJSON);
BENCHMARK(Compare_Value);
BENCHMARK(Compare_Nlohmann);
BENCHMARK(Compare_RapidJSON);
BENCHMARK(Less_Value);
BENCHMARK(Encode_Value);
BENCHMARK(Encode_Nlohmann);
BENCHMARK(Encode_RapidJSON);

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// The names are strings that must match the functions registered above; the compiler does not
// notice when a rename leaves them behind.
VL_BENCH_ROW("copy 1 MB document", "Copy_Value", "Copy_RapidJSON", "time", "");
VL_BENCH_ROW("compare 1 MB document", "Compare_Value", "Compare_RapidJSON", "time", "");
VL_BENCH_ROW("encode 1 MB document", "Encode_Value", "Encode_RapidJSON", "time", "");
VL_BENCH_ROW("copy vs nlohmann", "Copy_Value", "Copy_Nlohmann", "time", "");
VL_BENCH_ROW("ordering of two documents", "Less_Value", "", "time", "");
// The pattern covers each argument pair, such as Insert_Object/100000/1, and reads the rate that
// SetItemsProcessed reports.
VL_BENCH_ROW("insert keys, count/random", "Insert_Object/*", "", "items_per_second", "");

BENCHMARK_MAIN();
