#pragma once

// The probes' image input: an 8-bit binary PGM ("P5", maximum 255) read into a byte matrix.

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/types/matrix.hpp"

namespace probe {

inline Byte_Matrix read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    if (magic != "P5" || width <= 0 || height <= 0 || width > 20000 || height > 20000 || maximum != 255)
        throw std::runtime_error(path + " is not an 8-bit binary PGM");
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        if (!in.read(reinterpret_cast<char*>(m.row(y)), width)) throw std::runtime_error(path + " is short");
    return m;
}

} // namespace probe
