/*
 * Turns a Data_Dictionary into a byte stream and back, and saves or loads one by path. write_block
 * and read_block mirror each other field for field and call themselves for nested dictionaries, so
 * a change to one form of value has to be made in both. On the way in, each stored length or count
 * that sizes an allocation is tested for sign and against the bytes left before memory is taken
 * for it. Saving by path goes through a temporary file that is renamed over the target only after
 * its bytes are synced, so a failed save leaves the target as it was.
 */
#include "core/general/io/dictionary_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/general/exception.hpp"

namespace {

// Written and compared as four single bytes, so unlike the integers after it the tag does not
// depend on byte order.
constexpr unsigned char tag[4] = {0x44, 0x41, 0x54, 0x41};
// Every nested block of a DICTIONARY_ARRAY holds at least its tag and count.
constexpr std::int64_t min_block_bytes = 8;
// Large arrays move in chunks that fit a stream's 32-bit length.
constexpr std::int64_t max_chunk = std::int64_t(1) << 30;

using data_tuple_t = Data_Dictionary::data_tuple_t;

// Sends the four in-memory bytes of the value; read_int takes them back the same way.
void write_int(IO::Writer& writer, std::int32_t v) {
    writer.raw_write(&v, sizeof v);
}

// The size is tested before it is narrowed: 2147483647 passes, while one more would turn negative
// in the cast and be refused by read_length when loading.
void write_length(IO::Writer& writer, std::size_t n) {
    if (n > std::size_t(std::numeric_limits<std::int32_t>::max()))
        VMK_RAISE_IN(ERR_WRITE_ERROR, "write_dictionary", "value too long for the form");
    write_int(writer, static_cast<std::int32_t>(n));
}

// raw_write takes an int length, so 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB. The body runs
// once even for n = 0, and the callers test for empty data first.
void write_bytes(IO::Writer& writer, void const* data, std::int64_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    do {
        int const chunk = static_cast<int>(std::min(n, max_chunk));
        writer.raw_write(p, chunk);
        p += chunk;
        n -= chunk;
    } while (n > 0);
}

// The stored count is in elements, not bytes. The byte size is multiplied in 64 bits because 600
// million ints already make 2.4 billion bytes, more than an int holds. An empty array is its count
// alone.
template <class T> void write_array(IO::Writer& writer, Array<T> const& a) {
    write_int(writer, a.size());
    if (a.size() > 0) write_bytes(writer, a.data(), std::int64_t(a.size()) * std::int64_t(sizeof(T)));
}

void write_block(Data_Dictionary const& d, IO::Writer& writer) {
    writer.raw_write(tag, sizeof tag);
    // read_block loops exactly this many times, so the count must equal the number of entries the
    // loop below visits.
    write_int(writer, d.count());
    for (Data_Dictionary::bucket_t const& b : d) {
        write_length(writer, b.key.size());
        // The cast cannot lose anything, since write_length has just refused sizes beyond the int
        // range.
        writer.raw_write(b.key.data(), static_cast<int>(b.key.size()));
        data_tuple_t const& t = b.value;
        // A code that matches no case below is stored without value bytes, which is what
        // read_block relies on when it passes over such an entry.
        write_int(writer, t.type);
        switch (static_cast<Data_Dictionary::value_type_t>(t.type)) {
        case Data_Dictionary::BYTE:
            writer.raw_write(&t.value.byte_value, 1);
            break;
        case Data_Dictionary::INT:
            write_int(writer, t.value.int_value);
            break;
        case Data_Dictionary::FLOAT:
            writer.raw_write(&t.value.float_value, 4);
            break;
        // From here on the value is an untyped pointer, and the type code alone decides what it is
        // cast to, so the code and the object pointed at must agree.
        case Data_Dictionary::STRING: {
            auto const& s = *static_cast<std::string const*>(t.value.pointer);
            write_length(writer, s.size());
            if (!s.empty()) write_bytes(writer, s.data(), std::int64_t(s.size()));
            break;
        }
        case Data_Dictionary::BYTE_ARRAY:
            write_array(writer, *static_cast<Array<unsigned char> const*>(t.value.pointer));
            break;
        case Data_Dictionary::INT_ARRAY:
            write_array(writer, *static_cast<Array<int> const*>(t.value.pointer));
            break;
        case Data_Dictionary::FLOAT_ARRAY:
            write_array(writer, *static_cast<Array<float> const*>(t.value.pointer));
            break;
        case Data_Dictionary::DICTIONARY:
            write_block(*static_cast<Data_Dictionary const*>(t.value.pointer), writer);
            break;
        case Data_Dictionary::DICTIONARY_ARRAY: {
            auto const& a = *static_cast<Array<Data_Dictionary> const*>(t.value.pointer);
            write_int(writer, a.size());
            for (Data_Dictionary const& element : a)
                write_block(element, writer);
            break;
        }
        case Data_Dictionary::NONE:
            VMK_RAISE_IN(ERR_UNIMPLEMENTED, "write_dictionary");
        }
    }
}

// Accepts negative values too; fields that size something go through read_length instead.
std::int32_t read_int(IO::Reader& reader) {
    std::int32_t v;
    reader.raw_read(&v, sizeof v);
    return v;
}

// A length or count that must not be negative.
std::int32_t read_length(IO::Reader& reader, char const* field) {
    std::int32_t const n = read_int(reader);
    if (n < 0) VMK_RAISE_IN(ERR_IO_ERROR, "read_dictionary", field);
    return n;
}

// Chunks as write_bytes does, but makes no read at all for n = 0.
void read_bytes(IO::Reader& reader, void* data, std::int64_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        int const chunk = static_cast<int>(std::min(n, max_chunk));
        reader.raw_read(p, chunk);
        p += chunk;
        n -= chunk;
    }
}

