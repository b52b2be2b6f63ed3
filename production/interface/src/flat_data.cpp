/*
 * Converts face lists to dictionaries and dictionaries to bytes, and back again. Going out, a form
 * gets its version stamp and is serialised into a heap buffer handed to the caller's record.
 * Coming in, bytes or a file become a dictionary, from which new faces are made. Errors leave as
 * exceptions, which the boundary templates in the header turn into codes.
 */
#include "flat_data.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "core/detection/object.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"

Data_Dictionary with_sdk_version(Data_Dictionary dictionary) {
    dictionary.set("sdk_version", std::string(sdk_version_text));
    return dictionary;
}

void to_flat_data(Data_Dictionary const& dictionary, vmk_flat_data_type* flat_data) {
    Memory_Writer writer(false);
    try {
        write_dictionary(dictionary, writer);
        // The record's length is signed: a size of 2147483648 would be stored as a negative
        // length, which from_flat_data refuses.
        if (writer.size() > static_cast<std::uint32_t>(std::numeric_limits<int32_t>::max())) {
            throw std::bad_alloc();
        }
    } catch (...) {
        // Until the record takes the pointer below, nobody else frees this buffer; free accepts
        // null if nothing was allocated.
        std::free(writer.buffer());
        throw;
    }
    flat_data->data = writer.buffer();
    flat_data->length = static_cast<int32_t>(writer.size());
}

Data_Dictionary from_flat_data(vmk_flat_data_type const& flat_data) {
    if (flat_data.length < 0) {
        VMK_RAISE(SDK_INVALID_FLAT_DATA);
    }
    Memory_Reader reader(flat_data.data, flat_data.length);
    Data_Dictionary dictionary;
    read_dictionary(dictionary, reader);
    return dictionary;
}

Data_Dictionary read_file_form(char const* file_name) {
    Data_Dictionary dictionary;
    dictionary.read(file_name);
    return dictionary;
}

void check_file_name(char const* file_name) {
    if (file_name == nullptr) {
        throw Exception(SDK_NULL_FILE_NAME, "SDK_NULL_FILE_NAME", __func__, __FILE__, __LINE__);
    }
}

std::string source_name_text(vmk_string_type const& name, error_code_t invalid_list) {
    if (name.chars == nullptr) {
        raise_exception(invalid_list, __func__, __FILE__, __LINE__);
    }
    // The text needs no terminator: "ab\0cd" with length 5 gives "ab". Length must not be
    // negative, as it becomes a size_t.
    return std::string(name.chars, strnlen(name.chars, std::size_t(name.length)));
}

Data_Dictionary face_list_form(vmk_face_list_type const& list) {
    Array<Object const*> faces(list.length);
    for (int k = 0; k < list.length; ++k)
        faces[k] = face_of(list.faces[k]);
    Data_Dictionary form = Object::array_to_data_dictionary(list.length, faces.data());
    if (list.source_name.length > 0) {
        form.set("source_name", source_name_text(list.source_name, SDK_INVALID_FACE_LIST));
    }
    return with_sdk_version(std::move(form));
}

void face_list_from_form(Data_Dictionary const& form, vmk_face_list_type* list) {
    Array_List<Object> const faces = Object::array_from_data_dictionary(form);
    std::string source_name;
    bool const has_source_name = form.contains("source_name");
    if (has_source_name) form.get("source_name", source_name);
    // Built in a local, so a throw leaves the caller's list untouched.
    vmk_face_list_type made;
    to_face_list(faces.to_array(), &made);
    if (has_source_name) {
        try {
            made.source_name = new_string(source_name);
        } catch (...) {
            // The new faces are held only by made here and would leak.
            release_face_list(made);
            throw;
        }
    }
    *list = made;
}

// With the flag false, ERR_READ_ERROR gives false, so stored_data_boundary passes that error's own
// code on.
bool is_corrupt_data_code(int internal_code, bool short_read_is_corrupt) {
    return internal_code == ERR_IO_ERROR || internal_code == ERR_KEY_NOT_FOUND ||
           internal_code == ERR_INVALID_VALUE_TYPE ||
           (short_read_is_corrupt && internal_code == ERR_READ_ERROR);
}
