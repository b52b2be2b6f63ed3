// compare_face_to_person against the ctypes client: for each person of a table, every cluster gallery and
// the query's gallery are flattened, the client (sdk_labelled_check.py subject-score) reads their raw
// subject score and face count back, and the comparison's result equals the best vmk::score_correction of
// those raw scores at or above -1.4, when that best is at least 0.
//
// Usage: face_to_person_check <libvisimark_sdk.so> <generator model folders>

#include "FaceRecognitionInternal.hpp"
#include "labelled_faces.hpp"

#include "vmk/score_correction.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using internal = Logic::FaceRecognition::internal;

// Label 0 is the query; against it label 1 stores 2.0, label 2 4.5, label 3 -1.0, label 4 0.75 and
// label 5 -1.5. Other labels score -3 with one another and 10 within a label.
constexpr int labels = 6;
double const row0[labels] = {10.0, 2.0, 4.5, -1.0, 0.75, -1.5};

// The whole score matrix is written as one JSON object. Row 0 and column 0 both come from row0, so
// it is symmetric: cells (0,2) and (2,0) are both 4.5.
std::string description() {
    std::ostringstream o;
    o << "{\"labels\": " << labels << ", \"scores\": [";
    for (int i = 0; i < labels; ++i) {
        o << (i ? "," : "") << '[';
        for (int j = 0; j < labels; ++j) {
            double s = i == j ? 10.0 : -3.0;
            if (i == 0) s = row0[j];
            if (j == 0) s = row0[i];
            o << (j ? "," : "") << s;
        }
        o << ']';
    }
    o << "]}";
    return o.str();
}

// One run of same-label faces. Labels score 10 within themselves and -3 with one another, so each
// entry is expected to end up as a cluster of its own.
struct cluster_spec {
    int label;
    int faces;
};

struct person_case {
    char const* what;
    std::vector<cluster_spec> clusters;
};

// Nine significant digits tell any two different floats apart, so a mismatch in the last bit still
// shows in a FAIL line.
std::string format(std::optional<float> v) {
    if (!v) return "nothing";
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(*v));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: face_to_person_check <libvisimark_sdk.so> <generator model folders>\n");
        return 2;
    }
    std::string const library = argv[1];
    // The last argument, 1, replaces a value already in the environment.
    setenv("FACEGEN_MODELS", argv[2], 1);
    vmk_test::labelled_faces const faces(description());
    if (!faces.error().empty()) {
        std::fprintf(stderr, "labelled faces: %s\n", faces.error().c_str());
        return 1;
    }
    // The client is given this same folder later, so both sides score with the same models.
    vmk::set_models_path(faces.models().c_str());
    vmk::context_type const context = internal::create_recognition_context();
    db_test::temp_dir dir;

    internal::face_record query;
    query.gal = vmk::create_gallery(context);
    {
        vmk::face_ptr const face = vmk::unflatten_face(context, faces.face(0));
        vmk::add_face(context, query.gal, face.get(), internal::negated_low_32(1), internal::low_32(1));
    }
    // Written once and reused: the query does not change between persons or clusters.
    std::string const query_file = dir.file("query.gallery");
    {
        stdx::binary const flat = vmk::flatten_gallery(context, query.gal);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the client opens it.
        std::ofstream(query_file, std::ios::binary)
            .write(reinterpret_cast<char const*>(flat.data()), static_cast<std::streamsize>(flat.size()));
    }

    std::vector<person_case> const cases = {
        {"one face", {{1, 1}}},
        {"three faces", {{2, 3}}},
        {"exactly the kept 20", {{1, 20}}},
        {"25 faces trimmed to 20", {{2, 25}}},
        {"a small raw score", {{4, 2}}},
        {"a negative raw score above -1.4", {{3, 4}}},
        {"a raw score below -1.4", {{5, 3}}},
        {"the best of three clusters", {{1, 6}, {2, 1}, {4, 9}}},
        {"a skipped cluster beside a used one", {{5, 1}, {4, 1}}},
    };
    int passed = 0;
    int failed = 0;
    for (person_case const& c : cases) {
        internal::person_record person;
        std::map<Data::Lib::FaceId, stdx::binary> templates;
        // Ids run on across the clusters of a person, because a repeated key would overwrite a
        // face in the map. The case with 6, 1 and 9 faces uses 100 to 115.
        std::int64_t next_id = 100;
        for (cluster_spec const& spec : c.clusters)
            for (int k = 0; k < spec.faces; ++k)
                templates[Data::Lib::FaceId(next_id++)] = faces.face(spec.label);
        internal::create_person_record(person, context, Data::Lib::PersonId(9), templates);
        // A different count means labels were merged or split, and the scores below would then not
        // belong to the listed clusters.
        if (person.clusters.size() != c.clusters.size()) {
            std::printf("FAIL %s: expected %zu clusters, got %zu\n", c.what, c.clusters.size(),
                        person.clusters.size());
            ++failed;
            continue;
        }
        std::optional<float> expected;
        // Starts below the 0 limit applied after the loop, so a person whose clusters are all
        // skipped expects no result.
        float best = -1.0f;
        bool client_ok = true;
        for (auto const& [key, gallery] : person.clusters) {
            std::string const target_file = dir.file("target.gallery");
            stdx::binary const flat = vmk::flatten_gallery(context, gallery);
            std::ofstream(target_file, std::ios::binary)
                .write(reinterpret_cast<char const*>(flat.data()), static_cast<std::streamsize>(flat.size()));
            // The numbers 1 and 9 must stay the query's face id and the PersonId used above.
            db_test::run_result const r = vmk_test::run_python(
                {VL_SOURCE_DIR "/tools/visimark/sdk_labelled_check.py", "subject-score", library,
                 faces.models(), query_file, target_file, std::to_string(internal::negated_low_32(1)),
                 std::to_string(internal::low_32(9))},
                "");
            std::istringstream out(r.out);
            std::string bits_text;
            std::string value_text;
            unsigned n = 0;
            if (r.status != 0 || !(out >> bits_text >> value_text >> n)) {
                std::printf("FAIL %s: the client gave status %d and \"%s\"\n", c.what, r.status,
                            r.out.c_str());
                // The break leaves only the cluster loop; the flag then makes the case count as
                // one failure without a comparison.
                client_ok = false;
                break;
            }
            // The score travels as the hexadecimal bit pattern of a float, so no decimal rounding
            // can upset the exact comparison below: 40000000 becomes 2.0.
            std::uint32_t const bits = static_cast<std::uint32_t>(std::stoul(bits_text, nullptr, 16));
            float raw = 0;
            std::memcpy(&raw, &bits, sizeof raw);
            if (static_cast<double>(raw) < -1.4) continue;
            // The count n is the client's, not spec.faces, so a gallery that kept fewer faces than
            // it was given is corrected by what it holds.
            float const corrected = vmk::score_correction(raw, n);
            if (best < corrected) best = corrected;
        }
        if (!client_ok) {
            ++failed;
            continue;
        }
        // A best of -0.5 leaves expected empty, while exactly 0 is a result.
        if (best >= 0.0f) expected = best;
        // Equality here has no tolerance: two empty results match, and an empty one never equals
        // 0.
        std::optional<float> const got = internal::compare_face_to_person(query, person, context);
        if (got == expected) {
            ++passed;
        } else {
            std::printf("FAIL %s: expected %s, got %s\n", c.what, format(expected).c_str(),
                        format(got).c_str());
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // A run in which nothing passed also fails, so an empty table cannot look like success.
    return failed == 0 && passed > 0 ? 0 : 1;
}
