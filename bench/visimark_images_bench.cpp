// Face library pictures and scores beside plain references:
// - float gray planes of a 12-megapixel gray image against OpenCV's convertTo;
// - reading a 12-megapixel B, G, R record against OpenCV's cvtColor to YCrCb (alone and with a split into
//   planes, which is what the library's read produces);
// - compressing and decompressing a 128 x 128 Y, Cb, Cr face crop against libjpeg's own jpeg_mem_dest and
//   jpeg_mem_src with the same settings;
// - filling and reading a 5000 x 5000 symmetric similarity matrix with one cell in ten stored against a
//   dense array of 16-bit rows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/types/compressed_image.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"
#include "core/types/sparse_matrix.hpp"

namespace {

// Measures library calls against reference code doing comparable work on the same input. Most
// benchmarks prepare their input before the timed loop, from a fixed seed or formula, so both
// sides of a pair see identical bytes and a rerun repeats them; the two fill benchmarks time the
// building itself. Results pass through DoNotOptimize so that the compiler cannot drop work nobody
// reads. The row declarations at the end pair benchmarks by name.
constexpr int photo_width = 4000;
constexpr int photo_height = 3000;
constexpr int face_side = 128;
constexpr int matrix_side = 5000;

// Keeps the low 8 bits of one generator draw per byte. The output of std::mt19937 is fixed by the
// C++ standard, so equal n and seed give equal bytes in both benchmarks of a pair.
std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::vector<unsigned char> out(n);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

// ---- float gray planes

void Image_get_float_channels_gray(benchmark::State& state) {
    std::vector<unsigned char> const bytes = random_bytes(std::size_t(photo_width) * photo_height, 1);
    Byte_Matrix plane(photo_width, photo_height);
    // Writes all 12,000,000 bytes in one run from data(), which relies on the matrix keeping its
    // rows back to back.
    std::copy(bytes.begin(), bytes.end(), plane.data());
    Image::byte_channel_list list(1);
    list.append(plane);
    for (auto _ : state) {
        // A new image in each pass means no pass can profit from what an earlier image held; the
        // time therefore covers building the image as well as making the floats.
        auto image = Image::from_byte_channels(list, GRAY);
        Image::channel_list floats = image->get_float_channels(GRAY);
        benchmark::DoNotOptimize(floats[0].data());
    }
}
BENCHMARK(Image_get_float_channels_gray)->Unit(benchmark::kMillisecond);

void OpenCV_convertTo_float(benchmark::State& state) {
    std::vector<unsigned char> bytes = random_bytes(std::size_t(photo_width) * photo_height, 1);
    // The Mat is a header over bytes and copies nothing, so the vector must outlive it. OpenCV
    // takes rows before columns, hence height first.
    cv::Mat const gray(photo_height, photo_width, CV_8UC1, bytes.data());
    for (auto _ : state) {
        // Declared inside the loop so that each pass allocates its own result, 4000 x 3000 x 4 =
        // 48,000,000 bytes, instead of reusing the last one.
        cv::Mat floats;
        gray.convertTo(floats, CV_32F);
        benchmark::DoNotOptimize(floats.data);
    }
}
BENCHMARK(OpenCV_convertTo_float)->Unit(benchmark::kMillisecond);

// ---- reading a B, G, R record

void Raw_read_bgr(benchmark::State& state) {
    std::vector<unsigned char> bytes = random_bytes(std::size_t(photo_width) * photo_height * 3, 2);
    // A record that only points into the vector: 12,000 bytes per row, layout code 2 for B, G, R.
    // The vector owns the memory, so this record must not go to vmk_raw_image_free.
    vmk_raw_image_type const raw{bytes.data(), photo_width, photo_height, photo_width * 3, 2};
    for (auto _ : state) {
        auto image = image_raw_io::read_from_raw_image(raw);
        benchmark::DoNotOptimize(image.get());
    }
}
BENCHMARK(Raw_read_bgr)->Unit(benchmark::kMillisecond);

void OpenCV_cvtColor_YCrCb(benchmark::State& state) {
    std::vector<unsigned char> bytes = random_bytes(std::size_t(photo_width) * photo_height * 3, 2);
    cv::Mat const bgr(photo_height, photo_width, CV_8UC3, bytes.data());
    for (auto _ : state) {
        // The result is one interleaved picture, with Cr ahead of Cb in each pixel.
        cv::Mat ycrcb;
        cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
        benchmark::DoNotOptimize(ycrcb.data);
    }
}
BENCHMARK(OpenCV_cvtColor_YCrCb)->Unit(benchmark::kMillisecond);

void OpenCV_cvtColor_YCrCb_and_split(benchmark::State& state) {
    std::vector<unsigned char> bytes = random_bytes(std::size_t(photo_width) * photo_height * 3, 2);
    cv::Mat const bgr(photo_height, photo_width, CV_8UC3, bytes.data());
    for (auto _ : state) {
        cv::Mat ycrcb;
        cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
        // The vector starts empty in each pass, so split has to allocate three planes of
        // 12,000,000 bytes every time.
        std::vector<cv::Mat> planes;
        cv::split(ycrcb, planes);
        benchmark::DoNotOptimize(planes[0].data);
    }
}
BENCHMARK(OpenCV_cvtColor_YCrCb_and_split)->Unit(benchmark::kMillisecond);

// ---- JPEG face crops

// A smooth face-like crop: gradients with a little noise, as a detector's crop of a photo would be.
vmk_raw_image_type face_crop() {
    // The caller owns the returned buffer and releases it with vmk_raw_image_free. The generator
    // is seeded afresh on each call, so all the JPEG benchmarks work on the same crop.
    vmk_raw_image_type raw;
    vmk_raw_image_create(&raw, face_side, face_side, 4);
    std::mt19937 rng(3);
    for (int y = 0; y < face_side; ++y)
        for (int x = 0; x < face_side; ++x) {
            // Indexing without bytes_per_line is right here because vmk_raw_image_create lays rows
            // back to back, 384 bytes each.
            unsigned char* p = raw.data + 3 * (y * face_side + x);
            // Luma stays within a byte: it runs from 60 to at most 60 + 63 + 42 + 7 = 172 in the
            // far corner. Only this channel carries noise.
            p[0] = static_cast<unsigned char>(60 + x / 2 + y / 3 + rng() % 8);
            // Chroma drifts slowly, Cb from 110 up to 117 across the crop and Cr from 150 down to
            // 143 along it.
            p[1] = static_cast<unsigned char>(110 + x / 16);
            p[2] = static_cast<unsigned char>(150 - y / 16);
        }
    return raw;
}

void Thumbnail_compress(benchmark::State& state) {
    vmk_raw_image_type raw = face_crop();
    Compressed_Image image;
    for (auto _ : state) {
        image.compress(raw, Compressed_Image::default_quality);
        benchmark::DoNotOptimize(image.data());
    }
    // Reports the compressed size beside the time, taken from the last pass.
    state.counters["bytes"] = image.data_size();
    vmk_raw_image_free(raw);
}
BENCHMARK(Thumbnail_compress)->Unit(benchmark::kMicrosecond);

void libjpeg_mem_dest(benchmark::State& state) {
    vmk_raw_image_type raw = face_crop();
    for (auto _ : state) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        // The error manager must be in place before jpeg_create_compress, which already reports
        // its own errors through it.
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        // A null pointer and zero size make jpeg_mem_dest allocate and grow the buffer itself.
        // Both variables hold the final result only after jpeg_finish_compress.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&cinfo, &out, &size);
        cinfo.image_width = face_side;
        cinfo.image_height = face_side;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_YCbCr;
        // The defaults depend on in_color_space, so that is set first; the quality comes after,
        // because jpeg_set_defaults would overwrite it. Y, Cb, Cr input is stored as such, without
        // a colour conversion.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 85, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = raw.data + std::size_t(cinfo.next_scanline) * face_side * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(out);
        // The output buffer came from malloc inside libjpeg and is not released by
        // jpeg_destroy_compress.
        std::free(out);
    }
    vmk_raw_image_free(raw);
}
BENCHMARK(libjpeg_mem_dest)->Unit(benchmark::kMicrosecond);

