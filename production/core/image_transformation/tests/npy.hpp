/*
 * Writes a matrix as a .npy file and reads one back for tests that compare bands with Python.
 * Saving formats the header and then streams the rows. Loading is split in two: shape_of parses
 * the size out of the header, and the caller passes a region of that size to load_doubles, which
 * also sets the origin, since the file holds none.
 */
#pragma once

// The .npy files exchanged with the Python references in tools/visimark: version 1.0, C order, little-
// endian float32, uint8 or float64, two dimensions (rows, columns).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/types/matrix.hpp"

namespace npy {

template <class T> void save(std::string const& path, Matrix<T> const& m, char const* descr) {
    std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(m.height()) + ", " + std::to_string(m.width()) + "), }";
    // The 10 bytes are magic, version and length field; the 1 is the newline. Padding brings the
    // data to a multiple of 64. For 40 x 32 "<f4" the text has 61 characters, total is 72, 56
    // spaces follow, and the data starts at byte 128.
    std::size_t const total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    std::uint16_t const length = static_cast<std::uint16_t>(header.size());
    out.write(reinterpret_cast<char const*>(&length), 2);
    out << header;
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        out.write(reinterpret_cast<char const*>(m.row(y) + m.x_start()),
                  std::streamsize(m.width()) * sizeof(T));
}

inline void save(std::string const& path, Float_Matrix const& m) {
    save<float>(path, m, "<f4");
}
inline void save(std::string const& path, Byte_Matrix const& m) {
    save<unsigned char>(path, m, "|u1");
}

// The (rows, columns) that a two-dimensional .npy file's header states.
inline std::pair<int, int> shape_of(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string header(256, '\0');
    in.read(header.data(), std::streamsize(header.size()));
    header.resize(std::size_t(in.gcount()));
    std::size_t const at = header.find("'shape': (");
    int rows = 0, columns = 0;
    // The 10 skips the search text itself, so parsing starts at the row count.
    if (at == std::string::npos || std::sscanf(header.c_str() + at + 10, "%d, %d)", &rows, &columns) != 2)
        throw std::runtime_error("no two-dimensional shape in " + path);
    return {rows, columns};
}

// A float64 array of the given shape, read into a double matrix over region.
inline Matrix<double> load_doubles(std::string const& path, Rect_Generic<int> const& region) {
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
        throw std::runtime_error("not npy: " + path);
    // The casts to an unsigned byte keep values from 128 up from being sign-extended into the
    // length.
    std::size_t const header = std::uint8_t(bytes[8]) | (std::size_t(std::uint8_t(bytes[9])) << 8);
    if (bytes.find("'<f8'") == std::string::npos) throw std::runtime_error("not float64: " + path);
    std::size_t const count = std::size_t(region.width) * region.height;
    if (bytes.size() != 10 + header + count * 8) throw std::runtime_error("unexpected size: " + path);
    Matrix<double> m(region);
    char const* p = bytes.data() + 10 + header;
    // p advances through the file in row order; memcpy is used because p need not be aligned for a
    // double.
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x, p += 8)
            std::memcpy(&m(y, x), p, 8);
    return m;
}

} // namespace npy
