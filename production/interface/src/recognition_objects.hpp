#pragma once

// What the gallery, similarity, gallery-group, flat-data and file calls share: their handles, the filling of
// their output records, and the score replacement of the similarity calls.
//
// A gallery handle is the Gallery itself, a similarity-matrix handle the Similarity_Matrix, a gallery-group
// handle the Gallery_Group. Output records are built aside and handed over only once complete, so that a
// failed call leaves nothing for the caller to release.

#include <string>
#include <vector>

#include "core/types/array.hpp"
#include "vmk_sdk.h"

namespace IO {
class File_Reader;
class File_Writer;
} // namespace IO
class Gallery;
class Gallery_Group;
class Similarity_Matrix;
class Data_Dictionary;
struct sdk_context_t;

inline Gallery* gallery_of(vmk_gallery_struct* gallery) {
    return reinterpret_cast<Gallery*>(gallery);
}
inline vmk_gallery_struct* gallery_handle(Gallery* gallery) {
    return reinterpret_cast<vmk_gallery_struct*>(gallery);
}
inline Similarity_Matrix* matrix_of(vmk_similarity_matrix_struct* matrix) {
    return reinterpret_cast<Similarity_Matrix*>(matrix);
}
inline vmk_similarity_matrix_struct* matrix_handle(Similarity_Matrix* matrix) {
    return reinterpret_cast<vmk_similarity_matrix_struct*>(matrix);
}
inline Gallery_Group* group_of(vmk_gallery_group_struct* group) {
    return reinterpret_cast<Gallery_Group*>(group);
}
inline vmk_gallery_group_struct* group_handle(Gallery_Group* group) {
    return reinterpret_cast<vmk_gallery_group_struct*>(group);
}

// A file reader handle is the IO::File_Reader itself, a writer handle the IO::File_Writer.
inline IO::File_Reader* reader_of(vmk_file_reader_struct* reader) {
    return reinterpret_cast<IO::File_Reader*>(reader);
}
inline vmk_file_reader_struct* reader_handle(IO::File_Reader* reader) {
    return reinterpret_cast<vmk_file_reader_struct*>(reader);
}
inline IO::File_Writer* writer_of(vmk_file_writer_struct* writer) {
    return reinterpret_cast<IO::File_Writer*>(writer);
}
inline vmk_file_writer_struct* writer_handle(IO::File_Writer* writer) {
    return reinterpret_cast<vmk_file_writer_struct*>(writer);
}
// Raise SDK_NULL_DESTINATION for a null handle (kept in the unit private).
void check_file_reader(vmk_file_reader_struct const* reader);
void check_file_writer(vmk_file_writer_struct const* writer);

// Raises SDK_NULL_DESTINATION for a null output address.
void check_destination(void const* destination);
// Raises SDK_INVALID_CLUSTERING_AGGRESSIVENESS outside 0 to 10.
void check_clustering_aggressiveness(int32_t aggressiveness);

// Empty forms: length -1 and null arrays.
void set_empty(vmk_id_list_type& list);
void set_empty(vmk_score_list_type& list);

// New arrays of exactly the ids (a zero-length array for none); length last.
void fill_id_list(Array<int> const& ids, vmk_id_list_type* list);
// Scores replaced (see handed_out_score) when replace is set.
void fill_score_list(Array<int> const& ids, Array<float> const& scores, bool replace,
                     vmk_score_list_type* list);

// The similarity calls' form of a score: 30.0 as 100.0, -30.0 as -100.0, -31.0 as -500.0; others unchanged.
float handed_out_score(float internal_score);

// The clusters of a cluster list as arrays of ids.
Array<Array<int>> clusters_of(vmk_cluster_list_type const& list);

// The context's recognizer type against the group's.
void check_recognizer_compatibility(sdk_context_t const& context, Gallery_Group const& group);
