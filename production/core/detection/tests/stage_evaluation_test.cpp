// Cascade stage kernels against tools/detection_ref/cascade.py, a single-precision reference written from
// the rules alone. The test builds features of every kind and size of the kernel table with random
// thresholds, projections and trees over random bands, random candidate sets at resolutions 2, 1 and 0
// and random corrections, writes them to a temporary folder and compares the reference's output line by
// line. Bands, weights, corrections, projections and tables hold dyadic values, so that the sums are
// exact whatever their order, and values meet thresholds exactly now and then.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/stage_evaluation.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/pyramid_search_region.hpp"
#include "reference.hpp"

namespace {

using detection_test::exact;

std::string text(float v) {
    return std::isnan(v) ? "nan" : exact(v);
}
std::string json_number(float v) {
    return std::isnan(v) ? "NaN" : exact(v);
}

struct random_source {
    std::mt19937 rng;
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // k / denominator for k in [lo, hi].
    float dyadic(int lo, int hi, int denominator) { return float(integer(lo, hi)) / float(denominator); }
    bool chance(int percent) { return integer(0, 99) < percent; }
};

Float_Matrix random_band(random_source& r, Rect_Generic<int> const& rect) {
    Float_Matrix m(rect);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = r.dyadic(-32, 32, 2);
    return m;
}

Wavelet_Transform random_transform(random_source& r) {
    Wavelet_Transform t;
    t.sampling = CRITICAL_SAMPLING;
    t.num_levels = 2;
    Rect_Generic<int> const level1{-1, -2, 72, 63}, level2{0, -1, 36, 32};
    for (int l = 0; l < 2; ++l) {
        Rect_Generic<int> const rect = l == 0 ? level1 : level2;
        t.levels[std::size_t(l)] = Wavelet_Level{random_band(r, rect), random_band(r, rect),
                                                 random_band(r, rect), random_band(r, rect)};
    }
    return t;
}

std::string json_band(Float_Matrix const& m) {
    std::ostringstream o;
    o << "{\"x\": " << m.x_start() << ", \"y\": " << m.y_start() << ", \"rows\": [";
    for (int y = m.y_start(); y <= m.y_end(); ++y) {
        o << (y > m.y_start() ? ", [" : "[");
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            o << (x > m.x_start() ? ", " : "") << json_number(m(y, x));
        o << "]";
    }
    o << "]}";
    return o.str();
}

std::string json_levels(Wavelet_Transform const& t) {
    std::ostringstream o;
    o << "[";
    for (int l = 0; l < 2; ++l) {
        Wavelet_Level const& lv = t.levels[std::size_t(l)];
        o << (l ? ", " : "") << "[" << json_band(lv.hh) << ", " << json_band(lv.hl) << ", "
          << json_band(lv.lh) << ", " << json_band(lv.ll) << "]";
    }
    o << "]";
    return o.str();
}

template <class T>
std::string json_list(Array<T> const& a, std::function<std::string(T const&)> const& item) {
    std::string out = "[";
    for (int i = 0; i < a.size(); ++i)
        out += (i ? ", " : "") + item(a[i]);
    return out + "]";
}

std::string json_floats(Array<float> const& a) {
    return json_list<float>(a, [](float const& v) { return json_number(v); });
}

std::string json_feature(feature_view_t const& f) {
    std::ostringstream o;
    o << "{\"kind\": " << f.quantizer_type << ", \"extractions\": "
      << json_list<wavelet_extraction_t>(f.extractions,
                                         [](wavelet_extraction_t const& e) {
                                             std::ostringstream x;
                                             x << "[" << exact(e.weight) << ", " << e.lighting_index << ", "
                                               << e.offset.x << ", " << e.offset.y << ", " << e.position_scale
                                               << ", " << e.level << ", " << e.band << "]";
                                             return x.str();
                                         })
      << ", \"thresholds\": " << json_list<Array<float>>(f.thresholds, json_floats)
      << ", \"projections\": " << json_list<Array<float>>(f.projections, json_floats) << ", \"nodes\": "
      << json_list<it2_node_t>(f.nodes,
                               [](it2_node_t const& n) {
                                   std::ostringstream x;
                                   x << "[" << int(n.code) << ", " << int(n.type) << ", " << int(n.rank)
                                     << ", " << int(n.child_count) << ", " << n.value << ", "
                                     << n.child_offset << ", " << exact(n.threshold) << "]";
                                   return x.str();
                               })
      << ", \"normalize\": " << (f.normalize ? "true" : "false") << ", \"means\": " << json_floats(f.means)
      << ", \"scales\": " << json_floats(f.scales) << ", \"projection\": [";
    for (int j = 0; j < f.projection.height(); ++j) {
        o << (j ? ", [" : "[");
        for (int i = 0; i < f.projection.width(); ++i)
            o << (i ? ", " : "") << exact(f.projection(j, i));
        o << "]";
    }
    Rect_Generic<int> const pr = f.position_range;
    o << "], \"range\": [" << pr.x << ", " << pr.y << ", " << pr.width << ", " << pr.height
      << "], \"tables\": [";
    for (int y = pr.y; y < pr.y + pr.height; ++y)
        for (int x = pr.x; x < pr.x + pr.width; ++x) {
            Ranged_Array<float> const& t = f.log_likelihood(y, x);
            o << (y > pr.y || x > pr.x ? ", " : "") << "[" << t.start() << ", [";
            for (int i = t.start(); i <= t.end(); ++i)
                o << (i > t.start() ? ", " : "") << exact(t[i]);
            o << "]]";
        }
    o << "]}";
    return o.str();
}

Array<float> ascending(random_source& r, int count, int lo, int hi, int denominator) {
    std::vector<float> v;
    for (int i = 0; i < count; ++i)
        v.push_back(r.dyadic(lo, hi, denominator));
    std::sort(v.begin(), v.end());
    Array<float> a(count);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

Array<Array<float>> lists(std::vector<Array<float>> const& v) {
    Array<Array<float>> a(int(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// A grid of tables at (x, y) of w x h cells, each over [lo, hi], with dyadic values.
Matrix<Ranged_Array<float>> random_tables(random_source& r, Rect_Generic<int> const& range, int lo, int hi) {
    Matrix<Ranged_Array<float>> m(range);
    for (int y = range.y; y < range.y + range.height; ++y)
        for (int x = range.x; x < range.x + range.width; ++x) {
            Ranged_Array<float> t(lo, hi);
            for (int i = lo; i <= hi; ++i)
                t[i] = r.dyadic(-64, 64, 8);
            m(y, x) = t;
        }
    return m;
}

Array<wavelet_extraction_t> random_extractions(random_source& r, int n, int reach) {
    Array<wavelet_extraction_t> a(n);
    int const slot = r.integer(0, 1);
    for (wavelet_extraction_t& e : a) {
        e.weight = r.dyadic(-4, 4, 2);
        e.lighting_index = slot;
        e.offset = {r.integer(-3, reach), r.integer(-3, reach)};
        e.level = r.integer(1, 2);
        e.band = r.integer(0, 3);
        e.position_scale = e.level == 1 ? 2 : 1;
    }
    return a;
}

// A random code tree laid out breadth first, so that the children of every node are consecutive and lie
// after it; every value is inside [0, 63].
Array<it2_node_t> random_tree(random_source& r, int n) {
    std::vector<it2_node_t> nodes(1);
    std::vector<int> depth(1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        it2_node_t& node = nodes[i];
        node.value = std::uint16_t(r.integer(0, 63));
        node.rank = std::uint8_t(r.integer(0, n - 1));
        int const kind = depth[i] >= 3 ? 0 : r.integer(0, 2);
        node.type = std::uint8_t(kind == 2 ? r.integer(2, 3) : kind);
        node.threshold = r.dyadic(0, 64, 2);
        int children = kind == 0 ? 0 : kind == 1 ? r.integer(0, 4) : 2;
        node.child_count = std::uint8_t(kind == 1 ? children : 0);
        node.child_offset = std::uint16_t(nodes.size() - i);
        for (int c = 0; c < children; ++c) {
            it2_node_t child;
            // Rank codes of small indexes are the likeliest to be met.
            child.code = std::uint8_t(r.chance(50) ? r.integer(0, 3) : n + r.integer(0, 3));
            nodes.push_back(child);
            depth.push_back(depth[i] + 1);
        }
    }
    Array<it2_node_t> a(int(nodes.size()));
    std::copy(nodes.begin(), nodes.end(), a.begin());
    return a;
}

feature_view_t random_feature(random_source& r, int kind, int n, int reach) {
    feature_view_t f;
    f.quantizer_type = static_cast<quantizer_kind_t>(kind);
    f.extractions = random_extractions(r, n, reach);
    f.position_range = {r.integer(-2, 3), r.integer(-2, 3), 1, 1};
    int hi = 13;
    if (kind == SCALAR_QUANTIZER) {
        f.thresholds = lists({ascending(r, 12, -40, 40, 2)});
    } else if (kind == PROJECTED_SCALAR_QUANTIZER) {
        if (n == 3) {
            if (r.chance(50)) f.extractions[0].weight = 1.0f;
            f.thresholds = lists(
                {ascending(r, 4, -40, 40, 2), ascending(r, 4, -40, 40, 2), ascending(r, 4, -40, 40, 2)});
            hi = 125;
        } else {
            int const residual = r.integer(0, 4);
            f.thresholds = lists({ascending(r, 6, -300, 300, 2), ascending(r, 6, -300, 300, 2),
                                  ascending(r, 6, -300, 300, 2), ascending(r, residual, -4000, 20000, 1)});
            hi = 1 + 6 + 42 + 294 + 343 * residual;
        }
        std::vector<Array<float>> rows;
        for (int k = 0; k < 3; ++k) {
            Array<float> row(n);
            for (float& w : row)
                w = r.dyadic(-4, 4, 2);
            rows.push_back(row);
        }
        f.projections = lists(rows);
    } else {
        f.nodes = random_tree(r, n);
        f.normalize = r.chance(50);
        f.means = Array<float>(n);
        f.scales = Array<float>(n);
        for (int i = 0; i < n; ++i)
            f.means[i] = r.dyadic(-8, 8, 2), f.scales[i] = r.dyadic(1, 8, 4);
        f.projection = Float_Matrix(Rect_Generic<int>{0, 0, n, n});
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                f.projection(j, i) = r.chance(30) ? 0.0f : r.dyadic(-4, 4, 2);
        hi = 63;
    }
    f.log_likelihood = random_tables(r, f.position_range, kind == INTEGER_TREE_2_QUANTIZER ? 0 : 1, hi);
    return f;
}

struct set_case {
    int resolution;
    int sampling;
};

Candidate_Set random_candidates(random_source& r, int resolution, int count) {
    Array_List<Candidate> list(0);
    // Positions whose reads stay inside the bands for offsets up to 5 at every resolution used here.
    int const limit_x = resolution == 2 ? 26 : resolution == 1 ? 28 : 26;
    int const limit_y = resolution == 2 ? 24 : resolution == 1 ? 24 : 22;
    for (int i = 0; i < count; ++i)
        list.append(
            Candidate{r.integer(1, limit_x), r.integer(1, limit_y), r.dyadic(-16, 16, 4), resolution});
    return Candidate_Set(list, resolution);
}

corrections_t random_corrections(random_source& r, int count) {
    corrections_t c(count);
    for (auto& v : c)
        v.value[0] = r.dyadic(1, 4, 2), v.value[1] = r.dyadic(1, 4, 2);
    return c;
}

// The test's own account of a case, in the reference's output form.
std::string scores_line(Candidate_Set const& set) {
    std::string out = "scores\n";
    for (int i = 0; i < set.candidates.size(); ++i)
        out += (i ? " " : "") + text(set.candidates[i].score);
    return out + "\n";
}

std::string feature_case_json(feature_view_t const& f, Candidate_Set const& before, corrections_t const& corr,
                              int sampling) {
    std::ostringstream o;
    o << "{\"op\": \"feature\", \"sampling\": " << sampling << ", \"resolution\": " << before.resolution
      << ", \"feature\": " << json_feature(f) << ", \"candidates\": [";
    for (int i = 0; i < before.candidates.size(); ++i)
        o << (i ? ", " : "") << "[" << before.candidates[i].x << ", " << before.candidates[i].y << ", "
          << exact(before.candidates[i].score) << "]";
    o << "], \"corrections\": [";
    for (int i = 0; i < corr.size(); ++i)
        o << (i ? ", " : "") << "[" << exact(corr[i].value[0]) << ", " << exact(corr[i].value[1]) << "]";
    o << "]}";
    return o.str();
}

Candidate_Set deep_copy(Candidate_Set const& s) {
    Array_List<Candidate> list(s.candidates.size());
    for (Candidate const& c : s.candidates)
        list.append(c);
    return Candidate_Set(list, s.resolution);
}

// Runs the kernel on a copy and writes both the case and our output.
struct comparison {
    std::vector<std::string> cases;
    std::string ours;
    std::vector<std::string> labels; // one per case, to name the first difference

    void feature(std::string const& label, feature_view_t const& f, Candidate_Set const& set,
                 corrections_t const& corr, Wavelet_Transform const& t) {
        cases.push_back(feature_case_json(f, set, corr, t.sampling));
        labels.push_back(label);
        Candidate_Set copy = deep_copy(set);
        try {
            add_feature_scores(copy, f, t, corr);
            ours += scores_line(copy);
        } catch (Exception const& e) {
            std::string const what = e.what();
            ours += what.find("get_resolution()") != std::string::npos && what.ends_with(":72")
                        ? "error get_resolution 72\n"
                        : "error " + what + "\n";
            for (int i = 0; i < copy.candidates.size(); ++i)
                EXPECT_EQ(copy.candidates[i].score, set.candidates[i].score)
                    << label << ": a refusal changed a score";
        }
    }

    void first_stage(std::string const& label, first_stage_view_t const& stage,
                     Rect_Generic<int> const& region, Wavelet_Transform const& t) {
        std::ostringstream o;
        Rect_Generic<int> const w = stage.region;
        o << "{\"op\": \"first_stage\", \"feature\": " << json_feature(stage.feature) << ", \"window\": ["
          << w.x << ", " << w.y << ", " << w.width << ", " << w.height
          << "], \"threshold\": " << exact(stage.ll_threshold) << ", \"region\": [" << region.x << ", "
          << region.y << ", " << region.width << ", " << region.height << "]}";
        cases.push_back(o.str());
        labels.push_back(label);

        Rect_Generic<int> const scan = first_stage_scan_rect(t.levels[1].ll.get_rect(), w, region);
        ours += "scan " + std::to_string(scan.x) + " " + std::to_string(scan.y) + " " +
                std::to_string(scan.width) + " " + std::to_string(scan.height) + "\nsums\n";
        Candidate_Set const result = evaluate_first_stage(stage, t, region);
        EXPECT_EQ(result.resolution, 2);
        if (!scan.is_empty()) {
            Matrix<Ranged_Array<float>> const& tables = stage.feature.log_likelihood;
            Byte_Matrix const codes(Rect_Generic<int>{scan.x, scan.y, scan.width + tables.width() - 1,
                                                      scan.height + tables.height() - 1});
            if (stage.feature.extractions.size() == 1)
                compute_scalar_codes(stage.feature, t, codes);
            else
                compute_scalar_codes_3(stage.feature, t, codes);
            Float_Matrix const scores(scan);
            sum_window_scores(codes, tables, scores);
            for (int y = scan.y; y <= scan.last_y(); ++y) {
                for (int x = scan.x; x <= scan.last_x(); ++x)
                    ours += (x > scan.x ? " " : "") + text(scores(y, x));
                ours += "\n";
            }
        } else {
            EXPECT_EQ(result.candidates.size(), 0) << label;
        }
        ours += "candidates " + std::to_string(result.candidates.size()) + "\n";
        for (Candidate const& c : result.candidates) {
            EXPECT_EQ(c.resolution, 2);
            ours += std::to_string(c.x) + " " + std::to_string(c.y) + " " + text(c.score) + "\n";
        }
    }

    void run() {
        detection_test::temp_folder folder;
        std::ofstream file(folder.file("cases.json"));
        file << "{\"sampling\": 1, \"levels\": " << levels_ << ", \"cases\": [";
        for (std::size_t i = 0; i < cases.size(); ++i)
            file << (i ? ",\n" : "\n") << cases[i];
        file << "]}\n";
        file.close();
        detection_test::run_result const ref =
            detection_test::run_reference("cascade.py", {folder.file("cases.json")});
        ASSERT_EQ(ref.status, 0) << "the reference failed";
        std::istringstream a(ours), b(ref.out);
        std::string ours_line, ref_line;
        int case_index = -1;
        for (int line = 1; std::getline(b, ref_line); ++line) {
            if (ref_line.starts_with("scan") || ref_line == "scores" || ref_line.starts_with("error"))
                ++case_index;
            ASSERT_TRUE(std::getline(a, ours_line)) << "the reference has more lines from line " << line;
            std::string const label = case_index >= 0 && std::size_t(case_index) < labels.size()
                                          ? labels[std::size_t(case_index)]
                                          : "?";
            ASSERT_EQ(ours_line, ref_line) << "first difference at output line " << line << ", case "
                                           << case_index << " (" << label << ")";
        }
        EXPECT_FALSE(std::getline(a, ours_line)) << "we have more lines than the reference";
    }

    std::string levels_;
};

struct kernel_shape {
    int kind;
    int n;
};
kernel_shape const kernel_shapes[] = {{0, 1}, {0, 3},  {1, 3},  {1, 6},  {1, 7}, {1, 12}, {1, 14},
                                      {6, 8}, {6, 10}, {6, 16}, {6, 20}, {1, 5}, {6, 9},  {2, 3}};

TEST(StageKernels, FeatureKernelsAgreeWithTheReference) {
    random_source r{std::mt19937(20105)};
    Wavelet_Transform const transform = random_transform(r);
    comparison cmp;
    cmp.levels_ = json_levels(transform);
    set_case const sets[] = {{2, CRITICAL_SAMPLING}, {1, L2_OVERCOMPLETE}, {0, FULL_OVERCOMPLETE}};
    for (int round = 0; round < 6; ++round)
        for (kernel_shape const& shape : kernel_shapes)
            for (set_case const& sc : sets) {
                Wavelet_Transform t = transform;
                t.sampling = sc.sampling;
                feature_view_t const f = random_feature(r, shape.kind, shape.n, 5);
                int const count = round == 0 ? 0 : r.integer(1, 40);
                Candidate_Set const set = random_candidates(r, sc.resolution, count);
                std::string const label = "kind " + std::to_string(shape.kind) + " N " +
                                          std::to_string(shape.n) + " resolution " +
                                          std::to_string(sc.resolution);
                cmp.feature(label, f, set, random_corrections(r, count), t);
            }
    cmp.run();
}

// Offsets that reach 50 samples past a band: every read is clamped to the nearest coefficient, as the
// reference does, and the sanitizer build sees no read outside a band.
TEST(StageKernels, ReadsBeyondABandTakeTheNearestCoefficient) {
    random_source r{std::mt19937(50)};
    Wavelet_Transform const transform = random_transform(r);
    comparison cmp;
    cmp.levels_ = json_levels(transform);
    for (kernel_shape const& shape : kernel_shapes) {
        feature_view_t f = random_feature(r, shape.kind, shape.n, 5);
        for (wavelet_extraction_t& e : f.extractions)
            e.offset = {r.chance(50) ? 50 + r.integer(0, 40) : -50 - r.integer(0, 40), r.integer(-60, 60)};
        int const count = r.integer(1, 30);
        cmp.feature("far kind " + std::to_string(shape.kind) + " N " + std::to_string(shape.n), f,
                    random_candidates(r, 2, count), random_corrections(r, count), transform);
    }
    cmp.run();
}

first_stage_view_t random_first_stage(random_source& r, int n, int width, int height, int reach) {
    first_stage_view_t s;
    s.feature_count = 1;
    s.feature = random_feature(r, SCALAR_QUANTIZER, n, reach);
    if (n == 3)
        s.feature.thresholds =
            lists({ascending(r, 4, -20, 20, 2), ascending(r, 4, -20, 20, 2), ascending(r, 4, -20, 20, 2)});
    s.feature.position_range = {0, 0, width, height};
    s.feature.log_likelihood = random_tables(r, s.feature.position_range, 1, n == 1 ? 13 : 125);
    s.region = {r.integer(-2, 2), r.integer(-2, 2), 4 * width, 4 * height};
    s.ll_threshold = r.dyadic(-8, 8, 2);
    return s;
}

TEST(StageKernels, FirstStageAgreesWithTheReference) {
    random_source r{std::mt19937(1)};
    Wavelet_Transform const transform = random_transform(r);
    comparison cmp;
    cmp.levels_ = json_levels(transform);
    // Every width and height member, and shapes of the general loop (height 7, width 9 and 3).
    std::vector<std::pair<int, int>> shapes;
    for (int w = 4; w <= 8; ++w)
        for (int h : {5, 6, 8, 9, 10})
            shapes.emplace_back(w, h);
    shapes.insert(shapes.end(), {{9, 7}, {4, 7}, {3, 5}, {1, 1}});
    Rect_Generic<int> const regions[] = {
        unbounded_region, {-1000, -1000, 5000, 5000}, {40, 30, 20, 16}, {500, 500, 10, 10}};
    int i = 0;
    for (auto const& [w, h] : shapes)
        for (int n : {1, 3}) {
            first_stage_view_t s = random_first_stage(r, n, w, h, i % 7 == 0 ? 60 : 3);
            // A step of the wrong sign (a model's overcomplete marker, say) reads mirrored positions, still
            // within the bands.
            if (i % 9 == 4)
                for (wavelet_extraction_t& e : s.feature.extractions)
                    e.position_scale = -2;
            Rect_Generic<int> const region = regions[i++ % 4];
            cmp.first_stage("grid " + std::to_string(w) + " x " + std::to_string(h) + " n " +
                                std::to_string(n),
                            s, region, transform);
        }
    cmp.run();
}

// Band values and corrections with irregular fractions make every sum depend on the order of its terms, so
// the reference's one-candidate loops hold the kernels to that order bit for bit. Both candidate block
// widths; sets long enough for several blocks and a partial last one; some features reach past a band's
// edge, so that some blocks of a set read clamped and others not.
TEST(StageKernels, EverySumKeepsTheOneCandidateOrder) {
    for (bool const wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide candidate blocks" : "baseline candidate blocks");
        allow_wide_candidate_blocks(wide);
        random_source r{std::mt19937(2026)};
        std::uniform_real_distribution<float> jitter(-0.37f, 0.37f);
        Wavelet_Transform transform = random_transform(r);
        for (int l = 0; l < 2; ++l) {
            Wavelet_Level& level = transform.levels[std::size_t(l)];
            for (Float_Matrix* band : {&level.hh, &level.hl, &level.lh, &level.ll})
                for (int y = band->y_start(); y <= band->y_end(); ++y)
                    for (int x = band->x_start(); x <= band->x_end(); ++x)
                        (*band)(y, x) = (*band)(y, x) * 1.37f + jitter(r.rng);
        }
        comparison cmp;
        cmp.levels_ = json_levels(transform);
        set_case const sets[] = {{2, CRITICAL_SAMPLING}, {1, L2_OVERCOMPLETE}, {0, FULL_OVERCOMPLETE}};
        for (int round = 0; round < 2; ++round)
            for (kernel_shape const& shape : kernel_shapes)
                for (set_case const& sc : sets) {
                    Wavelet_Transform t = transform;
                    t.sampling = sc.sampling;
                    feature_view_t const f = random_feature(r, shape.kind, shape.n, 5);
                    if (r.chance(40))
                        for (wavelet_extraction_t& e : f.extractions)
                            e.offset.x += r.integer(-20, 20);
                    int const count = r.integer(9, 70);
                    Candidate_Set const set = random_candidates(r, sc.resolution, count);
                    corrections_t corrections = random_corrections(r, count);
                    for (auto& c : corrections)
                        c.value[0] *= 1.0f + 0.1f * jitter(r.rng), c.value[1] *= 1.0f + 0.1f * jitter(r.rng);
                    cmp.feature("kind " + std::to_string(shape.kind) + " N " + std::to_string(shape.n) +
                                    " resolution " + std::to_string(sc.resolution),
                                f, set, corrections, t);
                }
        // Window sums of irregular table values, over widths that leave a partial block at each row's end.
        for (auto const& [w, h] : {std::pair{6, 8}, std::pair{5, 9}, std::pair{3, 5}})
            for (int n : {1, 3}) {
                first_stage_view_t const stage = random_first_stage(r, n, w, h, 3);
                Matrix<Ranged_Array<float>> const& tables = stage.feature.log_likelihood;
                for (int y = tables.y_start(); y <= tables.y_end(); ++y)
                    for (int x = tables.x_start(); x <= tables.x_end(); ++x) {
                        Ranged_Array<float> const& cell = tables(y, x);
                        for (int q = cell.start(); q <= cell.end(); ++q)
                            cell[q] = std::ldexp(cell[q] * 1.37f + jitter(r.rng), r.integer(-9, 9));
                    }
                cmp.first_stage("grid " + std::to_string(w) + " x " + std::to_string(h) + " n " +
                                    std::to_string(n),
                                stage, unbounded_region, transform);
            }
        cmp.run();
    }
    allow_wide_candidate_blocks(true);
}

// Window sums over code grids whose largest code is 15 (the last code a table held in registers covers),
// 16 and 200, with table values of many magnitudes so that each sum depends on the order of its terms:
// every sum equals its terms added one by one, table rows then columns, on both block widths and for score
// rows of every length from 1 to 41 and of 75 (partial blocks at each row's end, rows shorter and longer
// than the 32 positions looked up at once, a last group that overlaps the one before).
TEST(StageKernels, WindowSumsOfSmallAndLargeCodesKeepTheOnePositionOrder) {
    random_source r{std::mt19937(77)};
    int const wt = 5, ht = 7;
    Matrix<Ranged_Array<float>> tables(Rect_Generic<int>{2, -1, wt, ht});
    for (int y = tables.y_start(); y <= tables.y_end(); ++y)
        for (int x = tables.x_start(); x <= tables.x_end(); ++x) {
            Ranged_Array<float> cell(0, 255);
            for (int q = 0; q <= 255; ++q)
                cell[q] = std::ldexp(r.dyadic(-64, 64, 8) + 0.37f, r.integer(-12, 12));
            tables(y, x) = cell;
        }
    for (bool const wide : {true, false}) {
        allow_wide_candidate_blocks(wide);
        for (int const largest : {15, 16, 200})
            for (int width = 1; width <= 75; width += width < 41 ? 1 : 34) {
                Rect_Generic<int> const scan{-3, 4, width, 3};
                Byte_Matrix const codes(
                    Rect_Generic<int>{scan.x, scan.y, scan.width + wt - 1, scan.height + ht - 1});
                for (int y = codes.y_start(); y <= codes.y_end(); ++y)
                    for (int x = codes.x_start(); x <= codes.x_end(); ++x)
                        codes(y, x) = static_cast<unsigned char>(r.integer(0, largest));
                codes(codes.y_end(), codes.x_end()) = static_cast<unsigned char>(largest);
                Float_Matrix const scores(scan);
                sum_window_scores(codes, tables, scores);
                for (int y = scan.y; y <= scan.last_y(); ++y)
                    for (int x = scan.x; x <= scan.last_x(); ++x) {
                        float expected = 0.0f;
                        for (int j = 0; j < ht; ++j)
                            for (int k = 0; k < wt; ++k)
                                expected +=
                                    tables(tables.y_start() + j, tables.x_start() + k)[codes(y + j, x + k)];
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(scores(y, x)),
                                  std::bit_cast<std::uint32_t>(expected))
                            << (wide ? "wide" : "baseline") << " blocks, largest code " << largest
                            << ", width " << width << ", position (" << x << ", " << y << "): expected "
                            << expected << ", got " << scores(y, x);
                    }
            }
    }
    allow_wide_candidate_blocks(true);
}

// Runs `cases` on both candidate block widths over a random transform from `seed`, comparing every feature
// it adds with the reference.
void compare_on_both_block_widths(
    unsigned seed, std::function<void(random_source&, Wavelet_Transform const&, comparison&)> cases) {
    for (bool const wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide candidate blocks" : "baseline candidate blocks");
        allow_wide_candidate_blocks(wide);
        random_source r{std::mt19937(seed)};
        Wavelet_Transform const transform = random_transform(r);
        comparison cmp;
        cmp.levels_ = json_levels(transform);
        cases(r, transform, cmp);
        cmp.run();
    }
    allow_wide_candidate_blocks(true);
}

// Trees whose inner nodes test only the leading places of the rank order (the first 1 to 5), with
// projection rows repeated, negated or zero so that many magnitudes tie: the places the walk reads are the
// ones the whole network makes of the ties. Both candidate block widths.
TEST(StageKernels, TreesTestingOnlyLeadingRanksAgreeWithTheReference) {
    compare_on_both_block_widths(
        45, [&](random_source& r, Wavelet_Transform const& transform, comparison& cmp) {
            for (int n : {8, 10, 16, 20})
                for (int top = 1; top <= 5; ++top) {
                    feature_view_t f = random_feature(r, INTEGER_TREE_2_QUANTIZER, n, 5);
                    for (it2_node_t& node : f.nodes)
                        node.rank = std::uint8_t(r.integer(0, top - 1));
                    for (int j = 1; j < n; ++j) {
                        int const shape = r.integer(0, 3);
                        for (int i = 0; i < n; ++i)
                            f.projection(j, i) = shape == 0   ? f.projection(j - 1, i)
                                                 : shape == 1 ? -f.projection(j - 1, i)
                                                 : shape == 2 ? 0.0f
                                                              : f.projection(j, i);
                    }
                    int const count = r.integer(9, 70);
                    cmp.feature("tree N " + std::to_string(n) + " ranks below " + std::to_string(top), f,
                                random_candidates(r, 2, count), random_corrections(r, count), transform);
                }
        });
}

// Trees whose reachable nodes test only the first places of the rank order, next to trees where one
// place further down is tested in a single branch or only by a node no walk reaches; projections whose
// dominant rows tie in magnitude (opposite rows, or equal ones) at the first places and at the one right
// after those the tree reads. Both candidate block widths, against the reference.
TEST(StageKernels, TreesReadingFewRankPlacesAgreeWithTheReference) {
    auto node = [](int code, int type, int rank, int count, int value, int offset, float threshold) {
        return it2_node_t{
            std::uint8_t(code),   std::uint8_t(type),    std::uint8_t(rank), std::uint8_t(count),
            std::uint16_t(value), std::uint16_t(offset), threshold};
    };
    auto leaf = [&](int value) { return node(0, 0, 0, 0, value, 0, 0.0f); };
    // A code node on place 0 with children for the codes of indexes 0 and 1 of either sign, each a
    // threshold node on place 1 with two leaves.
    auto code_tree = [&](int n) {
        std::vector<it2_node_t> t{node(0, 1, 0, 4, 7, 1, 0.0f)};
        int const codes[] = {0, 1, n, n + 1};
        for (int k = 0; k < 4; ++k)
            t.push_back(node(codes[k], 2, 1, 0, 0, 4 + k, 120.0f + 30.0f * float(k)));
        for (int v = 10; v < 18; ++v)
            t.push_back(leaf(v));
        return t;
    };
    struct tree_case {
        char const* what;
        std::function<std::vector<it2_node_t>(int)> make;
    };
    tree_case const trees[] = {
        {"leaf root", [&](int) { return std::vector<it2_node_t>{leaf(9)}; }},
        {"place 0 only",
         [&](int) {
             return std::vector<it2_node_t>{node(0, 2, 0, 0, 0, 1, 300.0f), leaf(1), leaf(2)};
         }},
        {"code node then places 1", code_tree},
        {"last place in one branch only",
         [&](int n) {
             std::vector<it2_node_t> t = code_tree(n);
             t.back() = node(0, 3, n - 1, 0, 0, 1, 0.5f);
             t.push_back(leaf(20));
             t.push_back(leaf(21));
             return t;
         }},
        {"last place in an unreachable node",
         [&](int n) {
             std::vector<it2_node_t> t = code_tree(n);
             t.push_back(node(0, 2, n - 1, 0, 0, 1, 0.5f));
             t.push_back(leaf(20));
             t.push_back(leaf(21));
             return t;
         }},
        {"place 2 under the second child",
         [&](int) {
             return std::vector<it2_node_t>{node(0, 2, 1, 0, 0, 1, 150.0f), leaf(3),
                                            node(0, 2, 2, 0, 0, 1, 100.0f), leaf(4), leaf(5)};
         }},
    };
    // Rows 0 and 1 weigh every coefficient 8 times more than the others, so that they hold the largest
    // magnitudes; the shapes set ties at places 0 and 1, or 1 and 2, on every lane.
    enum class ties { none, first, after_first };
    compare_on_both_block_widths(4507, [&](random_source& r, Wavelet_Transform const& transform,
                                           comparison& cmp) {
        for (int n : {8, 10, 16, 20})
            for (tree_case const& tc : trees)
                for (ties const shape : {ties::none, ties::first, ties::after_first}) {
                    feature_view_t f = random_feature(r, INTEGER_TREE_2_QUANTIZER, n, 5);
                    std::vector<it2_node_t> const nodes = tc.make(n);
                    f.nodes = Array<it2_node_t>(int(nodes.size()));
                    std::copy(nodes.begin(), nodes.end(), f.nodes.begin());
                    for (int i = 0; i < n; ++i) {
                        f.projection(0, i) = 8.0f * r.dyadic(-4, 4, 2);
                        f.projection(1, i) =
                            shape == ties::first ? -f.projection(0, i) : 4.0f * r.dyadic(-4, 4, 2);
                        if (shape == ties::after_first) f.projection(2, i) = f.projection(1, i);
                    }
                    int const count = r.integer(9, 40);
                    cmp.feature(std::string(tc.what) + ", N " + std::to_string(n) + ", ties " +
                                    std::to_string(int(shape)),
                                f, random_candidates(r, 2, count), random_corrections(r, count), transform);
                }
    });
}

// Trees whose root is a code node on place 0 with children for a few projections: none, codes no
// projection gives, one, two of either sign, as many as the kernel sums side by side, and one more; over
// projections whose child rows are weak (most candidates' largest magnitude lies outside the children),
// strong (it mostly lies inside), alike, or tie a child's row in magnitude with another row (equal or
// opposite). Blocks that end at the root, blocks that walk on, and ties between the two. Both candidate
// block widths, against the reference.
TEST(StageKernels, TreesEndingAtTheRootAgreeWithTheReference) {
    auto node = [](int code, int type, int rank, int count, int value, int offset, float threshold) {
        return it2_node_t{
            std::uint8_t(code),   std::uint8_t(type),    std::uint8_t(rank), std::uint8_t(count),
            std::uint16_t(value), std::uint16_t(offset), threshold};
    };
    // The root's child i tests place 1 against a threshold, with two leaves of its own.
    auto tree = [&](std::vector<int> const& codes) {
        int const k = int(codes.size());
        std::vector<it2_node_t> t{node(0, 1, 0, k, 7, 1, 0.0f)};
        for (int i = 0; i < k; ++i)
            t.push_back(node(codes[std::size_t(i)], 2, 1, 0, 0, k + i, 20.0f + 10.0f * float(i)));
        for (int v = 0; v < 2 * k; ++v)
            t.push_back(node(0, 0, 0, 0, 10 + v, 0, 0.0f));
        return t;
    };
    // As many children as one group of projections (4, or 5 for N = 10), of alternating signs.
    auto group = [](int n, int extra) {
        std::vector<int> codes;
        for (int j = 0; j < (n % 4 == 0 ? 4 : 5) + extra; ++j)
            codes.push_back(j % 2 == 0 ? j : n + j);
        return codes;
    };
    enum class rows { weak, strong, alike, tie_equal, tie_opposite };
    compare_on_both_block_widths(4611, [&](random_source& r, Wavelet_Transform const& transform,
                                           comparison& cmp) {
        for (int n : {8, 10, 16, 20}) {
            std::vector<std::vector<int>> const code_sets = {{},         {2 * n, 2 * n + 3}, {n + 2},
                                                             {0, n + 1}, group(n, 0),        group(n, 1)};
            for (std::size_t t = 0; t < code_sets.size(); ++t)
                for (rows const shape :
                     {rows::weak, rows::strong, rows::alike, rows::tie_equal, rows::tie_opposite}) {
                    feature_view_t f = random_feature(r, INTEGER_TREE_2_QUANTIZER, n, 5);
                    std::vector<it2_node_t> const nodes = tree(code_sets[t]);
                    f.nodes = Array<it2_node_t>(int(nodes.size()));
                    std::copy(nodes.begin(), nodes.end(), f.nodes.begin());
                    // The rows the children name: those of their codes' indexes below N.
                    std::vector<bool> named(std::size_t(n), false);
                    for (int code : code_sets[t])
                        if (code < 2 * n) named[std::size_t(code % n)] = true;
                    int first_named = -1;
                    for (int j = 0; j < n; ++j) {
                        if (!named[std::size_t(j)]) continue;
                        if (first_named < 0) first_named = j;
                        float const scale = shape == rows::weak ? 0.125f : shape == rows::alike ? 1.0f : 8.0f;
                        for (int i = 0; i < n; ++i)
                            f.projection(j, i) = scale * r.dyadic(-4, 4, 2);
                    }
                    // The last row, never named here but for the largest group, takes the first named
                    // row's magnitudes.
                    if ((shape == rows::tie_equal || shape == rows::tie_opposite) && first_named >= 0 &&
                        !named[std::size_t(n - 1)])
                        for (int i = 0; i < n; ++i)
                            f.projection(n - 1, i) = shape == rows::tie_equal ? f.projection(first_named, i)
                                                                              : -f.projection(first_named, i);
                    int const count = r.integer(9, 70);
                    cmp.feature("root children " + std::to_string(t) + ", rows " +
                                    std::to_string(int(shape)) + ", N " + std::to_string(n),
                                f, random_candidates(r, 2, count), random_corrections(r, count), transform);
                }
        }
    });
}

TEST(StageKernels, ScanRectangleClipsOnlyForABoundedRegion) {
    Rect_Generic<int> const extent{0, 0, 40, 30}, window{0, 0, 24, 24};
    Rect_Generic<int> const whole = first_stage_scan_rect(extent, window, unbounded_region);
    EXPECT_EQ(whole, (Rect_Generic<int>{0, 0, 35, 25}));
    // Any other region clips to positions whose window centre (4 x + 12) lies within 3 pixels of it, even
    // one covering the whole level.
    Rect_Generic<int> const covering = first_stage_scan_rect(extent, window, {12, 12, 128, 96});
    EXPECT_EQ(covering, (Rect_Generic<int>{0, 0, 33, 25}));
    Rect_Generic<int> const near = first_stage_scan_rect(extent, window, {100, 60, 8, 8});
    EXPECT_EQ(near, (Rect_Generic<int>{21, 11, 4, 4}));
    EXPECT_EQ(first_stage_scan_rect({0, 0, 4, 4}, window, {0, 0, 10, 10}), (Rect_Generic<int>{}));
    EXPECT_TRUE(first_stage_scan_rect({0, 0, 4, 4}, window, unbounded_region).is_empty());
}

TEST(StageKernels, FirstStageRefusesShapesItCannotEvaluate) {
    random_source r{std::mt19937(3)};
    Wavelet_Transform const transform = random_transform(r);
    struct refusal {
        char const* what;
        std::function<void(first_stage_view_t&)> spoil;
    };
    refusal const cases[] = {
        {"l2 sampling", [](first_stage_view_t& s) { s.sampling = L2_OVERCOMPLETE; }},
        {"two coefficients",
         [&](first_stage_view_t& s) { s.feature.extractions = random_extractions(r, 2, 3); }},
        {"projected kind",
         [](first_stage_view_t& s) { s.feature.quantizer_type = PROJECTED_SCALAR_QUANTIZER; }},
        {"short list", [](first_stage_view_t& s) { s.feature.thresholds = lists({Array<float>(11)}); }},
        {"no feature", [](first_stage_view_t& s) { s.feature_count = 0; }},
    };
    for (auto const& c : cases) {
        first_stage_view_t s = random_first_stage(r, 1, 5, 6, 3);
        c.spoil(s);
        try {
            evaluate_first_stage(s, transform, unbounded_region);
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << c.what;
            EXPECT_NE(std::string(e.what()).find("in function evaluate_first_stage()"), std::string::npos)
                << e.what();
        }
    }
}

// Hand-made cases of the edge rules, each also checked against the reference.
TEST(StageKernels, EdgeRulesAgreeWithTheReference) {
    random_source r{std::mt19937(9)};
    Wavelet_Transform transform = random_transform(r);
    // Known coefficients at level 2, band 3 (ll): 2.5 at (5, 5), NaN at (6, 5), -0.0 at (7, 5).
    transform.levels[1].ll(5, 5) = 2.5f;
    transform.levels[1].ll(5, 6) = std::numeric_limits<float>::quiet_NaN();
    transform.levels[1].ll(5, 7) = -0.0f;
    comparison cmp;
    cmp.levels_ = json_levels(transform);

    Candidate_Set const at5 = random_candidates(r, 2, 0);
    auto single = [](int x, int y) {
        Array_List<Candidate> l(0);
        l.append(Candidate{x, y, 0.0f, 2});
        return Candidate_Set(l, 2);
    };
    corrections_t const ones = random_corrections(r, 1);
    corrections_t unit(1);

    // A value equal to a threshold goes to the upper bin; NaN to the last.
    feature_view_t scalar = random_feature(r, SCALAR_QUANTIZER, 1, 0);
    scalar.extractions[0] = wavelet_extraction_t{1.0f, 0, {0, 0}, 1, 2, 3};
    Array<float> t12(12);
    for (int k = 0; k < 12; ++k)
        t12[k] = float(k) * 0.5f;
    scalar.thresholds = lists({t12});
    for (int i = 1; i <= 13; ++i)
        scalar.log_likelihood(scalar.position_range.y, scalar.position_range.x)[i] = float(i);
    for (int x : {5, 6}) {
        Candidate_Set s = single(x, 5);
        add_feature_scores(s, scalar, transform, unit);
        EXPECT_EQ(s.candidates[0].score, x == 5 ? 7.0f : 13.0f)
            << "2.5 is threshold 5 (upper bin), NaN the last";
        cmp.feature(x == 5 ? "equal to a threshold" : "NaN", scalar, single(x, 5), unit, transform);
    }

    // A first weight of exactly 1.0 takes the raw path: level-1 coefficients at step 2 under critical
    // sampling, where the weighted path uses step 1.
    feature_view_t raw = random_feature(r, PROJECTED_SCALAR_QUANTIZER, 3, 3);
    for (auto& e : raw.extractions)
        e.level = 1;
    raw.extractions[0].weight = 1.0f;
    Candidate_Set const probe = random_candidates(r, 2, 20);
    corrections_t const c20 = random_corrections(r, 20);
    cmp.feature("raw path", raw, probe, c20, transform);
    feature_view_t weighted = raw;
    weighted.extractions = Array<wavelet_extraction_t>(3);
    std::copy(raw.extractions.begin(), raw.extractions.end(), weighted.extractions.begin());
    weighted.extractions[0].weight = 1.5f;
    cmp.feature("weighted path", weighted, probe, c20, transform);

    // The raw path checks the transform's sampling even for an empty set, and changes nothing.
    Wavelet_Transform none = transform;
    none.sampling = SAMPLING_NONE;
    Candidate_Set empty = random_candidates(r, 2, 0);
    try {
        add_feature_scores(empty, raw, none, corrections_t(0));
        ADD_FAILURE() << "an empty set on the raw path with sampling 0 raised nothing";
    } catch (Exception const& e) {
        std::string const what = e.what();
        EXPECT_NE(what.find("occured in function get_resolution() at "), std::string::npos) << what;
        EXPECT_TRUE(what.ends_with("production/core/image_transformation/wavelets.cpp:72")) << what;
    }
    cmp.feature("sampling 0 on the raw path", raw, probe, c20, none);

    // Kinds and counts outside the table add nothing.
    for (kernel_shape shape :
         {kernel_shape{1, 5}, kernel_shape{6, 9}, kernel_shape{2, 3}, kernel_shape{7, 8}}) {
        feature_view_t const f = random_feature(r, shape.kind == 7 ? 6 : shape.kind, shape.n, 3);
        feature_view_t g = f;
        g.quantizer_type = static_cast<quantizer_kind_t>(shape.kind);
        Candidate_Set s = deep_copy(probe);
        add_feature_scores(s, g, transform, c20);
        for (int i = 0; i < s.candidates.size(); ++i)
            EXPECT_EQ(s.candidates[i].score, probe.candidates[i].score);
    }

    // Trees: one coefficient read at (7, 5), -0.0, projected to p0 = -0.0 and all others 0; the rank code
    // at rank 0 is 0, not N. A code node with a child of code 0 follows it; one without gives its own
    // value; a threshold node with threshold 0 sends the magnitude 0 to its second child.
    feature_view_t tree = random_feature(r, INTEGER_TREE_2_QUANTIZER, 8, 0);
    for (auto& e : tree.extractions)
        e = wavelet_extraction_t{1.0f, 0, {2, 0}, 1, 2, 3};
    tree.normalize = false;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            tree.projection(j, i) = (j == 0 && i == 0) ? 1.0f : 0.0f;
    struct tree_case {
        char const* what;
        std::vector<it2_node_t> nodes;
        float expected;
    };
    auto node = [](int code, int type, int rank, int count, int value, int offset, float threshold) {
        return it2_node_t{
            std::uint8_t(code),   std::uint8_t(type),    std::uint8_t(rank), std::uint8_t(count),
            std::uint16_t(value), std::uint16_t(offset), threshold};
    };
    tree_case const trees[] = {
        {"-0.0 gives code j",
         {node(0, 1, 0, 2, 1, 1, 0), node(8, 0, 0, 0, 2, 0, 0), node(0, 0, 0, 0, 3, 0, 0)},
         3},
        {"no matching child", {node(0, 1, 0, 1, 4, 1, 0), node(5, 0, 0, 0, 2, 0, 0)}, 4},
        {"no children", {node(0, 1, 0, 0, 5, 1, 0)}, 5},
        {"equal magnitude",
         {node(0, 2, 0, 0, 0, 1, 0.0f), node(0, 0, 0, 0, 6, 0, 0), node(0, 0, 0, 0, 7, 0, 0)},
         7},
    };
    for (int i = 0; i <= 63; ++i)
        tree.log_likelihood(tree.position_range.y, tree.position_range.x)[i] = float(i);
    for (auto const& c : trees) {
        feature_view_t f = tree;
        f.nodes = Array<it2_node_t>(int(c.nodes.size()));
        std::copy(c.nodes.begin(), c.nodes.end(), f.nodes.begin());
        Candidate_Set s = single(5, 5);
        add_feature_scores(s, f, transform, unit);
        EXPECT_EQ(s.candidates[0].score, c.expected) << c.what;
        cmp.feature(c.what, f, single(5, 5), unit, transform);
    }
    (void)at5;
    (void)ones;
    cmp.run();
}

TEST(StageKernels, FirstStageKeepsOnlyScoresAboveTheThresholdInRowOrder) {
    // Every code cell reads the same table value 0.5 over a 4 x 5 grid: every score is 10. A threshold of
    // 10 keeps nothing, 9.5 keeps every position in row order.
    random_source r{std::mt19937(5)};
    Wavelet_Transform const transform = random_transform(r);
    first_stage_view_t s = random_first_stage(r, 1, 4, 5, 3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x)
            s.feature.log_likelihood(y, x).fill(0.5f);
    s.ll_threshold = 10.0f;
    EXPECT_EQ(evaluate_first_stage(s, transform, unbounded_region).candidates.size(), 0);
    s.ll_threshold = 9.5f;
    Candidate_Set const all = evaluate_first_stage(s, transform, unbounded_region);
    Rect_Generic<int> const scan =
        first_stage_scan_rect(transform.levels[1].ll.get_rect(), s.region, unbounded_region);
    ASSERT_EQ(all.candidates.size(), scan.width * scan.height);
    for (int i = 0; i < all.candidates.size(); ++i) {
        EXPECT_EQ(all.candidates[i].x, scan.x + i % scan.width);
        EXPECT_EQ(all.candidates[i].y, scan.y + i / scan.width);
        EXPECT_EQ(all.candidates[i].score, 10.0f);
    }
    Candidate_Set const none = evaluate_first_stage(s, transform, Rect_Generic<int>{500, 500, 4, 4});
    EXPECT_EQ(none.candidates.size(), 0);
    EXPECT_EQ(none.resolution, 2);
}

TEST(StageKernels, MagnitudeSortsFollowTheirNetworks) {
    // Ties keep what the network makes of them; all-equal magnitudes stay in index order for 8.
    magnitude_pair_t zeros[8];
    for (int i = 0; i < 8; ++i)
        zeros[i] = {0.0f, i};
    sort_by_magnitude_8(zeros);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(zeros[i].second, i);
    magnitude_pair_t p[8] = {{3, 0}, {1, 1}, {2, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}};
    sort_by_magnitude_8(p);
    EXPECT_EQ(p[0].second, 0);
    EXPECT_EQ(p[1].second, 2);
    EXPECT_EQ(p[2].second, 1);
    std::mt19937 rng(16);
    for (int n : {10, 16, 20}) {
        for (int round = 0; round < 50; ++round) {
            magnitude_pair_t q[20];
            for (int i = 0; i < n; ++i)
                q[i] = {float(std::uniform_int_distribution<int>(0, 1000)(rng)) * 0.25f, i};
            if (n == 10) sort_by_magnitude_10(q);
            if (n == 16) sort_by_magnitude_16(q);
            if (n == 20) sort_by_magnitude_20(q);
            for (int i = 1; i < n; ++i)
                ASSERT_GE(q[i - 1].first, q[i].first) << "n " << n;
        }
    }
}

TEST(StageKernels, SubBandResolutionOfEachSampling) {
    EXPECT_EQ(get_resolution(CRITICAL_SAMPLING, 1), 1);
    EXPECT_EQ(get_resolution(CRITICAL_SAMPLING, 2), 2);
    EXPECT_EQ(get_resolution(L2_OVERCOMPLETE, 2), 1);
    EXPECT_EQ(get_resolution(FULL_OVERCOMPLETE, 1), 0);
    for (int sampling : {0, 4, -1})
        EXPECT_THROW(get_resolution(sampling, 1), Exception);
}

} // namespace

namespace {

// A bright square on a dark image: a first-stage feature on stored band 3 reads the level's ll band and
// fires inside the square; the same feature on band 0 reads hh, which is 0 on the flat inside.
TEST(StageKernels, StoredBandThreeIsTheLowPassBand) {
    Float_Matrix image(128, 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            image(y, x) = (x >= 48 && x < 80 && y >= 48 && y < 80) ? 255.0f : 0.0f;
    Wavelet_Transform transform;
    transform.create(image, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);

    auto fired = [&](int band) {
        first_stage_view_t s;
        s.feature_count = 1;
        s.feature.extractions = Array<wavelet_extraction_t>(1);
        s.feature.extractions[0] = wavelet_extraction_t{1.0f, 0, {0, 0}, 1, 2, band};
        Array<float> t(12);
        t.fill(100000.0f);
        s.feature.thresholds = Array<Array<float>>(1);
        s.feature.thresholds[0] = t;
        s.feature.position_range = {0, 0, 4, 5};
        s.feature.log_likelihood = Matrix<Ranged_Array<float>>(s.feature.position_range);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x) {
                s.feature.log_likelihood(y, x) = Ranged_Array<float>(1, 13);
                s.feature.log_likelihood(y, x).fill(0.0f);
            }
        s.feature.log_likelihood(0, 0)[13] = 1.0f;
        s.region = {0, 0, 16, 20};
        s.ll_threshold = 0.5f;
        std::set<std::pair<int, int>> positions;
        for (Candidate const& c : evaluate_first_stage(s, transform, unbounded_region).candidates)
            positions.emplace(c.x, c.y);
        return positions;
    };
    std::set<std::pair<int, int>> const ll = fired(3), hh = fired(0);
    EXPECT_TRUE(ll.contains({16, 16})) << "band 3 fires in the middle of the square";
    EXPECT_FALSE(ll.contains({4, 4})) << "band 3 stays quiet on the dark background";
    EXPECT_FALSE(hh.contains({16, 16})) << "band 0 (hh) is 0 on the flat inside";
}

// A prepared stage runs each feature through the record in its block exactly as the feature's view does:
// every kernel shape and shapes without a kernel, both block widths, all three resolutions, after the
// stage has been moved (its trees' nodes live in its own block).
TEST(PreparedStage, EveryFeatureScoresAsItsView) {
    for (bool const wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide candidate blocks" : "baseline candidate blocks");
        allow_wide_candidate_blocks(wide);
        random_source r{std::mt19937(2026)};
        Wavelet_Transform const transform = random_transform(r);
        std::vector<feature_view_t> features;
        for (int round = 0; round < 3; ++round)
            for (kernel_shape const& shape : kernel_shapes)
                features.push_back(random_feature(r, shape.kind, shape.n, round == 2 ? 50 : 5));
        std::vector<prepared_stage_t> stages;
        stages.emplace_back(features, 0.0f);
        for (int i = 0; i < 8; ++i)
            stages.emplace_back(std::vector<feature_view_t>{}, 0.0f);
        prepared_stage_t const& stage = stages.front();
        ASSERT_EQ(stage.size(), int(features.size()));
        set_case const sets[] = {{2, CRITICAL_SAMPLING}, {1, L2_OVERCOMPLETE}, {0, FULL_OVERCOMPLETE}};
        for (set_case const& sc : sets) {
            Wavelet_Transform t = transform;
            t.sampling = sc.sampling;
            int const count = r.integer(1, 40);
            Candidate_Set const probe = random_candidates(r, sc.resolution, count);
            corrections_t const corrections = random_corrections(r, count);
            for (int k = 0; k < stage.size(); ++k) {
                Candidate_Set prepared = deep_copy(probe), viewed = deep_copy(probe);
                stage.add_scores(k, prepared, t, corrections);
                add_feature_scores(viewed, features[std::size_t(k)], t, corrections);
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(prepared.candidates[i].score),
                              std::bit_cast<std::uint32_t>(viewed.candidates[i].score))
                        << "feature " << k << " (kind " << features[std::size_t(k)].quantizer_type << ", N "
                        << features[std::size_t(k)].extractions.size() << "), resolution " << sc.resolution
                        << ", candidate " << i << ": expected " << viewed.candidates[i].score << ", got "
                        << prepared.candidates[i].score;
            }
        }
    }
    allow_wide_candidate_blocks(true);
}

// Scores of the feature on the wide blocks equal those on the baseline blocks bit for bit.
void expect_wide_as_baseline(feature_view_t const& f, Candidate_Set const& set,
                             corrections_t const& corrections, Wavelet_Transform const& t,
                             std::string const& label) {
    Candidate_Set scores[2] = {deep_copy(set), deep_copy(set)};
    for (bool const wide : {true, false}) {
        allow_wide_candidate_blocks(wide);
        add_feature_scores(scores[wide ? 0 : 1], f, t, corrections);
    }
    allow_wide_candidate_blocks(true);
    for (int i = 0; i < set.candidates.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[0].candidates[i].score),
                  std::bit_cast<std::uint32_t>(scores[1].candidates[i].score))
            << label << ", candidate " << i << " of " << set.candidates.size() << " at ("
            << set.candidates[i].x << ", " << set.candidates[i].y << "): baseline "
            << scores[1].candidates[i].score << ", wide " << scores[0].candidates[i].score;
}

// Bands larger than a core's second-level cache, where the wide blocks also hint the next block's reads to
// the cache: blocks inside the bands followed by blocks reading far off them (up to 2^20 positions away)
// score exactly as on the baseline blocks, which give no hints, for every kernel shape.
TEST(StageKernels, BandsLargerThanTheCacheScoreAsOnBaselineBlocks) {
    random_source r{std::mt19937(4545)};
    Wavelet_Transform t;
    t.sampling = L2_OVERCOMPLETE;
    t.num_levels = 2;
    Rect_Generic<int> const rect{-1, -2, 420, 400}; // 168 000 floats, 672 KB per band
    for (int l = 0; l < 2; ++l)
        t.levels[std::size_t(l)] = Wavelet_Level{random_band(r, rect), random_band(r, rect),
                                                 random_band(r, rect), random_band(r, rect)};
    for (kernel_shape const& shape : kernel_shapes) {
        feature_view_t const f = random_feature(r, shape.kind, shape.n, 5);
        Array_List<Candidate> list(0);
        for (int block = 0; block < 9; ++block) {
            bool const inside = block % 2 == 0 || r.chance(30);
            int const far = 1 << 20;
            for (int i = 0; i < 8; ++i) {
                int const x = inside         ? r.integer(5, 410)
                              : r.chance(50) ? r.integer(-far, -20)
                                             : r.integer(430, far);
                int const y = inside ? r.integer(5, 390) : r.integer(-40, far);
                list.append(Candidate{x, y, r.dyadic(-16, 16, 4), 1});
            }
        }
        list.append(Candidate{400, 380, 0.5f, 1}); // a partial last block
        Candidate_Set const set(list, 1);
        expect_wide_as_baseline(f, set, random_corrections(r, set.candidates.size()), t,
                                "kind " + std::to_string(shape.kind) + ", N " + std::to_string(shape.n));
    }
}

// Sets of 1 to 17 candidates (every partial block length), each block mixing positions whose reads stay in
// the bands, positions a few samples off them (clamped reads), positions up to 2^20 away and positions
// beyond (up to the 32-bit ends), with either correction factor: the wide blocks, which read partial and
// clamped blocks by vector gathers too, score every kernel shape as the baseline blocks do.
TEST(StageKernels, WideBlocksScoreEveryEdgeAndPartialBlockAsTheBaseline) {
    random_source r{std::mt19937(7007)};
    Wavelet_Transform const transform = random_transform(r);
    set_case const sets[] = {{2, CRITICAL_SAMPLING}, {1, L2_OVERCOMPLETE}, {0, FULL_OVERCOMPLETE}};
    int const far = 1 << 20;
    int const lowest = std::numeric_limits<std::int32_t>::min(),
              highest = std::numeric_limits<std::int32_t>::max();
    auto const coordinate = [&](int kind, int limit) {
        switch (kind) {
        case 0:
            return r.integer(1, limit);
        case 1:
            return r.chance(50) ? r.integer(-6, 0) : r.integer(limit + 1, limit + 30);
        case 2:
            return r.chance(50) ? r.integer(-far, -far + 3) : r.integer(far - 3, far);
        default:
            return r.chance(20)   ? (r.chance(50) ? lowest : highest)
                   : r.chance(50) ? r.integer(lowest, -far - 1)
                                  : r.integer(far + 1, highest);
        }
    };
    for (kernel_shape const& shape : kernel_shapes)
        for (int slot = 0; slot < 2; ++slot)
            for (set_case const& sc : sets)
                for (int count = 1; count <= 17; ++count) {
                    Wavelet_Transform t = transform;
                    t.sampling = sc.sampling;
                    feature_view_t f = random_feature(r, shape.kind, shape.n, 5);
                    for (wavelet_extraction_t& e : f.extractions)
                        e.lighting_index = slot;
                    // Mostly reads inside the bands, with blocks of every other mix now and then.
                    int const mix = r.chance(40) ? 0 : r.integer(1, 3);
                    Array_List<Candidate> list(0);
                    for (int i = 0; i < count; ++i) {
                        int const kind = r.chance(70) ? 0 : r.integer(0, mix);
                        list.append(Candidate{coordinate(kind, 24), coordinate(r.chance(50) ? 0 : kind, 20),
                                              r.dyadic(-16, 16, 4), sc.resolution});
                    }
                    corrections_t corrections = random_corrections(r, count);
                    expect_wide_as_baseline(f, Candidate_Set(list, sc.resolution), corrections, t,
                                            "kind " + std::to_string(shape.kind) + " N " +
                                                std::to_string(shape.n) + " slot " + std::to_string(slot) +
                                                " resolution " + std::to_string(sc.resolution));
                }
}

// The one-coefficient kernel's bins on both block widths, for threshold lists of every form a model may
// hold: ascending with ties, descending, with NaN or infinities, shorter than 12; weights and factors of 1
// make coefficients meet thresholds exactly (the upper bin), and a NaN coefficient lands in the last bin.
TEST(StageKernels, ScalarBinsOfAnyThresholdListAsTheBaseline) {
    float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct list_case {
        char const* name;
        std::vector<float> thresholds;
    };
    list_case const cases[] = {
        {"ascending with ties", {-8, -4, -4, -2, -1, 0, 0, 0.5f, 1, 2, 2, 8}},
        {"all equal", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"descending", {8, 6, 4, 2, 1, 0.5f, 0, -0.5f, -1, -2, -4, -8}},
        {"one out of order", {-8, -4, -2, -1, 0, 2, 1, 3, 4, 5, 6, 8}},
        {"NaN inside", {-8, -4, -2, -1, 0, nan, 1, 2, 3, 4, 5, 8}},
        {"NaN first", {nan, -4, -2, -1, 0, 0.5f, 1, 2, 3, 4, 5, 8}},
        {"infinities", {-inf, -4, -2, -1, 0, 0.5f, 1, 2, 3, 4, 5, inf}},
        {"signed zeros", {-1, -0.0f, 0.0f, -0.0f, 0.0f, 0.5f, 1, 2, 3, 4, 5, 8}},
        {"five", {-2, -1, 0, 1, 2}},
        {"none", {}},
    };
    random_source r{std::mt19937(1212)};
    Wavelet_Transform transform = random_transform(r);
    // A NaN coefficient in every band, at a position some candidates read.
    for (int l = 0; l < 2; ++l) {
        Wavelet_Level& level = transform.levels[std::size_t(l)];
        for (Float_Matrix* band : {&level.hh, &level.hl, &level.lh, &level.ll})
            (*band)(5, 7) = nan;
    }
    for (list_case const& lc : cases)
        for (int round = 0; round < 4; ++round) {
            feature_view_t f = random_feature(r, SCALAR_QUANTIZER, 1, 5);
            f.extractions[0].weight = round % 2 == 0 ? 1.0f : 0.5f;
            Array<float> list(int(lc.thresholds.size()));
            std::copy(lc.thresholds.begin(), lc.thresholds.end(), list.begin());
            f.thresholds = lists({list});
            int const count = r.integer(9, 40);
            Array_List<Candidate> candidates(0);
            for (int i = 0; i < count; ++i)
                candidates.append(Candidate{r.integer(-4, 30), r.integer(-4, 26), r.dyadic(-16, 16, 4), 2});
            corrections_t corrections(count);
            for (auto& c : corrections)
                c.value[0] = round < 2 ? 1.0f : r.dyadic(1, 4, 2), c.value[1] = 1.0f;
            expect_wide_as_baseline(f, Candidate_Set(candidates, 2), corrections, transform, lc.name);
        }
}

// A one-coefficient feature whose table cell holds the given values.
feature_view_t feature_with_cell(random_source& r, std::vector<float> const& cell) {
    feature_view_t f = random_feature(r, SCALAR_QUANTIZER, 1, 0);
    Ranged_Array<float> values(1, int(cell.size()));
    for (std::size_t i = 0; i < cell.size(); ++i)
        values[int(i) + 1] = cell[i];
    f.log_likelihood(f.position_range.y, f.position_range.x) = values;
    return f;
}

// The bounds are exact and tight: from a score at the bound, adding every later ceiling in order stays
// below the threshold, and from the next float up it reaches it.
TEST(PreparedStage, RejectionBoundsAreTheLargestScoresThatCannotPass) {
    float const inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct bound_case {
        char const* what;
        std::vector<std::vector<float>> cells; // one per feature; empty: a shape without a kernel
        float threshold;
        std::vector<float> ceilings;
        std::vector<float> floors;
        int first_bound; // the first feature with a bound; one past the last when none has
    };
    bound_case const cases[] = {
        {"mixed magnitudes",
         {{0.75f, -2.0f}, {-1.5f, -3.0f}, {3.0e-3f, 1.0e-9f}, {1.0e6f}},
         2.5f,
         {0.75f, -1.5f, 3.0e-3f, 1.0e6f},
         {-2.0f, -3.0f, 1.0e-9f, 1.0e6f},
         0},
        {"all negative", {{-0.125f, -4.0f}, {-7.0f}}, -1.0f, {-0.125f, -7.0f}, {-4.0f, -7.0f}, 0},
        {"no kernel adds at most 0", {{1.0f}, {}, {2.0f}}, 0.0f, {1.0f, 0.0f, 2.0f}, {1.0f, 0.0f, 2.0f}, 0},
        {"NaN in a cell", {{1.0f}, {nan, 2.0f}, {0.5f}}, 1.0f, {1.0f, nan, 0.5f}, {1.0f, nan, 0.5f}, 2},
        {"+inf in a cell",
         {{1.0f}, {0.5f}, {inf, -1.0f}, {0.25f}},
         1.0f,
         {1.0f, 0.5f, nan, 0.25f},
         {1.0f, 0.5f, -1.0f, 0.25f},
         3},
        {"-inf cell", {{1.0f}, {-inf}}, 1.0f, {1.0f, -inf}, {1.0f, -inf}, 0},
        {"NaN threshold", {{1.0f}, {2.0f}}, nan, {1.0f, 2.0f}, {1.0f, 2.0f}, 2},
        {"-inf threshold", {{1.0f}, {2.0f}}, -inf, {1.0f, 2.0f}, {1.0f, 2.0f}, 2},
        {"+inf threshold", {{1.0f}, {2.0f}}, inf, {1.0f, 2.0f}, {1.0f, 2.0f}, 0},
    };
    random_source r{std::mt19937(7)};
    for (bound_case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<feature_view_t> features;
        for (std::vector<float> const& cell : c.cells) {
            feature_view_t f = feature_with_cell(r, cell.empty() ? std::vector<float>{5.0f} : cell);
            if (cell.empty()) f.quantizer_type = static_cast<quantizer_kind_t>(2);
            features.push_back(f);
        }
        prepared_stage_t const stage(features, c.threshold);
        int const n = stage.size();
        for (int k = 0; k < n; ++k) {
            float const ceiling = c.ceilings[std::size_t(k)];
            if (std::isnan(ceiling)) {
                EXPECT_TRUE(std::isnan(stage.score_ceiling(k))) << "feature " << k;
            } else {
                EXPECT_EQ(stage.score_ceiling(k), ceiling) << "feature " << k;
            }
            float const floor = c.floors[std::size_t(k)];
            if (std::isnan(floor)) {
                EXPECT_TRUE(std::isnan(stage.score_floor(k))) << "feature " << k;
            } else {
                EXPECT_EQ(stage.score_floor(k), floor) << "feature " << k;
            }
        }
        auto const final_score = [&](float score, int k) {
            for (int j = k; j < n; ++j)
                score += c.ceilings[std::size_t(j)];
            return score;
        };
        for (int k = 0; k < n; ++k) {
            float const bound = stage.rejection_bound(k);
            if (k < c.first_bound) {
                EXPECT_TRUE(std::isnan(bound)) << "feature " << k << ": expected no bound, got " << bound;
                continue;
            }
            ASSERT_FALSE(std::isnan(bound)) << "feature " << k;
            EXPECT_LT(final_score(bound, k), c.threshold) << "feature " << k << ", bound " << bound;
            // From +inf, a -inf ceiling makes NaN, which fails the threshold as well.
            float const reached = bound == inf ? nan : final_score(std::nextafter(bound, inf), k);
            if (!std::isnan(reached)) {
                EXPECT_GE(reached, c.threshold) << "feature " << k << ", bound " << bound;
            }
        }
    }
}

TEST(PreparedStage, DroppingKeepsTheOtherCandidatesInOrderWithTheirFactors) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct drop_case {
        char const* what;
        std::vector<float> scores;
        float bound;
        std::vector<int> kept;
    };
    drop_case const cases[] = {
        {"some at most the bound", {3.0f, 1.0f, 2.0f, 5.0f, 2.5f}, 2.0f, {0, 3, 4}},
        {"none", {3.0f, 4.0f}, 2.0f, {0, 1}},
        {"all", {1.0f, 2.0f, -7.0f}, 2.0f, {}},
        {"NaN scores stay", {nan, 1.0f, nan}, 2.0f, {0, 2}},
        {"a NaN bound drops nothing", {1.0f, 2.0f}, nan, {0, 1}},
    };
    for (drop_case const& c : cases)
        for (int const sharing : {0, 1, 2}) {
            // 0: the set and the factors own their storage; 1: a copy of the set shares it; 2: a copy of
            // the factors does.
            SCOPED_TRACE(std::string(c.what) + (sharing == 0   ? ", own storage"
                                                : sharing == 1 ? ", candidates shared"
                                                               : ", factors shared"));
            Array_List<Candidate> list(0);
            for (std::size_t i = 0; i < c.scores.size(); ++i)
                list.append(Candidate{int(i), 2 * int(i), c.scores[i], 1});
            Candidate_Set set(list, 1);
            list = Array_List<Candidate>(0);
            corrections_t corrections(int(c.scores.size()));
            for (int i = 0; i < corrections.size(); ++i)
                corrections[i].value[0] = float(i), corrections[i].value[1] = float(-i);
            Candidate_Set const before = sharing == 1 ? set : Candidate_Set{};
            corrections_t const factors_before = sharing == 2 ? corrections : corrections_t{};
            drop_candidates_at_most(set, corrections, c.bound);
            ASSERT_EQ(set.candidates.size(), int(c.kept.size()));
            ASSERT_EQ(corrections.size(), int(c.kept.size()));
            EXPECT_EQ(set.resolution, 1);
            for (std::size_t k = 0; k < c.kept.size(); ++k) {
                int const i = c.kept[k];
                EXPECT_EQ(set.candidates[int(k)].x, i);
                EXPECT_EQ(set.candidates[int(k)].y, 2 * i);
                EXPECT_EQ(corrections[int(k)].value[0], float(i));
                EXPECT_EQ(corrections[int(k)].value[1], float(-i));
            }
            for (int i = 0; i < before.candidates.size(); ++i)
                EXPECT_EQ(before.candidates[i].x, i) << "a copy taken before keeps its candidates";
            for (int i = 0; i < factors_before.size(); ++i)
                EXPECT_EQ(factors_before[i].value[0], float(i)) << "a copy taken before keeps its factors";
        }
}

} // namespace
