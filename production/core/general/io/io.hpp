#pragma once

// The face library's byte streams. Every binary form it reads or writes (the "DATA" dictionaries, flat
// data, model files, thumbnails) moves through IO::Reader and IO::Writer, whose one operation moves an
// exact number of bytes or raises. The streams carry bytes only: callers pass the in-memory bytes of their
// numbers (little-endian on every supported target).
//
// A stream that raised stays usable and keeps its state. A negative length is refused by every stream.

#include <cstdint>
#include <cstdio>
#include <optional>

namespace IO {

class Reader {
  public:
    // Fills buffer with exactly length bytes or raises.
    virtual void raw_read(void* buffer, int length) = 0;
    virtual ~Reader();
    // How many bytes remain before the end of the data. Readers of stored data ask it before they allocate
    // for a length or count they have read.
    virtual std::int64_t remaining() = 0;
};

class Writer {
  public:
    // Takes exactly length bytes or raises.
    virtual void raw_write(void const* buffer, int length) = 0;
    virtual ~Writer();
};

// Fails unless the reader holds at least bytes more bytes: what remains is consumed and the reader's own
// short-read error is raised, so a length that reaches past the end fails as a short read of that stream
// fails, before anything is allocated for it.
void require_available(Reader& reader, std::int64_t bytes);
// The same for a size formed with checked_size (core/general/io/checked_size.hpp): one that overflowed
// fails as a size beyond the data does.
void require_available(Reader& reader, std::optional<std::int64_t> bytes);

// A file opened for binary reading. Errors are ERR_READ_ERROR: "could not open file for reading: <path>"
// from the constructor, "error reading from file" from a short read (the bytes read before it stay in the
// buffer and the position has moved past them).
class File_Reader : public Reader {
  public:
    File_Reader();
    explicit File_Reader(char const* path);
    ~File_Reader() override;
    File_Reader(File_Reader const&) = delete;
    File_Reader& operator=(File_Reader const&) = delete;

    void raw_read(void* buffer, int length) override;
    std::int64_t remaining() override;
    // True only after a read has run into the end of the file.
    bool eof();
    // The size of the file; the position does not move. A size beyond the 32-bit range is an error.
    int file_size();
    // Closes the file if one is open; again does nothing.
    void close();

  private:
    std::FILE* file_ = nullptr;
    // The file's size when last asked (-1 before) and the bytes read since the file was opened.
    std::int64_t known_size_ = -1;
    std::int64_t position_ = 0;
};

// A file created or truncated for binary writing. The constructor raises ERR_FILE_NOT_FOUND ("could not
// open file for writing: <path>"); a short write raises ERR_WRITE_ERROR ("error writing to file."); a
// write without an open file raises ERR_READ_ERROR.
class File_Writer : public Writer {
  public:
    File_Writer();
    explicit File_Writer(char const* path);
    // Takes over a stream opened for writing.
    explicit File_Writer(std::FILE* stream);
    // Closes without reporting: call close to learn whether the buffered bytes reached the file.
    ~File_Writer() override;
    File_Writer(File_Writer const&) = delete;
    File_Writer& operator=(File_Writer const&) = delete;

    void raw_write(void const* buffer, int length) override;
    // Closes the file if one is open; a failure to write the buffered bytes raises ERR_WRITE_ERROR.
    void close();

  private:
    std::FILE* file_ = nullptr;
};

} // namespace IO
