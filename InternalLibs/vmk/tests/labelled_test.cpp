// Clustering and representative faces through the wrappers on the real face library, with labelled
// faces whose pair scores the generator sets.

#include "labelled_faces.hpp"

#include "vmk/clustering.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace labelled_test {

// Writes the square matrix as JSON through a default stream, so a number keeps six significant
// digits; 2.999 and -3.875 pass unchanged. A row must hold at least as many entries as there are
// rows.
std::string description(std::vector<std::vector<double>> const& scores) {
    std::ostringstream o;
    o << "{\"labels\": " << scores.size() << ", \"scores\": [";
    for (std::size_t i = 0; i < scores.size(); ++i) {
        o << (i ? "," : "") << '[';
        for (std::size_t j = 0; j < scores.size(); ++j)
            o << (j ? "," : "") << scores[i][j];
        o << ']';
    }
    o << "]}";
    return o.str();
}

// Adds one face per entry of labels, in that order: labels[i] picks the face and ids[i] its face
// id. The vectors run in parallel, so ids must be at least as long. All faces go under subject 7.
vmk::gallery_ptr gallery_of(vmk::context_type const& context, vmk_test::labelled_faces const& faces,
                            std::vector<int> const& labels, std::vector<int32_t> const& ids) {
    vmk::gallery_ptr g = vmk::create_gallery(context);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        vmk::face_ptr const face = vmk::unflatten_face(context, faces.face(labels[i]));
        vmk::add_face(context, g, face.get(), 7, ids[i]);
    }
    return g;
}

TEST(LabelledFaces, ComparedFacesScoreThePrintedValues) {
    if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    vmk_test::labelled_faces faces(description({{10.0, 3.0, 2.999}, {3.0, 8.5, -1.4}, {2.999, -1.4, 6.0}}));
    ASSERT_EQ(faces.error(), "");
    // The stored form counts steps of 1/1024 and drops the remainder: 3.0 * 1024 = 3072, while
    // 2.999 * 1024 = 3070.976 becomes 3070.
    EXPECT_EQ(faces.stored(0, 1), 3072);
    EXPECT_EQ(faces.stored(0, 2), 3070);
    vmk::context_type const context = vmk::initialize_context(vmk_test::comparison_settings());
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            vmk::gallery_ptr const a = gallery_of(context, faces, {i}, {1});
            vmk::gallery_ptr const b = gallery_of(context, faces, {j}, {2});
            auto const matrix = vmk::compare_galleries(context, a, b);
            float const s = vmk::get_face_similarity_score(context, matrix, 1, 2);
            // Multiplying by a power of two is exact in a float, so the comparison needs no
            // tolerance.
            EXPECT_EQ(s * 1024.0f, static_cast<float>(faces.stored(i, j))) << "labels " << i << " " << j;
        }
}