void Thumbnail_decompress(benchmark::State& state) {
    vmk_raw_image_type raw = face_crop();
    Compressed_Image image;
    image.compress(raw, Compressed_Image::default_quality);
    vmk_raw_image_free(raw);
    for (auto _ : state) {
        vmk_raw_image_type out = image.decompress();
        benchmark::DoNotOptimize(out.data);
        // Each decompress hands over a new buffer, so its release belongs to the timed work.
        vmk_raw_image_free(out);
    }
}
BENCHMARK(Thumbnail_decompress)->Unit(benchmark::kMicrosecond);

void libjpeg_mem_src(benchmark::State& state) {
    vmk_raw_image_type raw = face_crop();
    Compressed_Image image;
    // Compressing with the same call as Thumbnail_decompress gives both decoders the same kind of
    // stream to read.
    image.compress(raw, Compressed_Image::default_quality);
    vmk_raw_image_free(raw);
    std::vector<unsigned char> out(std::size_t(face_side) * face_side * 3);
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, image.data(), static_cast<unsigned long>(image.data_size()));
        jpeg_read_header(&cinfo, TRUE);
        // Has to stand between the two calls around it: jpeg_read_header fills in a default output
        // colour space, and jpeg_start_decompress fixes the choice. Without it the rows would come
        // out as R, G, B.
        cinfo.out_color_space = JCS_YCbCr;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out.data() + std::size_t(cinfo.output_scanline) * face_side * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        // Destroying frees everything the decoder holds, so no jpeg_finish_decompress is needed
        // for an object that is not used again.
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(libjpeg_mem_src)->Unit(benchmark::kMicrosecond);

