// File readers and writers: one file kept open for a sequence of raw bytes and gallery groups.

#include <memory>

#include "core/clustering/gallery_group.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/io.hpp"
#include "core/recognition/recognizer.hpp"
#include "flat_data.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

// Keeps one file open so that a C caller can pass raw bytes and whole gallery groups through the
// same handle, one after another. The open calls hand out an owned reader or writer, the raw and
// group calls borrow it, and the matching close call deletes it, after which the handle must not
// be used. Items have to be read back in the order in which they were written, and raw bytes with
// the same lengths, since the raw calls take the length from the caller.
constexpr vmk_error_type corrupt_group_in_file_code = 89;

// Zero is an accepted length, while -1 raises SDK_INVALID_LENGTH. The pointer is checked first,
// whatever the length, and serves as the source in a write and the target in a read.
void check_buffer_and_length(void const* buffer, int32_t length) {
    check_destination(buffer);
    if (length < 0) {
        VMK_RAISE(SDK_INVALID_LENGTH);
    }
}

} // namespace

extern "C" {

VMK_SDK_API vmk_error_type vmk_open_file_reader(const char* file_name, vmk_file_reader_struct** reader) {
    return call_boundary([&] {
        // Checked before the file is opened, so no reader is created that could not be handed
        // over.
        check_destination(reader);
        check_file_name(file_name);
        *reader = reader_handle(new IO::File_Reader(file_name));
    });
}

VMK_SDK_API vmk_error_type vmk_open_file_writer(const char* file_name, vmk_file_writer_struct** writer) {
    return call_boundary([&] {
        check_destination(writer);
        check_file_name(file_name);
        *writer = writer_handle(new IO::File_Writer(file_name));
    });
}

VMK_SDK_API vmk_error_type vmk_raw_read(vmk_file_reader_struct* reader, void* buffer, int32_t length) {
    return call_boundary([&] {
        check_file_reader(reader);
        check_buffer_and_length(buffer, length);
        reader_of(reader)->raw_read(buffer, length);
    });
}

VMK_SDK_API vmk_error_type vmk_raw_write(vmk_file_writer_struct* writer, const void* buffer, int32_t length) {
    return call_boundary([&] {
        check_file_writer(writer);
        check_buffer_and_length(buffer, length);
        writer_of(writer)->raw_write(buffer, length);
    });
}

VMK_SDK_API vmk_error_type vmk_read_gallery_group_from_reader(vmk_context_struct* context,
                                                              vmk_file_reader_struct* reader,
                                                              vmk_gallery_group_struct** gallery_group) {
    return stored_data_boundary(
        corrupt_group_in_file_code,
        [&] {
            sdk_context_t* const c = check_context(context, context_requirements_t{.comparison = true});
            check_file_reader(reader);
            check_destination(gallery_group);
            Data_Dictionary form;
            // Reading starts where the previous read on this reader stopped, and nothing here
            // moves the position back when a later step fails.
            read_dictionary(form, *reader_of(reader));
            // The caller's handle is assigned only after the constructor has finished, so a
            // failing read leaves it as it was.
            auto made = std::make_unique<Gallery_Group>(form, *c->recognizer);
            *gallery_group = group_handle(made.release());
        },
        false);
}

VMK_SDK_API vmk_error_type vmk_write_gallery_group_to_writer(vmk_context_struct* context,
                                                             vmk_file_writer_struct* writer,
                                                             vmk_gallery_group_struct* gallery_group) {
    return call_boundary([&] {
        check_context(context, context_requirements_t{.comparison = true});
        check_file_writer(writer);
        check_gallery_group(gallery_group);
        write_dictionary(with_sdk_version(group_of(gallery_group)->to_data_dictionary()), *writer_of(writer));
    });
}

VMK_SDK_API void vmk_close_file_reader(vmk_file_reader_struct* reader) {
    delete reader_of(reader);
}

VMK_SDK_API void vmk_close_file_writer(vmk_file_writer_struct* writer) {
    if (writer == nullptr) return;
    // Ownership is taken before close(), so the writer is deleted even when closing throws.
    std::unique_ptr<IO::File_Writer> owned(writer_of(writer));
    // Nothing is reported from here: a caller that must know writes what matters through the raw calls.
    try {
        owned->close();
    } catch (...) {
    }
}

} // extern "C"