// The order matters: sign, then byte size in 64 bits, then the bytes left, and only then the
// allocation. A count of 1000000 ints with 100 bytes left raises before the array exists.
template <class T> Array<T> read_array(IO::Reader& reader) {
    std::int32_t const m = read_length(reader, "negative array count");
    std::int64_t const bytes = std::int64_t(m) * std::int64_t(sizeof(T));
    IO::require_available(reader, bytes);
    Array<T> a(m);
    read_bytes(reader, a.data(), bytes);
    return a;
}

// The outermost block has depth 0 and callers pass the depth they are about to enter, so a block
// at depth 64 is still read and one at 65 is refused. This bounds the recursion of read_block.
void check_depth(int depth) {
    if (depth > max_dictionary_depth)
        VMK_RAISE_IN(ERR_IO_ERROR, "read_dictionary", "dictionaries nested too deep");
}

// Adds to d entry by entry, so if a later entry raises, the earlier ones stay in d.
void read_block(Data_Dictionary& d, IO::Reader& reader, int depth) {
    unsigned char first[4];
    reader.raw_read(first, sizeof first);
    if (std::memcmp(first, tag, sizeof tag) != 0) VMK_RAISE_IN(ERR_IO_ERROR, "read_dictionary");
    // Nothing is allocated from this count. A huge one runs until some read falls short, and a
    // negative one yields no entries.
    std::int32_t const n = read_int(reader);
    for (std::int32_t entry = 0; entry < n; ++entry) {
        std::int32_t const key_length = read_length(reader, "negative key length");
        IO::require_available(reader, key_length);
        std::string key(static_cast<std::size_t>(key_length), '\0');
        read_bytes(reader, key.data(), key_length);
        // Cuts the key at its first zero byte: five stored bytes "ab", zero, "cd" give the key
        // "ab". All five have been consumed, so the next field still starts in the right place.
        key.resize(std::strlen(key.c_str()));

        std::int32_t const type = read_int(reader);
        // There is nothing to skip for such a code, so the loop goes straight to the next entry
        // and the key is dropped.
        if (type > Data_Dictionary::DICTIONARY_ARRAY || type < 0) continue;
        switch (static_cast<Data_Dictionary::value_type_t>(type)) {
        case Data_Dictionary::NONE:
            VMK_RAISE_IN(ERR_UNIMPLEMENTED, "read_dictionary");
        case Data_Dictionary::BYTE: {
            unsigned char v;
            reader.raw_read(&v, 1);
            d.set(key, v);
            break;
        }
        case Data_Dictionary::INT:
            d.set(key, static_cast<int>(read_int(reader)));
            break;
        case Data_Dictionary::FLOAT: {
            float v;
            reader.raw_read(&v, sizeof v);
            d.set(key, v);
            break;
        }
        case Data_Dictionary::STRING: {
            std::int32_t const m = read_length(reader, "negative string length");
            IO::require_available(reader, m);
            std::string s(static_cast<std::size_t>(m), '\0');
            read_bytes(reader, s.data(), m);
            d.set(key, std::move(s));
            break;
        }
        case Data_Dictionary::BYTE_ARRAY:
            d.set(key, read_array<unsigned char>(reader));
            break;
        case Data_Dictionary::INT_ARRAY:
            d.set(key, read_array<int>(reader));
            break;
        case Data_Dictionary::FLOAT_ARRAY:
            d.set(key, read_array<float>(reader));
            break;
        case Data_Dictionary::DICTIONARY: {
            check_depth(depth + 1);
            // Filled apart from d, so a nested block that fails halfway is never stored.
            Data_Dictionary nested;
            read_block(nested, reader, depth + 1);
            d.set(key, std::move(nested));
            break;
        }
        case Data_Dictionary::DICTIONARY_ARRAY: {
            std::int32_t const m = read_length(reader, "negative array count");
            // 1000 elements need at least 8000 more bytes; testing that first keeps a false count
            // from building a large array.
            IO::require_available(reader, std::int64_t(m) * min_block_bytes);
            check_depth(depth + 1);
            Array<Data_Dictionary> elements(m);
            for (Data_Dictionary& element : elements)
                read_block(element, reader, depth + 1);
            d.set(key, elements);
            break;
        }
        }
    }
}

