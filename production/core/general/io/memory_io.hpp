#pragma once

// Byte streams over memory: a caller's buffer, a mapped file, and a growable heap buffer.

#include <cstdint>
#include <string>

#include "core/general/io/io.hpp"

// Reads a caller's buffer, which must outlive the reader. A read of more bytes than remain raises
// ERR_READ_ERROR in "raw_read", copies nothing and leaves the position where it was.
class Memory_Reader : public IO::Reader {
  public:
    Memory_Reader(void const* data, int length);
    ~Memory_Reader() override;

    void raw_read(void* buffer, int length) override;
    std::int64_t remaining() override { return std::int64_t(length_) - position_; }

    unsigned char const* data() const { return data_; }
    int length() const { return length_; }
    int position() const { return position_; }

  protected:
    Memory_Reader() = default;

    unsigned char const* data_ = nullptr;
    int length_ = 0;
    int position_ = 0;
};

// A whole file mapped read-only; reads copy only the requested bytes out of the mapping. Users hold it by
// a shared pointer and may keep views into data() while they hold it. A file that cannot be opened raises
// ERR_FILE_NOT_FOUND; a failed status, a size beyond the 32-bit range or a failed mapping (an empty file
// among them) ERR_IO_ERROR, all in "Mapped_Memory_Reader".
class Mapped_Memory_Reader : public Memory_Reader {
  public:
    explicit Mapped_Memory_Reader(std::string const& path);
    ~Mapped_Memory_Reader() override;
    Mapped_Memory_Reader(Mapped_Memory_Reader const&) = delete;
    Mapped_Memory_Reader& operator=(Mapped_Memory_Reader const&) = delete;

  private:
    bool mapped_ = false;
};

// Appends into one heap buffer from the C allocator. When a write does not fit, the capacity becomes the
// largest of capacity + 8192, the truncation of capacity x 1.1 (single precision) and the size needed.
// A failed growth, or a write whose end would pass 2^32 - 1, raises std::bad_alloc.
//
// With release_buffer false the buffer outlives the writer: whoever takes buffer() frees it with free.
class Memory_Writer : public IO::Writer {
  public:
    explicit Memory_Writer(bool release_buffer);
    ~Memory_Writer() override;
    Memory_Writer(Memory_Writer const&) = delete;
    Memory_Writer& operator=(Memory_Writer const&) = delete;

    void raw_write(void const* buffer, int length) override;
    // Grows the capacity to at least new_size by the same rule, then sets size; the position stays.
    void resize(std::uint32_t new_size);

    unsigned char* buffer() const { return buffer_; }
    std::uint32_t capacity() const { return capacity_; }
    // The end of the most recent write: the bytes written so far when only raw_write is used.
    std::uint32_t size() const { return size_; }
    std::uint32_t position() const { return position_; }

  private:
    void reserve(std::uint64_t needed);

    unsigned char* buffer_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint32_t size_ = 0;
    std::uint32_t position_ = 0;
    bool release_buffer_;
};
