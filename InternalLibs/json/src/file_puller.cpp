#include "json/file_puller.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

#include "applog/logger.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

struct file_reader::internal {
    std::uint32_t chunk_size = 0;
    std::ifstream stream;
    // Full width: sizes of 4 GiB and more are ordinary for video files.
    std::uint64_t file_size = 0;
    std::uint64_t bytes_read = 0;
};

file_reader::file_reader(std::filesystem::path const& path, std::uint32_t chunk_size)
    : state(std::make_shared<internal>()) {
    state->chunk_size = chunk_size;
    // Unbuffered: each pull reads its own chunk from the file, never ahead of the consumer.
    state->stream.rdbuf()->pubsetbuf(nullptr, 0);
    state->stream.open(path, std::ios::in | std::ios::binary);
    if (!state->stream) throw std::runtime_error("file not found");
    state->stream.exceptions(std::ios::badbit);
    // The stream closes with the state if this throws.
    state->file_size = std::filesystem::file_size(path);
    APPLOG(applog::log_level::debug) << "file size: " << state->file_size;
}

std::uint64_t file_reader::file_size() const {
    return state->file_size;
}

boost::optional<json::binary> file_reader::operator()() {
    internal& s = *state;
    if (s.bytes_read >= s.file_size) {
        APPLOG(applog::log_level::debug) << "done reading";
        return boost::none;
    }
    std::string buffer;
    buffer.resize(s.chunk_size);
    std::uint64_t n = 0;
    if (s.chunk_size > 0) {
        s.stream.read(buffer.data(), static_cast<std::streamsize>(s.chunk_size));
        n = static_cast<std::uint64_t>(s.stream.gcount());
    }
    if (n > 0) {
        std::uint64_t const expected = s.file_size - s.bytes_read;
        if (n > expected) {
            APPLOG(applog::log_level::warning) << "read " << n << " bytes but only expected " << expected;
            n = expected;
        }
        buffer.resize(static_cast<std::size_t>(n));
        s.bytes_read += n;
        return json::binary(std::move(buffer));
    }
    if (!s.stream.eof() && s.stream.fail()) throw std::runtime_error("error reading file");
    // The file is shorter than the size announced at opening: what was handed out is not the whole
    // file, so the pull fails rather than ending a short value as if it were complete.
    std::string const text = "unexpected end of file (" + std::to_string(s.bytes_read) + "/" +
                             std::to_string(s.file_size) + " bytes)";
    APPLOG(applog::log_level::warning) << text;
    throw std::runtime_error(text);
}

json::binary_puller pull_file(std::filesystem::path const& path, std::uint32_t chunk_size) {
    file_reader reader(path, chunk_size);
    json::binary_puller puller(static_cast<std::size_t>(reader.file_size()));
    puller.set_handler(reader);
    return puller;
}

} // namespace json
