// The cost of the face library wrapper. Per photo: the IplImage view, image creation, detection, and for
// each face its attributes, landmarks, template test and flat template, through the wrappers and through
// the same C calls made directly (with their releases), over 200 grey photos holding the generator's
// "square" scene at 1, 2 and 4 times its size (each run one pass over the 200). Per call:
// vmk::get_face_attributes against vmk_get_face_attributes on one detected face.
//
// Models: the generator's pattern head models, the landmark models of its "always" preset and a frontal
// recognition model of the pattern family, composed into one folder; serial detection with search
// pruning 0, landmarks and automatic template extraction. The generator's folders are made once into the
// build tree with Debian's Python.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <opencv2/core/core_c.h>

#include "run_program.hpp"
#include "vmk/context.hpp"
#include "vmk/faces.hpp"
#include "vmk/galleries.hpp"
#include "vmk/image_views.hpp"

namespace {

namespace fs = std::filesystem;

using bench_process::run_python;

// Runs the same photo pipeline twice, once through the C++ wrappers and once through the C calls,
// on one shared context. Function-local statics hold the context, the photos and the kept face, so
// each is built once on first use. The context comes first in the photo benchmarks because
// building it also makes the generated folder from which photos() reads its scene. The per-call
// pair then times attribute reading alone on one face.
std::string const generated = std::string(VL_BINARY_DIR) + "/bench/vmk_wrapper_models";
std::string const composed = generated + "/composed";

// Each stage is skipped when its folder is already there, so later runs start without Python.
// Deleting the generated folder makes everything be built again.
void make_models() {
    if (!fs::exists(generated + "/pattern"))
        run_python({VL_SOURCE_DIR "/tools/facegen/fixture.py", "--out", generated});
    if (fs::exists(composed + "/recognition")) return;
    fs::create_directories(composed + "/detection");
    // Links instead of copies gather parts of two generated sets under one root, as
    // set_models_path takes a single folder. The composed folder therefore depends on the
    // generated ones staying in place.
    for (char const* family : {"yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3"})
        fs::create_directory_symlink(generated + "/pattern/detection/" + family,
                                     composed + "/detection/" + family);
    fs::create_directory_symlink(generated + "/always/detection/multi_pose_face_landmark_detectors.3",
                                 composed + "/detection/multi_pose_face_landmark_detectors.3");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script below reads it.
    std::ofstream(composed + "/recognition.json")
        << R"({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern"}]})";
    run_python({VL_SOURCE_DIR "/tools/facegen/recognition.py", "describe", composed + "/recognition.json",
                composed});
}

// One byte per pixel with rows back to back, so pixel (x, y) is at y * width + x.
struct grey {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

grey read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    grey g;
    int maximum = 0;
    in >> magic >> g.width >> g.height >> maximum;
    // Consumes the single whitespace byte that ends the header. Without it that byte would become
    // the first pixel and shift the whole picture by one.
    in.get();
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    in.read(reinterpret_cast<char*>(g.pixels.data()), static_cast<std::streamsize>(g.pixels.size()));
    return g;
}

