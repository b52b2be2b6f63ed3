// Incremental similarity updates and subject answers of galleries, on the generator's full-size synthetic
// frontal model (the equality "lookup" family) over random templates:
//   Update_Self_5000        one face added to a gallery of 5,000 faces, its self matrix updated: the copy of
//                           the surviving scores and one new row of 5,000 pairs for the recognizer
//   Update_Query_Target_5000  one query face added, a 5,000 x 5,000 query-target matrix updated
//   Copy_Only_*             the same updates after removing one face: the survivors' copy alone
//   Recognizer_Row_5000     the recognizer's part alone: one face against 5,000 on every core
//   Numpy_Row               the same 1 x 5,000 row as BLAS products of one-hot encodings (tools/facegen)
//   Memory_Limit_Row        the time that reading the 5,000 column templates of that row takes at the
//                           read bandwidth of all cores
//   Cluster_500_Subjects    Gallery::cluster of 500 subjects (3 faces each) after an edit
//   Ranked_List_500         a ranked list of the 500 subjects for one subject
//   Write_Gallery_5000      the 5,000-face gallery with its self matrix into "DATA" bytes in memory
//   Read_Gallery_5000       the same bytes read back into a gallery
//   Memcpy_Gallery_5000     a plain copy of those bytes, what writing or reading them costs at least
//   Write_Scores_5000, Read_Scores_5000  the self matrix's score matrix alone, both ways (its share of the
//                           two above)
// Each update benchmark builds its matrix once (the first update compares every pair); the figures are
// the following incremental updates. Files go to $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/detection/object.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "recognition_bench_support.hpp"

namespace {

using recognition_bench::all_cores;
using recognition_bench::model;
using recognition_bench::model_name;
using recognition_bench::output_folder;
using recognition_bench::precode_bytes;

constexpr int faces_per_side = 5000;

Object random_face(std::mt19937& rng) {
    Recognition_Template t;
    t.model = model_name;
    t.argument = ARG_EITHER;
    t.precodes = Array<Integer_Tree_6::precode_t>(model().features.size());
    for (int s = 0; s < model().features.size(); ++s) {
        int o = 0, m = 0;
        for (Recognition_Feature const& f : model().features[s]) {
            o += f.sides[0].num_ordering_codes;
            m += f.sides[0].num_magnitude_codes;
        }
        t.precodes[s].ordering = Array<unsigned char>(o);
        t.precodes[s].magnitude = Array<unsigned char>(m);
        for (unsigned char& v : t.precodes[s].ordering) {
            int const k = int(rng() % 24);
            v = static_cast<unsigned char>(k < 12 ? k + 1 : k + 13);
        }
        for (unsigned char& v : t.precodes[s].magnitude)
            v = static_cast<unsigned char>(rng());
    }
    Object face;
    face.templates.append(t);
    face.template_type = TEMPLATE_TYPE_FRONTAL_22_B;
    return face;
}

Recognizer const& recognizer() {
    static Recognizer const r = [] {
        Array<Recognition_Model const*> one(1);
        one[0] = &model();
        return Recognizer(Recognition_Model_Group(one, TEMPLATE_TYPE_FRONTAL_22_B), all_cores(), false);
    }();
    return r;
}

// Galleries and matrices built once per process: the first update scores every pair.
struct fixture_t {
    std::mt19937 rng{7};
    Gallery self{&recognizer()};
    Gallery query{&recognizer()};
    Gallery target{&recognizer()};
    std::unique_ptr<Similarity_Matrix> query_target;
    int next_id = 0;

    fixture_t() {
        for (int i = 0; i < faces_per_side; ++i) {
            self.add_object(random_face(rng), i % 1000, next_id++);
            query.add_object(random_face(rng), i % 1000, next_id++);
            target.add_object(random_face(rng), i % 1000, next_id++);
        }
        self.self_similarity_matrix().update_similarity_scores();
        query_target = std::make_unique<Similarity_Matrix>(&recognizer(), &query, &target);
        query_target->update_similarity_scores();
    }
};

fixture_t& fixture() {
    static fixture_t f;
    return f;
}

// One face added (timed: the update), then taken out again (untimed).
void add_one(benchmark::State& state, Gallery& gallery, Similarity_Matrix& matrix, bool copy_only) {
    fixture_t& f = fixture();
    double stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int const id = f.next_id++;
        gallery.add_object(random_face(f.rng), 1, id);
        if (copy_only) {
            matrix.update_similarity_scores();
            gallery.remove_object(id);
        }
        state.ResumeTiming();
        matrix.update_similarity_scores();
        state.PauseTiming();
        if (!copy_only) {
            gallery.remove_object(id);
            matrix.update_similarity_scores();
        }
        stored = 0;
        Sparse_Matrix const& s = matrix.score_matrix();
        for (int r = s.get_y_range().first; r <= s.get_y_range().second; ++r)
            for (auto it = s.row_begin(r); !it.at_end(); ++it)
                ++stored;
        state.ResumeTiming();
    }
    state.counters["stored_cells"] = stored;
    state.counters["threads"] = all_cores();
}

