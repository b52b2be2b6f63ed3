#include "core/general/io/io.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <sys/stat.h>

#include "core/general/exception.hpp"

namespace IO {

Reader::~Reader() = default;
Writer::~Writer() = default;

void require_available(Reader& reader, std::int64_t bytes) {
    std::int64_t left = reader.remaining();
    if (bytes <= left) return;
    char scratch[4096];
    while (left > 0) {
        int const n = static_cast<int>(std::min<std::int64_t>(left, sizeof scratch));
        reader.raw_read(scratch, n);
        left -= n;
    }
    // Nothing remains: this read fails with the reader's own error.
    reader.raw_read(scratch, 1);
    VMK_RAISE(ERR_READ_ERROR, "the data ends early");
}

void require_available(Reader& reader, std::optional<std::int64_t> bytes) {
    require_available(reader, bytes.value_or(std::numeric_limits<std::int64_t>::max()));
}

File_Reader::File_Reader() = default;

File_Reader::File_Reader(char const* path) : file_(std::fopen(path, "rb")) {
    if (!file_) VMK_RAISE(ERR_READ_ERROR, (std::string("could not open file for reading: ") + path).c_str());
}

File_Reader::~File_Reader() {
    close();
}

void File_Reader::raw_read(void* buffer, int length) {
    if (!file_) VMK_RAISE(ERR_READ_ERROR);
    if (length < 0) VMK_RAISE(ERR_READ_ERROR, "negative length");
    if (length == 0) return;
    // A stream belongs to one thread at a time, so the stream's own lock is not taken.
    std::size_t const got = fread_unlocked(buffer, 1, static_cast<std::size_t>(length), file_);
    position_ += std::int64_t(got);
    if (got < static_cast<std::size_t>(length)) VMK_RAISE(ERR_READ_ERROR, "error reading from file");
}

std::int64_t File_Reader::remaining() {
    if (!file_) VMK_RAISE(ERR_READ_ERROR);
    // The size is asked of the system once (and again should the position pass it), and the position is
    // counted here, so that the many small fields of a dictionary cost no system call. The library's own
    // writers replace a file by renaming a new one over it, so the file under an open reader keeps its size.
    if (known_size_ < 0 || position_ > known_size_) {
        struct stat st;
        if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode))
            VMK_RAISE(ERR_READ_ERROR, "the size of the stream is unknown");
        known_size_ = st.st_size;
    }
    return std::max<std::int64_t>(0, known_size_ - position_);
}

bool File_Reader::eof() {
    if (!file_) VMK_RAISE(ERR_READ_ERROR);
    return std::feof(file_) != 0;
}

int File_Reader::file_size() {
    if (!file_) VMK_RAISE(ERR_READ_ERROR);
    off_t const position = ftello(file_);
    if (position < 0 || fseeko(file_, 0, SEEK_END) != 0) VMK_RAISE(ERR_READ_ERROR);
    off_t const size = ftello(file_);
    if (fseeko(file_, position, SEEK_SET) != 0 || size < 0) VMK_RAISE(ERR_READ_ERROR);
    if (size > std::numeric_limits<int>::max()) VMK_RAISE(ERR_READ_ERROR, "file too large");
    return static_cast<int>(size);
}

void File_Reader::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

File_Writer::File_Writer() = default;

File_Writer::File_Writer(char const* path) : file_(std::fopen(path, "wb")) {
    if (!file_)
        VMK_RAISE(ERR_FILE_NOT_FOUND, (std::string("could not open file for writing: ") + path).c_str());
}

File_Writer::File_Writer(std::FILE* stream) : file_(stream) {}

File_Writer::~File_Writer() {
    if (file_) std::fclose(file_);
}

void File_Writer::raw_write(void const* buffer, int length) {
    if (!file_) VMK_RAISE(ERR_READ_ERROR);
    if (length < 0) VMK_RAISE(ERR_WRITE_ERROR, "negative length");
    if (length == 0) return;
    if (fwrite_unlocked(buffer, 1, static_cast<std::size_t>(length), file_) <
        static_cast<std::size_t>(length))
        VMK_RAISE(ERR_WRITE_ERROR, "error writing to file.");
}

void File_Writer::close() {
    if (!file_) return;
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) VMK_RAISE(ERR_WRITE_ERROR, "error writing to file.");
}

} // namespace IO
