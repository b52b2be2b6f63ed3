#pragma once

// The "DATA" form of a Data_Dictionary: the byte form of every object the face library saves (gallery,
// gallery-group, similarity-matrix and classifier files, and the C interface's flat data). All numbers
// are little-endian, nothing is padded, and there is no version, checksum or total length:
//
//   block  "DATA" (44 41 54 41), int32 entry count n, then n entries
//   entry  int32 key length L, L key bytes, int32 type code t, then the value:
//          BYTE 1 byte; INT, FLOAT 4 bytes; STRING int32 m + m bytes; BYTE_ARRAY, INT_ARRAY, FLOAT_ARRAY
//          int32 m + m elements; DICTIONARY a nested block; DICTIONARY_ARRAY int32 m + m nested blocks;
//          a code above 9 or below 0 has no value bytes
//
// Entries follow the writing dictionary's bucket order. Reading stores each entry once it is complete
// (with set, so of two entries with one key the later remains) and is safe whatever the bytes are:
// negative lengths and counts and nesting deeper than max_dictionary_depth raise ERR_IO_ERROR, and a
// length that reaches past the end of the data fails with the stream's short-read error before anything
// is allocated for it.

#include "core/general/io/data_dictionary.hpp"
#include "core/general/io/io.hpp"

// Nested dictionaries deeper than this are refused; the library's own trees nest about six deep.
inline constexpr int max_dictionary_depth = 64;

// Writes the dictionary as one block. An entry without a value type raises ERR_UNIMPLEMENTED after its
// key and type code have been written.
void write_dictionary(Data_Dictionary const& dictionary, IO::Writer& writer);

// Reads one block into the dictionary, which is not emptied first. A tag other than "DATA" raises
// ERR_IO_ERROR, a type code 0 ERR_UNIMPLEMENTED.
void read_dictionary(Data_Dictionary& dictionary, IO::Reader& reader);
