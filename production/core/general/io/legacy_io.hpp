#pragma once

// Readers of the fixed layouts that earlier versions of the face library wrote: numbers are 4-byte
// little-endian, with no header, version or padding.

#include <string>

#include "core/general/io/io.hpp"
#include "core/types/matrix.hpp"

namespace legacy_io {

// int32 first column, first row, last column, last row, then the samples as floats, row after row from
// the first row, each row from the first column. The result covers exactly those ranges; an empty column
// or row range reads no samples and gives an empty matrix. A sample count beyond the data fails with the
// stream's short-read error before the matrix is allocated.
Float_Matrix read_float_matrix(IO::Reader& reader);
// The same from a file (errors of IO::File_Reader).
Float_Matrix read_float_matrix(std::string const& path);

} // namespace legacy_io
