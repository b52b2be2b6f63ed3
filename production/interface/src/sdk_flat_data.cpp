// Flat data: faces, face lists, galleries, similarity matrices and gallery groups as the "DATA" form of
// their dictionaries with "sdk_version" added, the files of the last three, and flat data files.
//
// Stored bytes are outside input: reading stays inside the given length, and the object built from them is
// handed over only once it is whole.

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/clustering/gallery_group.hpp"
#include "core/detection/object.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "flat_data.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

// Turns SDK objects into bytes or files and back. On the way out an object gives its dictionary,
// the SDK version is added, and to_flat_data or write stores it. On the way in from_flat_data or
// read_file_form gives the dictionary, a constructor or list helper builds the result, and only
// then does a handle reach the caller. Galleries, matrices and groups ask for a context fit for
// comparison, track lists for one fit for tracking; faces, face lists and flat data files pass no
// requirement. Flat data files hold the given bytes as they are, with no dictionary step.
context_requirements_t const no_requirement{};
context_requirements_t const needs_comparison{.comparison = true};

// The public codes of stored data that does not make the object.
constexpr vmk_error_type corrupt_face_code = 86;
constexpr vmk_error_type corrupt_gallery_code = 87;
constexpr vmk_error_type corrupt_similarity_matrix_code = 88;
constexpr vmk_error_type corrupt_gallery_group_code = 89;
constexpr vmk_error_type invalid_flat_data_code = 81;
// Given in place of 110 by vmk_flatten_similarity_matrix and only there;
// vmk_write_similarity_matrix returns the code of its boundary unchanged.
constexpr vmk_error_type self_matrix_not_flattened_code = 113;

Data_Dictionary gallery_form(Gallery const& gallery) {
    return with_sdk_version(gallery.to_data_dictionary());
}

// Both galleries are stored along with the matrix, so a matrix lacking either one raises
// SDK_NULL_GALLERY before a dictionary is built. The flat data route and the file route share this
// helper, which keeps the two forms alike.
Data_Dictionary matrix_form(Similarity_Matrix const& matrix) {
    if (matrix.query_gallery() == nullptr || matrix.target_gallery() == nullptr) {
        VMK_RAISE(SDK_NULL_GALLERY);
    }
    return with_sdk_version(matrix.to_data_dictionary_with_galleries());
}

// The two galleries and the matrix of a stored matrix, handed to the three destinations together.
void store_matrix(sdk_context_t const& context, Data_Dictionary const& dictionary,
                  vmk_gallery_struct** query_gallery, vmk_gallery_struct** target_gallery,
                  vmk_similarity_matrix_struct** similarity_matrix) {
    // The matrix constructor receives these two by reference to fill them. If it throws, they free
    // what was already built and none of the three destinations has been written, because the
    // releases come after it.
    std::unique_ptr<Gallery> query, target;
    try {
        auto matrix =
            std::make_unique<Similarity_Matrix>(dictionary, context.recognizer.get(), query, target);
        *query_gallery = gallery_handle(query.release());
        *target_gallery = gallery_handle(target.release());
        *similarity_matrix = matrix_handle(matrix.release());
    } catch (Exception const& e) {
        // A stored self matrix would hand out one gallery twice.
        if (e.code() == ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX) VMK_RAISE(ERR_INVALID_VALUE_TYPE);
        // A bare throw passes the exception on as it was to the stored_data_boundary around the
        // caller; only the self matrix case gets a different code.
        throw;
    }
}

} // namespace