// 200 photos: the scene at scale 1, 2 and 4 in turn, at offsets in steps of 4 pixels times the scale, on
// a grey canvas.
std::vector<ConstIplImage> const& photos() {
    // Built on the first call and kept to the end of the program; the photo benchmarks call it
    // before their loops, so drawing is not timed.
    static std::vector<ConstIplImage> const all = [] {
        grey const square = read_pgm(generated + "/scenes/square.pgm");
        std::vector<ConstIplImage> out;
        int const scales[] = {1, 2, 4};
        for (int i = 0; i < 200; ++i) {
            int const s = scales[i % 3];
            // Photo 5 has scale 4, so x = 4 * 4 * 5 = 80 and y = 0. The cycles of 3, 7 and 5
            // repeat together after 105 photos, so photo 105 looks like photo 0.
            int const x = 4 * s * (i % 7), y = 4 * s * (i % 5);
            // The margins always hold the shifted scene: x is at most 24 * s of the 40 * s spare
            // columns and y at most 16 * s of the 24 * s spare rows.
            int const width = square.width * s + 40 * s, height = square.height * s + 24 * s;
            // The deleter is needed because an IplImage must be released by cvReleaseImage, which
            // takes the address of a pointer; the lambda's own parameter provides one.
            boost::shared_ptr<IplImage> image(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1),
                                              [](IplImage* p) { cvReleaseImage(&p); });
            for (int row = 0; row < height; ++row) {
                // Rows are stepped by widthStep, since OpenCV may pad them beyond the width.
                unsigned char* line =
                    reinterpret_cast<unsigned char*>(image->imageData + row * image->widthStep);
                for (int column = 0; column < width; ++column) {
                    int const sx = column - x, sy = row - y;
                    // Enlarges by repeating pixels: in photo 1, with scale 2 and x = 8, column 13
                    // has sx = 5 and reads scene column 2. The sign tests matter because -1 / 2 is
                    // 0 in C++ and would smear the scene's edge outwards.
                    line[column] =
                        sx >= 0 && sy >= 0 && sx < square.width * s && sy < square.height * s
                            ? square.pixels[static_cast<std::size_t>(sy / s) * square.width + sx / s]
                            : 128;
                }
            }
            out.push_back(image);
        }
        return out;
    }();
    return all;
}

vmk::context_type const& detection_context() {
    static vmk::context_type const context = [] {
        make_models();
        // The path is set before initialize_context, so that the context is created with the
        // composed models in place.
        vmk::set_models_path(composed.c_str());
        // Starts from the library's defaults so that settings not named here keep their usual
        // values.
        vmk_settings_type s = vmk::get_default_settings();
        s.detection_enabled = 1;
        s.use_serial_face_detection = 1;
        s.search_pruning_aggressiveness = 0;
        s.landmarks_enabled = 1;
        s.landmark_range = 3;
        s.extraction_enabled = 1;
        s.recognizer = 0;
        s.automatic_extraction = 1;
        return vmk::initialize_context(s);
    }();
    return context;
}

void BM_PhotoThroughTheWrapper(benchmark::State& state) {
    vmk::context_type const& context = detection_context();
    auto const& all = photos();
    std::size_t next = 0;
    std::int64_t faces_seen = 0;
    for (auto _ : state) {
        // With 200 passes over 200 photos each picture is used once per run; the modulo only
        // matters if the pass count is raised.
        vmk::image_ptr const image =
            vmk::create_image(*vmk::raw_image_from_iplimage(all[next++ % all.size()]));
        boost::shared_ptr<vmk_face_list_type> const faces = vmk::detect_faces(context, image);
        for (int i = 0; i < faces->length; ++i) {
            // A borrowed pointer into the list, which the shared pointer keeps alive until the end
            // of the pass. The releases thus fall inside the timed loop, as in the direct version.
            vmk_face_struct* face = faces->faces[i];
            vmk_face_attributes_type const attr = vmk::get_face_attributes(face);
            boost::shared_ptr<vmk_landmark_list_type> const marks = vmk::get_face_landmarks(face);
            if (vmk::face_has_template(context, face)) {
                stdx::binary const flat = vmk::flatten_face(context, face);
                benchmark::DoNotOptimize(flat.size());
            }
            benchmark::DoNotOptimize(attr.confidence);
            benchmark::DoNotOptimize(marks->length);
        }
        faces_seen += faces->length;
    }
    // Equal figures for both variants show that they walked the same number of faces.
    state.counters["faces_per_photo"] =
        static_cast<double>(faces_seen) / static_cast<double>(state.iterations());
}

