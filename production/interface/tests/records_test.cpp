// The value records the interface hands out and their release: the id lists callers fill, source names,
// cluster lists, and the release functions over the empty forms and half-filled records callers can hold.
// Leaks and double frees show under the sanitizers the tests run with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared_internals.hpp"

namespace {

// Builds records by hand or through the conversion functions, checks their fields, and passes them
// to the matching release calls, so each test must give up what it made exactly once. Faces made
// by the helpers here live on the heap and are told apart by their x, which lets a test check
// order after a conversion. Whoever receives such a face owns it, until it is put into a list that
// is released as a whole.
vmk_face_struct* new_face(float x) {
    auto* face = new Object();
    face->detection.x = x;
    return handle_of(face);
}

// A list of count new faces at x = 0, 1, ...
vmk_face_list_type new_face_list(int count) {
    // The conversion copies the objects into faces of their own, so this local array may go out of
    // scope while the returned list lives on.
    Array<Object> objects(count);
    for (int i = 0; i < count; ++i) {
        objects[i].detection.x = static_cast<float>(i);
    }
    vmk_face_list_type list{};
    to_face_list(objects, &list);
    return list;
}

// A missing name reads as "<null>", which keeps it distinct from an empty but present one.
std::string source_of(vmk_face_list_type const& list) {
    return list.source_name.chars == nullptr ? "<null>" : std::string(list.source_name.chars);
}

TEST(IdLists, CreationChecksTheLengthBeforeTheDestination) {
    struct case_t {
        std::int32_t length;
        bool destination;
        vmk_error_type expected;
    };
    // The first row fixes the order: both arguments are wrong, and the length's code 83 wins over
    // the destination's 11. Length 0 is accepted.
    static constexpr case_t cases[] = {
        {-1, false, 83}, {-1, true, 83}, {3, false, 11}, {0, true, 0}, {3, true, 0}};
    for (case_t const& c : cases) {
        // The 77 and the address 0x1 are marks that a successful call must overwrite. The address
        // is never read, and for length 0 it has to become null.
        vmk_id_list_type list{77, reinterpret_cast<std::int32_t*>(0x1)};
        vmk_error_type const got = vmk_create_id_list(c.length, c.destination ? &list : nullptr);
        EXPECT_EQ(got, c.expected) << "length " << c.length << " destination " << c.destination;
        if (got != 0) {
            // A refused call writes nothing.
            EXPECT_EQ(list.length, 77);
            continue;
        }
        EXPECT_EQ(list.length, c.length);
        // The ids are null exactly when the length is 0; the loop below then does not run and the
        // release receives a null array.
        EXPECT_EQ(list.ids == nullptr, c.length == 0);
        for (std::int32_t i = 0; i < list.length; ++i) {
            list.ids[i] = i; // the caller fills it
        }
        vmk_free_id_list(list);
    }
}

TEST(SourceNames, AttachingReplacesTheNameAndLeavesTheFaces) {
    vmk_face_list_type list = new_face_list(2);
    // Remembered to show at the end that attaching names keeps the same face objects and does not
    // copy them.
    vmk_face_struct* const first = list.faces[0];
    // Both arguments are null, and the list's code 11 comes before the name's 16.
    EXPECT_EQ(vmk_add_source_to_face_list(nullptr, nullptr), 11);
    EXPECT_EQ(vmk_add_source_to_face_list(&list, "clip one.mov"), 0);
    EXPECT_EQ(source_of(list), "clip one.mov");
    // The length counts the characters of "clip one.mov" without the closing zero.
    EXPECT_EQ(list.source_name.length, 12);
    EXPECT_EQ(vmk_add_source_to_face_list(&list, nullptr), 16);
    EXPECT_EQ(source_of(list), "clip one.mov") << "a refused source keeps the old one";
    EXPECT_EQ(vmk_add_source_to_face_list(&list, ""), 0);
    EXPECT_EQ(list.source_name.length, 0);
    ASSERT_NE(list.source_name.chars, nullptr) << "an empty text still gets its zero";
    EXPECT_EQ(list.source_name.chars[0], '\0');
    EXPECT_EQ(list.faces[0], first);
    EXPECT_EQ(list.length, 2);
    vmk_free_face_list(list);
}

TEST(SourceNames, AMalformedListIsRefusedUnchanged) {
    struct case_t {
        char const* what;
        std::int32_t length;
        bool null_face;
        vmk_error_type expected;
    };
    // In the second row the null slot lies within the counted length of 2 and is refused. In the
    // third a null array is well formed because the length is 0.
    static constexpr case_t cases[] = {
        {"negative length", -1, false, 75}, {"null face", 2, true, 7}, {"empty list", 0, false, 0}};
    for (case_t const& c : cases) {
        // This array is on the stack, so the list must not go to vmk_free_face_list. The name and
        // the two faces are released one by one instead, and vmk_free_face accepts the null slot.
        vmk_face_struct* faces[2] = {new_face(1), c.null_face ? nullptr : new_face(2)};
        vmk_face_list_type list{c.length, c.length == 0 ? nullptr : faces, new_string("old")};
        EXPECT_EQ(vmk_add_source_to_face_list(&list, "new"), c.expected) << c.what;
        EXPECT_EQ(source_of(list), c.expected == 0 ? "new" : "old") << c.what;
        // The call swaps the pointer on success and leaves it alone on refusal, so this releases
        // whichever name the list now holds.
        delete[] list.source_name.chars;
        vmk_free_face(faces[0]);
        vmk_free_face(faces[1]);
    }
}

TEST(SourceNames, TrackListsTakeANameTooAndCheckTheirTracks) {
    vmk_track_list_type list{};
    mark_empty(list);
    EXPECT_EQ(vmk_add_source_to_track_list(nullptr, nullptr), 11);
    EXPECT_EQ(vmk_add_source_to_track_list(&list, "x"), 80) << "a list still marked empty is malformed";
    // Setting the count to 0 is enough to turn the marked record into a valid list without tracks.
    list.num_tracks = 0;
    EXPECT_EQ(vmk_add_source_to_track_list(&list, nullptr), 16);
    EXPECT_EQ(vmk_add_source_to_track_list(&list, "first"), 0);
    EXPECT_EQ(vmk_add_source_to_track_list(&list, "second"), 0);
    EXPECT_STREQ(list.source_name.chars, "second");
    // The list has no tracks: its release still takes the name.
    vmk_free_track_list(list);
}

TEST(ClusterLists, ClustersAreCopiedInOrder) {
    // The sizes differ and the ids are unsorted, so a conversion that sorted, padded or mixed up
    // clusters would show.
    std::vector<std::vector<int>> const input = {{4, 9, 2}, {7}, {1, 3}};
    Array<Array<int>> clusters(static_cast<int>(input.size()));
    for (std::size_t k = 0; k < input.size(); ++k) {
        // Each inner array needs its full size before the copy, because std::copy writes through
        // the iterator and does not grow the destination.
        clusters[static_cast<int>(k)] = Array<int>(static_cast<int>(input[k].size()));
        std::copy(input[k].begin(), input[k].end(), clusters[static_cast<int>(k)].begin());
    }
    vmk_cluster_list_type list{55, nullptr};
    to_cluster_list(clusters, &list);
    ASSERT_EQ(list.num_clusters, 3);
    for (std::size_t k = 0; k < input.size(); ++k) {
        vmk_id_list_type const& entry = list.clusters[k];
        EXPECT_EQ(std::vector<int>(entry.ids, entry.ids + entry.length), input[k]) << "cluster " << k;
    }
    EXPECT_NO_THROW(check_cluster_list(list));
    vmk_free_cluster_list(list);

    vmk_cluster_list_type none{55, nullptr};
    // Face lists and image results turn nothing into a null array, but here an array exists even
    // for zero clusters, so the record must be released although its count is 0.
    to_cluster_list(Array<Array<int>>(), &none);
    EXPECT_EQ(none.num_clusters, 0);
    EXPECT_NE(none.clusters, nullptr) << "no clusters still make an (empty) array";
    vmk_free_cluster_list(none);
}

// Most records pair a count of 5 with null arrays: a release has to look at the pointer before it
// uses the count, or it would read through null.
TEST(Release, NothingFormsReleaseNothing) {
    vmk_free_string({0, nullptr});
    vmk_free_id_list({5, nullptr});
    vmk_free_score_list({5, nullptr, nullptr});
    vmk_free_landmark_list({5, nullptr});
    vmk_free_polygon({5, nullptr});
    vmk_free_cluster_list({5, nullptr});
    vmk_free_face_list({5, nullptr, {0, nullptr}});
    vmk_free_image_results_list({5, nullptr});
    vmk_free_track_list({5, nullptr, {0, nullptr}, 0, 3, nullptr});
    vmk_free_dispersed_results({5, nullptr, nullptr, nullptr});
    vmk_free_flat_data({5, nullptr});
    vmk_free_image(nullptr);
    vmk_free_face(nullptr);
    vmk_free_gallery(nullptr);
    vmk_free_similarity_matrix(nullptr);
    vmk_release_face_reference(nullptr);
    vmk_release_gallery_reference(nullptr);
    vmk_release_similarity_matrix_reference(nullptr);
}

TEST(Release, PartlyFilledRecordsReleaseWhatTheyHold) {
    // A face list with null slots releases the other faces.
    auto** faces = new vmk_face_struct* [3] { new_face(1), nullptr, new_face(3) };
    // The call takes the faces, the array that holds them and the name, so none of these is
    // released here.
    vmk_free_face_list({3, faces, new_string("name")});

    // An empty list with a source name releases the name.
    vmk_free_face_list({0, nullptr, new_string("only a name")});

    // A cluster list counting no clusters releases only its array.
    vmk_free_cluster_list({0, new vmk_id_list_type[2]{{-1, nullptr}, {-1, nullptr}}});

    // Score lists release each array present.
    vmk_free_score_list({2, new float[2], nullptr});
    vmk_free_score_list({2, nullptr, new std::int32_t[2]});

    // Image results skip entries without faces.
    auto* results = new vmk_face_list_type[2]{{-1, nullptr, {0, nullptr}}, new_face_list(2)};
    // The first entry is in the marked form, length -1 and no faces, and is passed over. The
    // second owns two faces, which go together with the outer array.
    vmk_free_image_results_list({2, results});

    // Flat data bytes come from malloc.
    vmk_free_flat_data({4, static_cast<unsigned char*>(std::malloc(4))});

    // References release the cell, never the object.
    vmk_face_struct* face = new_face(5);
    vmk_release_face_reference(new_reference_cell(face));
    // Reading the face after its cell is gone shows that it outlived the cell; the address checker
    // would report this read if it had not.
    EXPECT_EQ(face_of(face)->detection.x, 5.0f);
    vmk_free_face(face);
}

TEST(FaceLists, CopiesShareLandmarksAndKeepTheOrder) {
    Array<Object> objects(3);
    for (int i = 0; i < 3; ++i) {
        objects[i].detection.x = static_cast<float>(10 * i);
    }
    // The middle face has one landmark at the time of the conversion. A second is appended to the
    // source afterwards, and the copy must then count 2.
    objects[1].landmarks.append(Detected_Object());
    // The list starts with stale content on purpose. A conversion that read or released the old
    // array would touch address 0x1; it may only overwrite the fields.
    vmk_face_list_type list{9, reinterpret_cast<vmk_face_struct**>(0x1), new_string("kept")};
    // Saved because the conversion drops this pointer without releasing it, and nothing else would
    // lead back to the characters.
    char* const old_name = list.source_name.chars;
    to_face_list(objects, &list);
    delete[] old_name; // the conversion makes the name empty; the caller's old characters stay its own
    ASSERT_EQ(list.length, 3);
    EXPECT_EQ(list.source_name.length, 0);
    EXPECT_EQ(list.source_name.chars, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(face_of(list.faces[i])->detection.x, 10.0f * i);
        EXPECT_NE(face_of(list.faces[i]), &objects[i]);
    }
    // The landmark list is shared with the source.
    objects[1].landmarks.append(Detected_Object());
    EXPECT_EQ(face_of(list.faces[1])->landmarks.count(), 2);
    vmk_free_face_list(list);

    vmk_face_list_type none{};
    to_face_list(Array<Object>(), &none);
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(none.faces, nullptr);
}

// The images have 2, 0 and 1 faces. The empty one keeps its entry, so the position of a result
// still matches the position of its image.
TEST(ImageResults, OneEntryPerImageWithEmptyImagesAsLengthZero) {
    Array_List<Array<Object>> per_image;
    per_image.append(Array<Object>(2));
    per_image.append(Array<Object>());
    per_image.append(Array<Object>(1));
    vmk_image_results_list_type list{};
    to_image_results_list(per_image, &list);
    ASSERT_EQ(list.length, 3);
    EXPECT_EQ(list.results[0].length, 2);
    EXPECT_EQ(list.results[1].length, 0);
    EXPECT_EQ(list.results[1].faces, nullptr);
    EXPECT_EQ(list.results[2].length, 1);
    EXPECT_NO_THROW(check_image_results_list(list));
    vmk_free_image_results_list(list);

    vmk_image_results_list_type none{};
    to_image_results_list(Array_List<Array<Object>>(), &none);
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(none.results, nullptr);
}

} // namespace
