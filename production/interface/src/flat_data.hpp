#pragma once

// The flat forms of the interface's objects: the "DATA" bytes of a dictionary with "sdk_version" added, and
// the boundaries that report stored data which does not make its object with the object's own code.

#include <string>

#include "core/general/io/data_dictionary.hpp"
#include "shared_internals.hpp"
#include "vmk_sdk.h"

// The version every flattened and written object carries; no reader looks at it.
inline constexpr char sdk_version_text[] = "5.2.2";

Data_Dictionary with_sdk_version(Data_Dictionary dictionary);

// The dictionary's "DATA" bytes in a buffer from malloc that the record then owns; nothing is handed out on
// failure.
void to_flat_data(Data_Dictionary const& dictionary, vmk_flat_data_type* flat_data);
// Reads one dictionary from the first length bytes and never past them (SDK_INVALID_FLAT_DATA for a
// negative length).
Data_Dictionary from_flat_data(vmk_flat_data_type const& flat_data);
// A whole file as one dictionary.
Data_Dictionary read_file_form(char const* file_name);

// Raises SDK_NULL_FILE_NAME for a null name, before any file is touched.
void check_file_name(char const* file_name);

// A list's source name of length above 0: its characters up to the first zero within length; a null text
// raises invalid_list.
std::string source_name_text(vmk_string_type const& name, error_code_t invalid_list);

// {"objects", "source_name" when not empty, "sdk_version"}.
Data_Dictionary face_list_form(vmk_face_list_type const& list);
// Fills the list (new faces and source name) from the form; on failure the list is length 0 with nothing
// to release.
void face_list_from_form(Data_Dictionary const& form, vmk_face_list_type* list);

// {"source_name" when not empty, "track_list", "start_frame", "faces_per_frame", "sdk_version"}.
// SDK_INVALID_TRACK_LIST for per-frame lists that cannot be read.
Data_Dictionary track_list_form(vmk_track_list_type const& list);
// Fills the list from the form; the per-frame lists point at the tracks' faces. Stored counts that do not
// match the faces' frames, or an image whose stored bytes do not fill a new buffer of its size, raise
// SDK_INVALID_TRACK_LIST before the per-frame lists are made; on failure nothing is left to release.
void track_list_from_form(Data_Dictionary const& form, vmk_track_list_type* list);

// Whether an internal code means stored data that does not describe its object: a first word that is not
// "DATA", a missing key, a key of another type, or (for bytes in memory) a form that runs past the end.
bool is_corrupt_data_code(int internal_code, bool short_read_is_corrupt);

// The call boundary of a call that builds an object from stored data: corrupt data returns corrupt_code.
// File reads keep the file's short-read code.
template <class Body>
vmk_error_type stored_data_boundary(vmk_error_type corrupt_code, Body&& body,
                                    bool short_read_is_corrupt = true) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (Exception const& exception) {
        if (is_corrupt_data_code(exception.code(), short_read_is_corrupt)) return corrupt_code;
        return error_code_from_exception(exception);
    } catch (std::exception const&) {
        return error_code_from_std_exception();
    } catch (...) {
        return unknown_error_code;
    }
}

// Face and track lists have no corrupt-data code: a form that runs past the end of the bytes is invalid
// flat data (81); other errors keep their codes.
template <class Body> vmk_error_type stored_list_boundary(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (Exception const& exception) {
        if (exception.code() == ERR_READ_ERROR) return 81;
        return error_code_from_exception(exception);
    } catch (std::exception const&) {
        return error_code_from_std_exception();
    } catch (...) {
        return unknown_error_code;
    }
}