// A name beside the target that no other writer uses.
std::string temporary_path(std::string const& path, int attempt) {
    // Shared by all calls and atomic, so threads draw different numbers, while the process id
    // keeps processes apart. With process id 42, "g" first gives "g.tmp42.0.0" and a retry right
    // after it "g.tmp42.1.1". The name extends the target's path, which keeps both in one
    // directory for the rename.
    static std::atomic<unsigned> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(attempt);
}

} // namespace

void write_dictionary(Data_Dictionary const& dictionary, IO::Writer& writer) {
    write_block(dictionary, writer);
}

void read_dictionary(Data_Dictionary& dictionary, IO::Reader& reader) {
    read_block(dictionary, reader, 0);
}

// Until the rename, only the temporary file is touched. Any failure after it has been created
// removes it again, and the exception goes on to the caller.
void Data_Dictionary::write(std::string const& path) const {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporary_path(path, attempt);
        // O_EXCL makes open fail if the name is already there, so an existing file is never
        // overwritten or shared.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another attempt; any other error ends the loop and is
        // reported below.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        VMK_RAISE_IN(ERR_FILE_NOT_FOUND, "File_Writer", ("could not open file for writing: " + path).c_str());
    std::FILE* stream = ::fdopen(fd, "wb");
    // A failed fdopen has not taken over the descriptor, so it is closed here by hand.
    if (!stream) {
        ::close(fd);
        ::unlink(temporary.c_str());
        VMK_RAISE_IN(ERR_FILE_NOT_FOUND, "File_Writer", ("could not open file for writing: " + path).c_str());
    }
    try {
        // Owns the stream from here on. If something raises while the writer is alive, its
        // destructor closes the stream before the handler below unlinks the file.
        IO::File_Writer writer(stream);
        write_dictionary(*this, writer);
        // Must come before the sync: it hands the buffered bytes to the system and reports a
        // failure, which the destructor would swallow.
        writer.close();
        // The bytes reach the disk before the name points at them.
        int const sync_fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        // The writer's descriptor is gone by now, but fsync works on the file, so a newly opened
        // one serves.
        bool const synced = sync_fd >= 0 && ::fsync(sync_fd) == 0;
        if (sync_fd >= 0) ::close(sync_fd);
        if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0)
            VMK_RAISE(ERR_WRITE_ERROR, "error writing to file.");
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

// The old contents are dropped before the file is opened, so a failed open leaves the dictionary
// empty, and a failure midway leaves the entries read so far.
void Data_Dictionary::read(std::string const& path) {
    clear();
    IO::File_Reader reader(path.c_str());
    read_dictionary(*this, reader);
}
