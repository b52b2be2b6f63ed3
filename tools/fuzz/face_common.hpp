#pragma once

// What the face library's fuzz targets share: a private folder for the files a reader takes by path,
// and which failures count as a clean refusal of bad input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <unistd.h>

#include "core/general/exception.hpp"

namespace fuzz {

[[noreturn]] inline void fault(char const* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// A folder of this process under $TMPDIR (or /tmp), made once; the files in it are rewritten per input.
inline std::string const& scratch_folder() {
    static std::string const folder = [] {
        char const* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vl_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data())) fault("mkdtemp");
        return pattern;
    }();
    return folder;
}

inline void write_file(std::string const& path, std::uint8_t const* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fault(("cannot write " + path).c_str());
    if (size && std::fwrite(data, 1, size, f) != size) fault("short write");
    if (std::fclose(f) != 0) fault("close");
}

// The library's own Exception is a refusal; anything else escaping a reader (std::bad_alloc from a size
// the file gave, a standard library check) is a fault.
template <class F> bool refused(F&& read) {
    try {
        read();
        return false;
    } catch (Exception const& e) {
        if (e.code() == ERR_FATAL) fault(e.what());
        return true;
    } catch (std::bad_alloc const&) {
        fault("std::bad_alloc");
    } catch (std::exception const& e) {
        fault(e.what());
    }
}

} // namespace fuzz
