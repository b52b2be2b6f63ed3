/*
 * Streams a file through one tiger_ctx in a loop, so memory use does not grow with the file.
 */
#include "icache/hash_file.hpp"

#include <fstream>
#include <stdexcept>

#include "icache/tiger.hpp"

namespace icache {

namespace {
constexpr std::size_t chunk_size = 8192;
}

std::pair<std::string, std::uint64_t> hash_file(boost::filesystem::path const& path) {
    std::ifstream in(path.string(), std::ios::in | std::ios::binary);
    if (!in.good()) throw std::runtime_error("file not found");
    in.exceptions(std::ios::badbit);
    tiger_ctx ctx;
    tiger_init(ctx);
    std::uint64_t total = 0;
    char buffer[chunk_size];
    for (;;) {
        in.read(buffer, chunk_size);
        std::uint32_t const n = static_cast<std::uint32_t>(in.gcount());
        tiger_update(ctx, buffer, n);
        total += n;
        // A short last read sets eof and fail together, so eof is tested first. A file of exactly
        // 8192 bytes ends on a second read of 0 bytes.
        if (in.eof()) return {tiger_final(ctx).bytes(), total};
        if (in.fail()) throw std::runtime_error("error reading file");
    }
}

} // namespace icache
