/*
 * Moves bytes between callers and memory, tracking a position that advances with each successful
 * transfer. The mapped reader sets only the data pointer and length in its constructor and then
 * reads through the inherited raw_read. The writer passes each write and resize through reserve,
 * so the buffer may move and a pointer taken from it earlier may dangle.
 */
#include "core/general/io/memory_io.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/general/exception.hpp"

Memory_Reader::Memory_Reader(void const* data, int length)
    : data_(static_cast<unsigned char const*>(data)), length_(length) {}

Memory_Reader::~Memory_Reader() = default;

void Memory_Reader::raw_read(void* buffer, int length) {
    if (length < 0) VMK_RAISE(ERR_READ_ERROR, "negative length");
    if (length > remaining()) VMK_RAISE(ERR_READ_ERROR, "error reading from memory");
    // Keeps memcpy from being called with a null pointer, which is not allowed even for zero
    // bytes.
    if (length == 0) return;
    std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(length));
    position_ += length;
}

Mapped_Memory_Reader::Mapped_Memory_Reader(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) VMK_RAISE(ERR_FILE_NOT_FOUND);
    struct stat st;
    // The destructor does not run when a constructor throws, so each failing path closes the
    // descriptor itself.
    if (::fstat(fd, &st) != 0 || st.st_size > std::numeric_limits<int>::max()) {
        ::close(fd);
        VMK_RAISE(ERR_IO_ERROR);
    }
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        ::close(fd);
        VMK_RAISE(ERR_IO_ERROR);
    }
    ::close(fd);
    data_ = static_cast<unsigned char const*>(mapping);
    length_ = static_cast<int>(st.st_size);
    position_ = 0;
    mapped_ = true;
}

Mapped_Memory_Reader::~Mapped_Memory_Reader() {
    if (mapped_) ::munmap(const_cast<unsigned char*>(data_), static_cast<std::size_t>(length_));
}

Memory_Writer::Memory_Writer(bool release_buffer) : release_buffer_(release_buffer) {}

Memory_Writer::~Memory_Writer() {
    if (release_buffer_) std::free(buffer_);
}

void Memory_Writer::reserve(std::uint64_t needed) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (needed > limit) throw std::bad_alloc();
    if (capacity_ >= needed) return;
    std::uint64_t const candidate = std::uint64_t(capacity_) + 8192;
    auto const scaled = static_cast<std::uint64_t>(static_cast<float>(capacity_) * 1.1f);
    // From capacity 0, a 10-byte write allocates 8192. The factor overtakes the fixed step above
    // 81920: 100000 grows to about 110000, not 108192.
    std::uint64_t const grown = std::min(std::max({candidate, scaled, needed}), limit);
    // The result goes into p first: a failed realloc leaves the old block valid, and buffer_ must
    // still point to it.
    void* p = std::realloc(buffer_, static_cast<std::size_t>(grown));
    if (!p) throw std::bad_alloc();
    buffer_ = static_cast<unsigned char*>(p);
    capacity_ = static_cast<std::uint32_t>(grown);
}

void Memory_Writer::raw_write(void const* buffer, int length) {
    if (length < 0) VMK_RAISE(ERR_WRITE_ERROR, "negative length");
    std::uint64_t const needed = std::uint64_t(position_) + std::uint64_t(length);
    reserve(needed);
    size_ = static_cast<std::uint32_t>(needed);
    if (length > 0) std::memcpy(buffer_ + position_, buffer, static_cast<std::size_t>(length));
    position_ = static_cast<std::uint32_t>(needed);
}

void Memory_Writer::resize(std::uint32_t new_size) {
    reserve(new_size);
    size_ = new_size;
}