void Update_Self_5000(benchmark::State& state) {
    add_one(state, fixture().self, fixture().self.self_similarity_matrix(), false);
}
void Copy_Only_Self_5000(benchmark::State& state) {
    add_one(state, fixture().self, fixture().self.self_similarity_matrix(), true);
}
void Update_Query_Target_5000(benchmark::State& state) {
    add_one(state, fixture().query, *fixture().query_target, false);
}
void Copy_Only_Query_Target_5000(benchmark::State& state) {
    add_one(state, fixture().query, *fixture().query_target, true);
}
BENCHMARK(Update_Self_5000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Copy_Only_Self_5000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Update_Query_Target_5000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Copy_Only_Query_Target_5000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recognizer's part of an update alone: one new face against 5,000, into a block of its own.
void Recognizer_Row_5000(benchmark::State& state) {
    Gallery& g = fixture().query;
    std::mt19937 rng(3);
    Object const face = random_face(rng);
    Array<Object const*> row(1), columns(g.object_count());
    row[0] = &face;
    for (int i = 0; i < columns.size(); ++i)
        columns[i] = &g.object_at(i);
    for (auto _ : state) {
        Sparse_Matrix block({0, columns.size() - 1}, {0, 0}, false, -1.5001f, -1.4999f, -1.5f);
        recognizer().compute_similarity_scores(row, columns, block, false, true);
        benchmark::DoNotOptimize(block.get_value(0, 0));
    }
    state.counters["threads"] = all_cores();
}
BENCHMARK(Recognizer_Row_5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The numpy anchor's rate for 1 x 5,000 pairs, turned into the time of that row.
void Numpy_Row(benchmark::State& state) {
    model();
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition_bench_anchor.py " + output_folder() +
        "/recognition/" + model_name + "/facegen.json 1 " + std::to_string(faces_per_side);
    double rate = 0;
    for (auto _ : state) {
        FILE* p = ::popen(command.c_str(), "r");
        if (!p || std::fscanf(p, "pairs_per_second %lf", &rate) != 1)
            state.SkipWithError("numpy anchor failed");
        if (p) ::pclose(p);
    }
    state.counters["row_ms"] = rate > 0 ? 1000.0 * faces_per_side / rate : 0.0;
}
BENCHMARK(Numpy_Row)->Iterations(1)->Unit(benchmark::kMillisecond);

void Memory_Limit_Row(benchmark::State& state) {
    double const bandwidth = recognition_bench::read_bandwidth(state);
    double const row_bytes = double(precode_bytes()) * faces_per_side;
    state.counters["row_template_bytes"] = row_bytes;
    state.counters["row_ms_limit"] = 1000.0 * row_bytes / bandwidth;
}
BENCHMARK(Memory_Limit_Row)->Iterations(3)->Unit(benchmark::kMillisecond);

// 500 subjects of three faces each, with their self matrix current.
struct subjects_t {
    std::mt19937 rng{11};
    Gallery gallery{&recognizer()};
    subjects_t() {
        for (int i = 0; i < 1500; ++i)
            gallery.add_object(random_face(rng), i / 3, i);
        gallery.self_similarity_matrix().update_similarity_scores();
    }
};

subjects_t& subjects() {
    static subjects_t s;
    return s;
}

void Cluster_500_Subjects(benchmark::State& state) {
    Gallery& g = subjects().gallery;
    bool marked = false;
    for (auto _ : state) {
        // A mark set or cleared makes the clustering stale without touching the scores.
        state.PauseTiming();
        if (marked)
            g.clear_subject_diff(0, 1);
        else
            g.set_subject_diff(0, 1);
        marked = !marked;
        state.ResumeTiming();
        benchmark::DoNotOptimize(g.cluster(5).size());
    }
}
BENCHMARK(Cluster_500_Subjects)->Unit(benchmark::kMillisecond);

void Ranked_List_500(benchmark::State& state) {
    Similarity_Matrix const& m = subjects().gallery.self_similarity_matrix();
    Array<int> ids;
    Array<float> scores;
    int q = 0;
    for (auto _ : state) {
        m.get_ranked_subject_list(q, 50, -100.0f, ids, scores);
        q = (q + 1) % 500;
        benchmark::DoNotOptimize(ids.data());
    }
}
BENCHMARK(Ranked_List_500)->Unit(benchmark::kMicrosecond);

std::vector<unsigned char> bytes_of(Data_Dictionary const& d) {
    Memory_Writer w(true);
    write_dictionary(d, w);
    return {w.buffer(), w.buffer() + w.size()};
}

Data_Dictionary from_bytes(std::vector<unsigned char> const& bytes) {
    Memory_Reader r(bytes.data(), int(bytes.size()));
    Data_Dictionary d;
    read_dictionary(d, r);
    return d;
}

void Write_Gallery_5000(benchmark::State& state) {
    Gallery const& g = fixture().self;
    std::size_t size = 0;
    for (auto _ : state)
        size = bytes_of(g.to_data_dictionary()).size();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    state.counters["bytes"] = double(size);
}
BENCHMARK(Write_Gallery_5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Read_Gallery_5000(benchmark::State& state) {
    std::vector<unsigned char> const bytes = bytes_of(fixture().self.to_data_dictionary());
    for (auto _ : state) {
        Gallery back(from_bytes(bytes), &recognizer());
        benchmark::DoNotOptimize(back.object_count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(Read_Gallery_5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least that writing or reading those bytes can cost: a copy of them from one buffer into another.
void Memcpy_Gallery_5000(benchmark::State& state) {
    std::vector<unsigned char> const bytes = bytes_of(fixture().self.to_data_dictionary());
    std::vector<unsigned char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(Memcpy_Gallery_5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Write_Scores_5000(benchmark::State& state) {
    Sparse_Matrix const& s = fixture().self.self_similarity_matrix().score_matrix();
    std::size_t size = 0;
    for (auto _ : state)
        size = bytes_of(s.to_data_dictionary()).size();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    state.counters["bytes"] = double(size);
}
BENCHMARK(Write_Scores_5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Read_Scores_5000(benchmark::State& state) {
    std::vector<unsigned char> const bytes =
        bytes_of(fixture().self.self_similarity_matrix().score_matrix().to_data_dictionary());
    for (auto _ : state) {
        Sparse_Matrix const back = Sparse_Matrix::from_data_dictionary(from_bytes(bytes));
        benchmark::DoNotOptimize(back.get_y_range());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(Read_Scores_5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
// The recognizer's row against the time that reading its templates at all cores' bandwidth takes.
VL_BENCH_ROW("recognizer row of 5,000 vs memory limit", "Recognizer_Row_5000", "Memory_Limit_Row", "time:row_ms_limit", "at least 0.25");
VL_BENCH_ROW("recognizer row of 5,000 vs numpy", "Recognizer_Row_5000", "Numpy_Row", "time:row_ms", "");
VL_BENCH_ROW("self update, 5,000 faces", "Update_Self_5000", "", "time", "");
VL_BENCH_ROW("self survivors' copy, 5,000 faces", "Copy_Only_Self_5000", "", "time", "");
VL_BENCH_ROW("query-target update, 5,000", "Update_Query_Target_5000", "", "time", "");
VL_BENCH_ROW("cluster 500 subjects", "Cluster_500_Subjects", "", "time", "");
VL_BENCH_ROW("ranked list of 500", "Ranked_List_500", "", "time", "");
VL_BENCH_ROW("write 5,000-face gallery vs memcpy", "Write_Gallery_5000", "Memcpy_Gallery_5000", "time", "");
VL_BENCH_ROW("read 5,000-face gallery vs memcpy", "Read_Gallery_5000", "Memcpy_Gallery_5000", "time", "");
VL_BENCH_ROW("write score matrix vs memcpy of gallery", "Write_Scores_5000", "", "time", "");

BENCHMARK_MAIN();