void BM_PhotoThroughTheDirectCalls(benchmark::State& state) {
    // Borrowed from the static context, so nothing here may release it.
    vmk_context_struct* const context = detection_context().get();
    auto const& all = photos();
    std::size_t next = 0;
    std::int64_t faces_seen = 0;
    for (auto _ : state) {
        IplImage const& ipl = *all[next++ % all.size()];
        // Describes the IplImage's own memory without copying it; widthStep carries any row
        // padding along.
        vmk_raw_image_type const raw{reinterpret_cast<unsigned char*>(ipl.imageData), ipl.width, ipl.height,
                                     ipl.widthStep, VMK_RAW_IMAGE_GRAY};
        vmk_image_struct* image = nullptr;
        if (vmk_create_image(raw, &image) != 0) state.SkipWithError("vmk_create_image");
        vmk_face_list_type faces{};
        if (vmk_detect_faces(context, image, &faces) != 0) state.SkipWithError("vmk_detect_faces");
        for (int i = 0; i < faces.length; ++i) {
            vmk_face_struct* face = faces.faces[i];
            vmk_face_attributes_type attr;
            if (vmk_get_face_attributes(face, &attr) != 0) state.SkipWithError("vmk_get_face_attributes");
            vmk_landmark_list_type marks{};
            if (vmk_get_face_landmarks(face, &marks) != 0) state.SkipWithError("vmk_get_face_landmarks");
            int32_t has = 0;
            if (vmk_face_has_template(context, face, &has) != 0) state.SkipWithError("vmk_face_has_template");
            // The same condition as in the wrapper loop, so both flatten the same faces.
            if (has != 0) {
                vmk_flat_data_type flat{};
                if (vmk_flatten_face(context, face, &flat) != 0) state.SkipWithError("vmk_flatten_face");
                benchmark::DoNotOptimize(flat.length);
                vmk_free_flat_data(flat);
            }
            benchmark::DoNotOptimize(attr.confidence);
            benchmark::DoNotOptimize(marks.length);
            // Everything the C calls handed out is released by hand: landmarks for each face, then
            // the list that holds the faces, then the image.
            vmk_free_landmark_list(marks);
        }
        faces_seen += faces.length;
        vmk_free_face_list(faces);
        vmk_free_image(image);
    }
    state.counters["faces_per_photo"] =
        static_cast<double>(faces_seen) / static_cast<double>(state.iterations());
}

// One detected face, kept for the per-call benchmarks.
vmk_face_struct* bench_face() {
    // The list is static because the returned pointer refers to a face inside it. If nothing was
    // detected, the result is null.
    static boost::shared_ptr<vmk_face_list_type> const faces =
        vmk::detect_faces(detection_context(), vmk::create_image(*vmk::raw_image_from_iplimage(photos()[0])));
    return faces->length > 0 ? faces->faces[0] : nullptr;
}

void BM_AttributesThroughTheWrapper(benchmark::State& state) {
    vmk_face_struct* const face = bench_face();
    for (auto _ : state) {
        vmk_face_attributes_type const attr = vmk::get_face_attributes(face);
        // Passing the whole record keeps the compiler from discarding fields that nobody reads.
        benchmark::DoNotOptimize(attr);
    }
}

void BM_AttributesThroughTheDirectCall(benchmark::State& state) {
    vmk_face_struct* const face = bench_face();
    for (auto _ : state) {
        vmk_face_attributes_type attr;
        if (vmk_get_face_attributes(face, &attr) != 0) state.SkipWithError("vmk_get_face_attributes");
        benchmark::DoNotOptimize(attr);
    }
}

// The count of 200 matches the number of photos and must change with it, or a run would weight the
// scales and offsets unevenly.
BENCHMARK(BM_PhotoThroughTheWrapper)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhotoThroughTheDirectCalls)->Iterations(200)->Unit(benchmark::kMicrosecond);
// No fixed count here: the benchmark library chooses enough passes for such a short call.
BENCHMARK(BM_AttributesThroughTheWrapper);
BENCHMARK(BM_AttributesThroughTheDirectCall);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("photo through the wrapper", "BM_PhotoThroughTheWrapper", "BM_PhotoThroughTheDirectCalls", "time", "within 1.03");
VL_BENCH_ROW("attributes through the wrapper", "BM_AttributesThroughTheWrapper", "BM_AttributesThroughTheDirectCall", "time", "within 1.03");

BENCHMARK_MAIN();
