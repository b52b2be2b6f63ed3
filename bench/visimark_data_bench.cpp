// The face library's "DATA" dictionaries written and read, side by side with a plain copy of the same
// bytes and with another binary tree encoding:
//   Big_*      one dictionary holding a 64 MB FLOAT_ARRAY: Memory_Writer/Memory_Reader against memcpy,
//              File_Writer/File_Reader against fwrite/fread, Mapped_Memory_Reader against read(2)
//   Gallery_*  a gallery-shaped tree (10,000 face dictionaries of a dozen scalar keys, a model name and a
//              2 KB byte array) against nlohmann-json's CBOR encoding and decoding of the same tree;
//              Gallery_FileRead reads it from a file
// Files go to $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"

namespace {

// 16 * 1024 * 1024 floats of four bytes each are 67,108,864 bytes, the 64 MB payload. The count is
// an int because the fill loop indexes with one, and the encoded size must also fit an int, since
// Memory_Reader is given int(src.size()).
constexpr int big_floats = 16 * 1024 * 1024;
constexpr int gallery_faces = 10000;
// Over 10,000 faces the thumbnails alone add up to 20,480,000 bytes, so they outweigh the scalar
// keys in the encoded size.
constexpr int thumbnail_bytes = 2048;

// The process id at the end keeps two runs at the same time from using one file. Within a run,
// each caller has to pass its own name.
std::string temp_file(char const* name) {
    char const* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

// Built on the first call and kept until the process exits, so the returned reference stays valid
// and later calls cost next to nothing. A benchmark that calls it before its loop keeps the fill
// out of the measured time.
Data_Dictionary const& big_dictionary() {
    static Data_Dictionary d = [] {
        Data_Dictionary r;
        Array<float> features(big_floats);
        // The values repeat every 1000 elements and run from 0 to 499.5; element 1001, for
        // example, is 0.5.
        for (int i = 0; i < big_floats; ++i)
            features[i] = float(i % 1000) * 0.5f;
        r.set("features", features);
        return r;
    }();
    return d;
}

// This one encoding is the source for the memcpy, fwrite and Memory_Reader runs and supplies the
// byte count for every Big_ benchmark. Calling it also builds big_dictionary().
std::string const& big_bytes() {
    static std::string bytes = [] {
        Memory_Writer w(true);
        write_dictionary(big_dictionary(), w);
        // The explicit length keeps zero bytes inside the encoding, and the copy outlives the
        // writer, which is destroyed when the lambda returns.
        return std::string(reinterpret_cast<char const*>(w.buffer()), w.size());
    }();
    return bytes;
}

// Takes the size of one pass and multiplies it by the number of passes, so it belongs after the
// loop, when the iteration count is final.
void bytes_processed(benchmark::State& st, std::size_t bytes) {
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void Big_MemoryWrite(benchmark::State& st) {
    // The result is dropped on purpose: the call builds both statics before timing starts. Without
    // it the first pass would also pay for filling and encoding the 64 MB array.
    big_bytes();
    for (auto _ : st) {
        // A new writer in every pass makes its setup, any buffer growth and its destruction part
        // of the measured time.
        Memory_Writer w(true);
        write_dictionary(big_dictionary(), w);
        benchmark::DoNotOptimize(w.buffer());
    }
    bytes_processed(st, big_bytes().size());
}

void Big_MemcpyWrite(benchmark::State& st) {
    std::string const& src = big_bytes();
    for (auto _ : st) {
        // Allocating and freeing inside the loop matches the writer in Big_MemoryWrite, which also
        // starts afresh each pass. A reused block could skip the cost of touching new memory
        // pages.
        void* dst = std::malloc(src.size());
        std::memcpy(dst, src.data(), src.size());
        // Lets the pointer escape, so that the compiler cannot drop a copy whose result is never
        // read.
        benchmark::DoNotOptimize(dst);
        std::free(dst);
    }
    bytes_processed(st, big_bytes().size());
}

void Big_MemoryRead(benchmark::State& st) {
    std::string const& src = big_bytes();
    for (auto _ : st) {
        // Each pass decodes into an empty dictionary, and destroying the filled one is timed as
        // well.
        Data_Dictionary d;
        Memory_Reader r(src.data(), int(src.size()));
        read_dictionary(d, r);
        benchmark::DoNotOptimize(d.count());
    }
    bytes_processed(st, src.size());
}

void Big_FileWrite(benchmark::State& st) {
    big_bytes();
    std::string const path = temp_file("vmk_big_write");
    for (auto _ : st) {
        IO::File_Writer w(path.c_str());
        write_dictionary(big_dictionary(), w);
        // Closed inside the pass so that the cost of finishing the file is counted, as fclose is
        // in Big_FwriteWrite.
        w.close();
    }
    ::unlink(path.c_str());
    bytes_processed(st, big_bytes().size());
}

void Big_FwriteWrite(benchmark::State& st) {
    std::string const path = temp_file("vmk_big_fwrite");
    std::string const& src = big_bytes();
    for (auto _ : st) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(src.data(), 1, src.size(), f);
        // fclose hands the bytes still in the stdio buffer to the kernel, so it has to be timed.
        // It does not wait for the disk.
        std::fclose(f);
    }
    ::unlink(path.c_str());
    bytes_processed(st, src.size());
}

// Written once and shared by Big_FileRead, Big_FreadRead, Big_MappedRead and Big_PosixRead, so
// none of them may unlink it after its own loop.
std::string const& big_file() {
    static std::string path = [] {
        std::string p = temp_file("vmk_big_read");
        big_dictionary().write(p);
        return p;
    }();
    return path;
}

void Big_FileRead(benchmark::State& st) {
    // The file and the byte string are both made before the loop. A file just written is usually
    // still in the page cache, so the passes mostly measure copying and decoding, not the disk.
    big_file();
    big_bytes();
    for (auto _ : st) {
        Data_Dictionary d;
        IO::File_Reader r(big_file().c_str());
        read_dictionary(d, r);
        benchmark::DoNotOptimize(d.count());
    }
    bytes_processed(st, big_bytes().size());
}

void Big_FreadRead(benchmark::State& st) {
    big_file();
    big_bytes();
    for (auto _ : st) {
        FILE* f = std::fopen(big_file().c_str(), "rb");
        void* dst = std::malloc(big_bytes().size());
        benchmark::DoNotOptimize(std::fread(dst, 1, big_bytes().size(), f));
        std::fclose(f);
        std::free(dst);
    }
    bytes_processed(st, big_bytes().size());
}

void Big_MappedRead(benchmark::State& st) {
    big_file();
    big_bytes();
    for (auto _ : st) {
        Data_Dictionary d;
        // The reader is constructed in every pass, so opening the file counts, as open does in
        // Big_PosixRead.
        Mapped_Memory_Reader r(big_file());
        read_dictionary(d, r);
        benchmark::DoNotOptimize(d.count());
    }
    bytes_processed(st, big_bytes().size());
}

void Big_PosixRead(benchmark::State& st) {
    big_file();
    big_bytes();
    for (auto _ : st) {
        int fd = ::open(big_file().c_str(), O_RDONLY);
        void* dst = std::malloc(big_bytes().size());
        benchmark::DoNotOptimize(::read(fd, dst, big_bytes().size()));
        ::close(fd);
        std::free(dst);
    }
    bytes_processed(st, big_bytes().size());
}

// ---- gallery-shaped trees

Data_Dictionary const& gallery() {
    static Data_Dictionary g = [] {
        Array<Data_Dictionary> faces(gallery_faces);
        for (int i = 0; i < gallery_faces; ++i) {
            Data_Dictionary& f = faces[i];
            f.set("id", i);
            // Seven faces in a row share a subject: faces 0 to 6 get 0, faces 7 to 13 get 1, and
            // face 9999 gets 1428.
            f.set("subject_id", i / 7);
            // The float casts matter, because gallery_json() switches on the stored type to choose
            // how a value is carried over.
            f.set("x", float(i % 640));
            f.set("y", float(i % 480));
            f.set("width", 64 + i % 32);
            f.set("height", 80 + i % 32);
            f.set("confidence", 0.5f + float(i % 50) / 100.0f);
            f.set("log_likelihood", -float(i % 90));
            f.set("scale_factor", 1.25f);
            f.set("yaw", float(i % 90) - 45.0f);
            f.set("pitch", float(i % 30) - 15.0f);
            f.set("roll", float(i % 20) - 10.0f);
            f.set("model_name", std::string("face-yn90-yi45-p0-pi45-rn7-ri20.2d_n2"));
            Array<unsigned char> thumbnail(thumbnail_bytes);
            // Byte b of face i is (b * 31 + i) modulo 256, so byte 10 of face 1 is 311 - 256 = 55.
            // As 31 is odd, all 256 values appear before the pattern repeats.
            for (int b = 0; b < thumbnail_bytes; ++b)
                thumbnail[b] = static_cast<unsigned char>(b * 31 + i);
            f.set("thumbnail", thumbnail);
        }
        Data_Dictionary d;
        d.set("faces", faces);
        d.set("recognizer_name", std::string("multi_pose4"));
        return d;
    }();
    return g;
}

// Walks the finished gallery() instead of generating the values again, so both encoders are given
// the same keys and values.
nlohmann::json const& gallery_json() {
    static nlohmann::json j = [] {
        nlohmann::json faces = nlohmann::json::array();
        Array<Data_Dictionary> list;
        gallery().get("faces", list);
        for (Data_Dictionary const& f : list) {
            nlohmann::json face = nlohmann::json::object();
            for (auto const& b : f) {
                switch (b.value.type) {
                case Data_Dictionary::INT:
                    face[b.key] = b.value.value.int_value;
                    break;
                case Data_Dictionary::FLOAT:
                    face[b.key] = b.value.value.float_value;
                    break;
                case Data_Dictionary::STRING: {
                    // Scalars are read straight from the entry, while strings and byte arrays are
                    // fetched by key through the face into a local first.
                    std::string s;
                    f.get(b.key, s);
                    face[b.key] = s;
                    break;
                }
                case Data_Dictionary::BYTE_ARRAY: {
                    Array<unsigned char> a;
                    f.get(b.key, a);
                    // json::binary marks the bytes as a CBOR byte string, a short header followed
                    // by the raw 2,048 bytes. A plain vector would become an array of 2,048
                    // separate numbers and make the CBOR side slower and larger.
                    face[b.key] = nlohmann::json::binary(std::vector<std::uint8_t>(a.begin(), a.end()));
                    break;
                }
                // Other types are left out without an error. A new value type in gallery() needs
                // its own case here, or the CBOR side would encode less than the other.
                default:
                    break;
                }
            }
            faces.push_back(std::move(face));
        }
        // Every inner list is a pair that starts with a string, so nlohmann-json builds an object
        // here and not an array.
        return nlohmann::json{{"faces", std::move(faces)}, {"recognizer_name", "multi_pose4"}};
    }();
    return j;
}

std::string const& gallery_bytes() {
    static std::string bytes = [] {
        Memory_Writer w(true);
        write_dictionary(gallery(), w);
        return std::string(reinterpret_cast<char const*>(w.buffer()), w.size());
    }();
    return bytes;
}

void Gallery_Write(benchmark::State& st) {
    gallery_bytes();
    for (auto _ : st) {
        Memory_Writer w(true);
        write_dictionary(gallery(), w);
        benchmark::DoNotOptimize(w.buffer());
    }
    bytes_processed(st, gallery_bytes().size());
}

void Gallery_Read(benchmark::State& st) {
    std::string const& src = gallery_bytes();
    for (auto _ : st) {
        Data_Dictionary d;
        Memory_Reader r(src.data(), int(src.size()));
        read_dictionary(d, r);
        benchmark::DoNotOptimize(d.count());
    }
    bytes_processed(st, src.size());
}

void Gallery_FileRead(benchmark::State& st) {
    gallery_bytes();
    std::string const path = temp_file("vmk_gallery_read");
    gallery().write(path);
    for (auto _ : st) {
        Data_Dictionary d;
        // Opening, reading and decoding all happen in this call, whereas Gallery_CborRead decodes
        // bytes already in memory.
        d.read(path);
        benchmark::DoNotOptimize(d.count());
    }
    ::unlink(path.c_str());
    bytes_processed(st, gallery_bytes().size());
}

void Gallery_CborWrite(benchmark::State& st) {
    nlohmann::json const& j = gallery_json();
    // CBOR output has its own length, so the size is taken from the encoder. Throughput therefore
    // rests on different byte counts for the two formats, and the table compares times.
    std::size_t size = 0;
    for (auto _ : st) {
        std::vector<std::uint8_t> out = nlohmann::json::to_cbor(j);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    bytes_processed(st, size);
}

void Gallery_CborRead(benchmark::State& st) {
    // Encoded once before the loop, so only decoding is timed.
    std::vector<std::uint8_t> const cbor = nlohmann::json::to_cbor(gallery_json());
    for (auto _ : st) {
        nlohmann::json j = nlohmann::json::from_cbor(cbor);
        benchmark::DoNotOptimize(j.size());
    }
    bytes_processed(st, cbor.size());
}

} // namespace

BENCHMARK(Big_MemoryWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_MemcpyWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_MemoryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_FileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_FwriteWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_FileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_FreadRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_MappedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_PosixRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Gallery_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(Gallery_CborWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Gallery_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(Gallery_FileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Gallery_CborRead)->Unit(benchmark::kMillisecond);

// The rows of bench/run.sh's table.
VL_BENCH_ROW("64 MB write to memory vs memcpy", "Big_MemoryWrite", "Big_MemcpyWrite", "time", "within 1.5");
// The memcpy run is the baseline for reading too, since one plain copy of the same bytes is the
// yardstick in both directions.
VL_BENCH_ROW("64 MB read from memory vs memcpy", "Big_MemoryRead", "Big_MemcpyWrite", "time", "within 1.5");
VL_BENCH_ROW("64 MB file write vs fwrite", "Big_FileWrite", "Big_FwriteWrite", "time", "within 1.5");
VL_BENCH_ROW("64 MB file read vs fread", "Big_FileRead", "Big_FreadRead", "time", "within 1.5");
VL_BENCH_ROW("64 MB mapped read vs read(2)", "Big_MappedRead", "Big_PosixRead", "time", "within 1.5");
VL_BENCH_ROW("gallery tree write vs CBOR", "Gallery_Write", "Gallery_CborWrite", "time", "at least 1");
VL_BENCH_ROW("gallery tree read vs CBOR", "Gallery_Read", "Gallery_CborRead", "time", "at least 1");
VL_BENCH_ROW("gallery tree file read vs CBOR", "Gallery_FileRead", "Gallery_CborRead", "time", "");

BENCHMARK_MAIN();