TEST(LabelledFaces, ClusteringEqualsTheTranscriptionOnTheSelfMatrix) {
    if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    // Twelve labels with distinct pair scores, so that the order inside clusters is fixed.
    int const k = 12;
    std::vector<std::vector<double>> scores(k, std::vector<double>(k, 10.0));
    std::mt19937 rng(5);
    std::vector<int> steps;
    // Twelve labels have 12 * 11 / 2 = 66 pairs, so the steps are 0 to 65 and no two pairs share
    // one. The scores run from -4.0 to 4.125 in eighths, which steps of 1/1024 hold exactly, and
    // step 56 lands on the clustering threshold: -4 + 0.125 * 56 = 3.
    for (int s = 0; s < k * (k - 1) / 2; ++s)
        steps.push_back(s);
    std::shuffle(steps.begin(), steps.end(), rng);
    int at = 0;
    for (int i = 0; i < k; ++i)
        for (int j = i + 1; j < k; ++j)
            scores[i][j] = scores[j][i] = -4.0 + 0.125 * steps[static_cast<std::size_t>(at++)];
    vmk_test::labelled_faces faces(description(scores));
    ASSERT_EQ(faces.error(), "");
    vmk::context_type const context = vmk::initialize_context(vmk_test::comparison_settings());
    std::vector<int> labels;
    std::vector<int32_t> ids;
    for (int i = 0; i < k; ++i) {
        labels.push_back(i);
        // Ids 100, 103 up to 133 differ from the positions 0 to 11, so mixing up the two would
        // show.
        ids.push_back(100 + 3 * i);
    }
    vmk::gallery_ptr const g = gallery_of(context, faces, labels, ids);
    for (unsigned limit : {20u, 3u}) {
        auto const list = vmk::cluster_and_trim_gallery(context, g, 3.0f, limit);
        // The pair scores as the wrapper reads them, into the transcription.
        auto const matrix = vmk::get_self_similarity_matrix_reference(context, g);
        std::ostringstream in;
        in << "{\"ids\":[";
        for (int i = 0; i < k; ++i)
            in << (i ? "," : "") << ids[static_cast<std::size_t>(i)];
        in << "],\"threshold\":3,\"limit\":" << limit << ",\"pairs\":[";
        // Pairs go by position, not by id, and only with i < j. The first is (0, 1), the one pair
        // written without a comma before it.
        for (int i = 0; i < k; ++i)
            for (int j = i + 1; j < k; ++j) {
                float const s = vmk::get_face_similarity_score(
                    context, matrix, ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(j)]);
                // Nine significant digits bring a float back bit for bit, so the script decides on
                // the same scores.
                char num[32];
                std::snprintf(num, sizeof num, "%.9g", static_cast<double>(s));
                in << ((i || j > 1) ? "," : "") << '[' << i << ',' << j << ',' << num << ']';
            }
        in << "]}";
        auto const r =
            vmk_test::run_python({VL_SOURCE_DIR "/InternalLibs/vmk/tests/clustering_reference.py"}, in.str());
        ASSERT_EQ(r.status, 0) << r.out;
        // The key with its quotes, colon and space is 12 characters long, and the first ]] closes
        // the nested list.
        std::string expected = r.out.substr(r.out.find("\"clusters\": ") + 12);
        expected = expected.substr(0, expected.find("]]") + 2);
        // Uses the separators of the script's list, as in [[100, 103], [106]]. The check compares
        // text, so the order of clusters and of ids counts too.
        std::ostringstream got;
        got << '[';
        for (int c = 0; c < list->num_clusters; ++c) {
            got << (c ? ", " : "") << '[';
            for (int x = 0; x < list->clusters[c].length; ++x)
                got << (x ? ", " : "") << list->clusters[c].ids[x];
            got << ']';
        }
        got << ']';
        EXPECT_EQ(got.str(), expected) << "limit " << limit;
        // One cluster of everything or twelve single faces would agree too easily, so both
        // extremes are excluded.
        EXPECT_GT(list->num_clusters, 1) << "limit " << limit;
        EXPECT_LT(list->num_clusters, k) << "limit " << limit;
    }
}

TEST(LabelledFaces, RepresentativeOfThreeFaces) {
    if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    // Pair scores (0,1) = 1, (0,2) = -3, (1,2) = 0 give sums 3, 5, 2: face 1 is chosen.
    vmk_test::labelled_faces faces(description({{10.0, 1.0, -3.0}, {1.0, 10.0, 0.0}, {-3.0, 0.0, 10.0}}));
    ASSERT_EQ(faces.error(), "");
    vmk::context_type const context = vmk::initialize_context(vmk_test::comparison_settings());
    // Labels 0, 1, 2 get ids 11, 12, 13 under one subject, so one representative is expected, and
    // face 1 answers as id 12.
    vmk::gallery_ptr const g = gallery_of(context, faces, {0, 1, 2}, {11, 12, 13});
    auto const reps = vmk::get_representative_face_for_subjects(context, g);
    ASSERT_EQ(reps->length, 1);
    EXPECT_EQ(reps->ids[0], 12);
}

} // namespace labelled_test