extern "C" {

// Allocates a block for the caller to fill. A length of 16 gives 16 uninitialized bytes, and 0
// ends early with a null pointer. The memory comes from malloc, as in vmk_read_flat_data, so it
// has to be released with free and not with delete.
VMK_SDK_API vmk_error_type vmk_create_flat_data(int32_t length, vmk_flat_data_type* flat_data) {
    return call_boundary([&] {
        check_destination(flat_data);
        flat_data->length = length;
        flat_data->data = nullptr;
        if (length == 0) return;
        // No allocator satisfies a negative length; asking for one is refused here.
        if (length < 0) throw std::bad_alloc();
        // The sign has to be tested before this cast, which would turn -1 into the largest size_t
        // value.
        void* bytes = std::malloc(static_cast<std::size_t>(length));
        if (bytes == nullptr) throw std::bad_alloc();
        flat_data->data = static_cast<unsigned char*>(bytes);
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_face(vmk_context_struct* context, vmk_face_struct* face,
                                            vmk_flat_data_type* flat_data) {
    return call_boundary([&] {
        check_context(context, no_requirement);
        check_face(face);
        check_destination(flat_data);
        to_flat_data(with_sdk_version(face_of(face)->to_data_dictionary()), flat_data);
    });
}

VMK_SDK_API vmk_error_type vmk_unflatten_face(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                              vmk_face_struct** face) {
    return stored_data_boundary(corrupt_face_code, [&] {
        check_context(context, no_requirement);
        check_flat_data(flat_data);
        check_destination(face);
        // A throw in from_flat_data or in the Object constructor skips the assignment, so the
        // caller's pointer keeps its earlier value and is a result only when the call succeeded.
        auto made = std::make_unique<Object>(from_flat_data(flat_data));
        *face = handle_of(made.release());
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_face_list(vmk_context_struct* context, vmk_face_list_type face_list,
                                                 vmk_flat_data_type* flat_data) {
    // Tested outside the boundary because the next statement already writes through the pointer.
    // Clearing the struct that early means that a refused context or list still leaves length 0
    // and null data.
    if (flat_data == nullptr) return null_destination_code;
    *flat_data = vmk_flat_data_type{0, nullptr};
    return call_boundary([&] {
        check_context(context, no_requirement);
        check_face_list(face_list);
        to_flat_data(face_list_form(face_list), flat_data);
    });
}

VMK_SDK_API vmk_error_type vmk_unflatten_face_list(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                   vmk_face_list_type* face_list) {
    // The struct gets its empty values before the context is checked, so a refused call leaves a
    // defined list. Pointers already in it are overwritten and not freed; an old list has to be
    // released before its struct is used again.
    if (face_list == nullptr) return null_destination_code;
    face_list->length = 0;
    face_list->faces = nullptr;
    face_list->source_name = vmk_string_type{0, nullptr};
    return stored_list_boundary([&] {
        check_context(context, no_requirement);
        check_flat_data(flat_data);
        face_list_from_form(from_flat_data(flat_data), face_list);
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_track_list(vmk_context_struct* context, vmk_track_list_type track_list,
                                                  vmk_flat_data_type* flat_data) {
    if (flat_data == nullptr) return null_destination_code;
    *flat_data = vmk_flat_data_type{0, nullptr};
    return call_boundary([&] {
        check_context(context, context_requirements_t{.tracking = true});
        check_track_list(track_list);
        to_flat_data(track_list_form(track_list), flat_data);
    });
}

VMK_SDK_API vmk_error_type vmk_unflatten_track_list(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                    vmk_track_list_type* track_list) {
    if (track_list == nullptr) return null_destination_code;
    // A count of -1 marks a list that was not loaded and can be told from a count of 0. Face lists
    // start from 0 instead, so there the returned code alone tells the two apart.
    track_list->num_tracks = -1;
    track_list->tracks = nullptr;
    return stored_list_boundary([&] {
        check_context(context, context_requirements_t{.tracking = true});
        check_flat_data(flat_data);
        track_list_from_form(from_flat_data(flat_data), track_list);
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_gallery(vmk_context_struct* context, vmk_gallery_struct* gallery,
                                               vmk_flat_data_type* flat_data) {
    return call_boundary([&] {
        check_context(context, needs_comparison);
        check_gallery(gallery);
        check_destination(flat_data);
        // The same gallery_form feeds vmk_write_gallery, so memory and file hold the same content.
        to_flat_data(gallery_form(*gallery_of(gallery)), flat_data);
    });
}

VMK_SDK_API vmk_error_type vmk_unflatten_gallery(vmk_context_struct* context, vmk_flat_data_type flat_data,
                                                 vmk_gallery_struct** gallery) {
    return stored_data_boundary(corrupt_gallery_code, [&] {
        sdk_context_t* const c = check_context(context, needs_comparison);
        check_flat_data(flat_data);
        check_destination(gallery);
        auto made = std::make_unique<Gallery>(from_flat_data(flat_data), c->recognizer.get());
        *gallery = gallery_handle(made.release());
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_similarity_matrix(vmk_context_struct* context,
                                                         vmk_similarity_matrix_struct* similarity_matrix,
                                                         vmk_flat_data_type* flat_data) {
    // The code is kept in a variable because one value is replaced: 110 becomes 113, and every
    // other code goes back to the caller as it came.
    vmk_error_type const code = call_boundary([&] {
        check_context(context, needs_comparison);
        check_similarity_matrix(similarity_matrix);
        check_destination(flat_data);
        to_flat_data(matrix_form(*matrix_of(similarity_matrix)), flat_data);
    });
    // A self matrix lives in its gallery, which is what gets flattened.
    return code == 110 ? self_matrix_not_flattened_code : code;
}

VMK_SDK_API vmk_error_type vmk_unflatten_similarity_matrix(vmk_context_struct* context,
                                                           vmk_flat_data_type flat_data,
                                                           vmk_gallery_struct** query_gallery,
                                                           vmk_gallery_struct** target_gallery,
                                                           vmk_similarity_matrix_struct** similarity_matrix) {
    return stored_data_boundary(corrupt_similarity_matrix_code, [&] {
        sdk_context_t* const c = check_context(context, needs_comparison);
        check_flat_data(flat_data);
        // All three destinations are checked before any bytes are decoded. store_matrix writes
        // them in a row, and a null met midway would leave a gallery handed out without its
        // matrix.
        check_destination(query_gallery);
        check_destination(target_gallery);
        check_destination(similarity_matrix);
        // The galleries leave their unique_ptr along with the matrix, so after a successful call
        // the caller holds three objects, each with its own handle.
        store_matrix(*c, from_flat_data(flat_data), query_gallery, target_gallery, similarity_matrix);
    });
}

VMK_SDK_API vmk_error_type vmk_flatten_gallery_group(vmk_context_struct* context,
                                                     vmk_gallery_group_struct* gallery_group,
                                                     vmk_flat_data_type* flat_data) {
    return call_boundary([&] {
        check_context(context, needs_comparison);
        check_gallery_group(gallery_group);
        check_destination(flat_data);
        to_flat_data(with_sdk_version(group_of(gallery_group)->to_data_dictionary()), flat_data);
    });
}

VMK_SDK_API vmk_error_type vmk_unflatten_gallery_group(vmk_context_struct* context,
                                                       vmk_flat_data_type flat_data,
                                                       vmk_gallery_group_struct** gallery_group) {
    return stored_data_boundary(corrupt_gallery_group_code, [&] {
        sdk_context_t* const c = check_context(context, needs_comparison);
        check_flat_data(flat_data);
        check_destination(gallery_group);
        // Gallery_Group takes the recognizer by reference where Gallery and Similarity_Matrix take
        // a pointer, so it must not be null here. The comparison requirement on the context has to
        // be checked first for that reason.
        auto made = std::make_unique<Gallery_Group>(from_flat_data(flat_data), *c->recognizer);
        *gallery_group = group_handle(made.release());
    });
}

VMK_SDK_API vmk_error_type vmk_write_flat_data(vmk_context_struct* context, char const* file_name,
                                               vmk_flat_data_type flat_data) {
    return call_boundary([&] {
        check_context(context, no_requirement);
        check_flat_data(flat_data);
        check_file_name(file_name);
        // A negative count must not reach raw_write; a length of 0 passes. The test comes before
        // the writer is created, so a refused length does not touch the file.
        if (flat_data.length < 0) {
            VMK_RAISE(SDK_INVALID_FLAT_DATA);
        }
        IO::File_Writer writer(file_name);
        writer.raw_write(flat_data.data, flat_data.length);
        // Closed by hand so that a failure while finishing the file can still become the code of
        // this call, which a destructor could not pass on.
        writer.close();
    });
}

VMK_SDK_API vmk_error_type vmk_read_flat_data(vmk_context_struct* context, char const* file_name,
                                              vmk_flat_data_type* flat_data) {
    return call_boundary([&] {
        check_context(context, no_requirement);
        check_destination(flat_data);
        *flat_data = vmk_flat_data_type{0, nullptr};
        // Runs after the reset above, so a refused file name also leaves the caller with length 0
        // and null data.
        check_file_name(file_name);
        IO::File_Reader reader(file_name);
        int const size = reader.file_size();
        // Frees the block if raw_read or close throws. The deleter is free because the block comes
        // from malloc.
        std::unique_ptr<unsigned char, decltype(&std::free)> bytes(nullptr, &std::free);
        // An empty file needs no block: it gives length 0 and null data without a call to malloc.
        if (size > 0) {
            bytes.reset(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size))));
            if (!bytes) throw std::bad_alloc();
            reader.raw_read(bytes.get(), size);
        }
        // Closing comes before the hand-over; if it throws, bytes still owns the block and
        // flat_data stays empty.
        reader.close();
        flat_data->data = bytes.release();
        flat_data->length = size;
    });
}

VMK_SDK_API vmk_error_type vmk_write_gallery(vmk_context_struct* context, char const* file_name,
                                             vmk_gallery_struct* gallery) {
    return call_boundary([&] {
        check_context(context, needs_comparison);
        check_gallery(gallery);
        check_file_name(file_name);
        gallery_form(*gallery_of(gallery)).write(file_name);
    });
}

VMK_SDK_API vmk_error_type vmk_read_gallery(vmk_context_struct* context, char const* file_name,
                                            vmk_gallery_struct** gallery) {
    // Names the same corrupt_gallery_code as vmk_unflatten_gallery, so a new value belongs in the
    // constant and not in one of the calls. The file loads also pass false as last argument, which
    // the flat data loads leave out.
    return stored_data_boundary(
        corrupt_gallery_code,
        [&] {
            sdk_context_t* const c = check_context(context, needs_comparison);
            check_destination(gallery);
            check_file_name(file_name);
            auto made = std::make_unique<Gallery>(read_file_form(file_name), c->recognizer.get());
            *gallery = gallery_handle(made.release());
        },
        false);
}

VMK_SDK_API vmk_error_type vmk_write_similarity_matrix(vmk_context_struct* context, char const* file_name,
                                                       vmk_similarity_matrix_struct* similarity_matrix) {
    return call_boundary([&] {
        check_context(context, needs_comparison);
        check_similarity_matrix(similarity_matrix);
        check_file_name(file_name);
        matrix_form(*matrix_of(similarity_matrix)).write(file_name);
    });
}

VMK_SDK_API vmk_error_type vmk_read_similarity_matrix(vmk_context_struct* context, char const* file_name,
                                                      vmk_gallery_struct** query_gallery,
                                                      vmk_gallery_struct** target_gallery,
                                                      vmk_similarity_matrix_struct** similarity_matrix) {
    return stored_data_boundary(
        corrupt_similarity_matrix_code,
        [&] {
            sdk_context_t* const c = check_context(context, needs_comparison);
            check_destination(query_gallery);
            check_destination(target_gallery);
            check_destination(similarity_matrix);
            check_file_name(file_name);
            // Shares store_matrix with the flat data route, so both keep the same order of
            // hand-over and treat a stored self matrix alike.
            store_matrix(*c, read_file_form(file_name), query_gallery, target_gallery, similarity_matrix);
        },
        false);
}

VMK_SDK_API vmk_error_type vmk_write_gallery_group(vmk_context_struct* context, char const* file_name,
                                                   vmk_gallery_group_struct* gallery_group) {
    return call_boundary([&] {
        check_context(context, needs_comparison);
        check_gallery_group(gallery_group);
        check_file_name(file_name);
        // Groups have no helper like gallery_form. This expression also stands in
        // vmk_flatten_gallery_group and vmk_write_gallery_group_to_writer, and a change to the
        // stored form has to be made in all three.
        with_sdk_version(group_of(gallery_group)->to_data_dictionary()).write(file_name);
    });
}

VMK_SDK_API vmk_error_type vmk_read_gallery_group(vmk_context_struct* context, char const* file_name,
                                                  vmk_gallery_group_struct** gallery_group) {
    return stored_data_boundary(
        corrupt_gallery_group_code,
        [&] {
            sdk_context_t* const c = check_context(context, needs_comparison);
            check_destination(gallery_group);
            check_file_name(file_name);
            auto made = std::make_unique<Gallery_Group>(read_file_form(file_name), *c->recognizer);
            *gallery_group = group_handle(made.release());
        },
        false);
}

} // extern "C"