// ---- similarity matrices

// One cell in ten of the upper triangle, chosen by a fixed hash, with a score in 0 to 1.
bool stored_cell(int r, int c) {
    // Unsigned arithmetic wraps modulo 2^32, so large products are well defined. In row 0 the test
    // comes down to 3c mod 10, which stores columns 0, 10, 20 and so on.
    return (std::uint32_t(r) * 2654435761u + std::uint32_t(c) * 40503u) % 10u == 0;
}
float score(int r, int c) {
    // Yields multiples of 0.001 up to 0.999: cell (2, 10) gives 14 + 130 = 144, so 0.144.
    return float((r * 7 + c * 13) % 1000) / 1000.0f;
}

Sparse_Matrix filled_matrix() {
    // The last three numbers lie at and closely around -1.5, the value the dense twin gives its
    // unset cells; no score comes near it.
    Sparse_Matrix m({0, matrix_side - 1}, {0, matrix_side - 1}, true, -1.5001f, -1.4999f, -1.5f);
    // Starting c at r visits 5000 x 5001 / 2 = 12,502,500 cells, row by row with rising columns.
    for (int r = 0; r < matrix_side; ++r)
        for (int c = r; c < matrix_side; ++c)
            if (stored_cell(r, c)) m.set_value(r, c, score(r, c));
    return m;
}

std::vector<std::int16_t> filled_dense() {
    // Takes 25,000,000 cells of 2 bytes, encoded as Sparse_Vector does. The lower triangle keeps
    // the encoded -1.5, so a reader must mirror its indices.
    std::vector<std::int16_t> d(std::size_t(matrix_side) * matrix_side, Sparse_Vector::encode(-1.5f));
    for (int r = 0; r < matrix_side; ++r)
        for (int c = r; c < matrix_side; ++c)
            if (stored_cell(r, c)) d[std::size_t(r) * matrix_side + c] = Sparse_Vector::encode(score(r, c));
    return d;
}

void Similarity_fill_sparse(benchmark::State& state) {
    for (auto _ : state) {
        Sparse_Matrix m = filled_matrix();
        benchmark::DoNotOptimize(&m);
    }
}
BENCHMARK(Similarity_fill_sparse)->Unit(benchmark::kMillisecond)->Iterations(2);

void Similarity_fill_dense(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::int16_t> d = filled_dense();
        benchmark::DoNotOptimize(d.data());
    }
}
BENCHMARK(Similarity_fill_dense)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every cell of the full square is read once (both triangles, as a caller of get_value does).
void Similarity_read_sparse(benchmark::State& state) {
    Sparse_Matrix const m = filled_matrix();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < matrix_side; ++r)
            for (int c = 0; c < matrix_side; ++c)
                sum += m.get_value(r, c);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(Similarity_read_sparse)->Unit(benchmark::kMillisecond)->Iterations(2);

void Similarity_read_dense(benchmark::State& state) {
    std::vector<std::int16_t> const d = filled_dense();
    for (auto _ : state) {
        double sum = 0;
        for (int r = 0; r < matrix_side; ++r)
            for (int c = 0; c < matrix_side; ++c) {
                // Mirrors a cell below the diagonal into the stored half: (7, 3) reads row 3,
                // column 7, at index 15,007.
                int const a = std::min(r, c), b = std::max(r, c);
                sum += Sparse_Vector::decode(d[std::size_t(a) * matrix_side + b]);
            }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(Similarity_read_dense)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
// The two names are plain strings that must match the registered benchmark functions, so renaming
// a function means changing its rows too.
VL_BENCH_ROW("float gray planes vs convertTo", "Image_get_float_channels_gray", "OpenCV_convertTo_float", "time", "within 1.5");
VL_BENCH_ROW("read B, G, R vs cvtColor + split", "Raw_read_bgr", "OpenCV_cvtColor_YCrCb_and_split", "time", "within 1.5");
VL_BENCH_ROW("read B, G, R vs cvtColor alone", "Raw_read_bgr", "OpenCV_cvtColor_YCrCb", "time", "");
VL_BENCH_ROW("compress face crop vs libjpeg", "Thumbnail_compress", "libjpeg_mem_dest", "time", "within 1.1");
VL_BENCH_ROW("decompress face crop vs libjpeg", "Thumbnail_decompress", "libjpeg_mem_src", "time", "within 1.1");
VL_BENCH_ROW("read similarity matrix vs dense", "Similarity_read_sparse", "Similarity_read_dense", "time", "within 3");
VL_BENCH_ROW("fill similarity matrix vs dense", "Similarity_fill_sparse", "Similarity_fill_dense", "time", "");

BENCHMARK_MAIN();
