#pragma once
// Shared by the wrapper's tests on the real face library: the generator's model folders, the ctypes
// reference started with the right runtime, log capture helpers and the composed detection folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vmk/faces.hpp"

namespace vmk_test {

namespace fs = std::filesystem;

// The generator's model folders (ctest fixture facegen_models); empty when not set.
inline std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

inline std::string env_or_empty(char const* name) {
    char const* v = std::getenv(name);
    return v ? v : "";
}

// Runs Debian's python3 on a script of tools/visimark. The sanitized libraries need their runtime
// preloaded into an interpreter that has none (VMK_PYTHON_PRELOAD, set by the build for such builds).
inline db_test::run_result run_python(std::vector<std::string> const& arguments, std::string const& input) {
    std::vector<std::string> argv{"/usr/bin/env"};
    std::string const preload = env_or_empty("VMK_PYTHON_PRELOAD");
    if (!preload.empty()) {
        argv.push_back("LD_PRELOAD=" + preload);
        argv.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    argv.push_back("/usr/bin/python3");
    for (auto const& a : arguments)
        argv.push_back(a);
    return db_test::run(argv, input);
}

// The entries of the capture that contain `part`.
inline std::size_t count_of(db_test::captured_log const& log, std::string const& part) {
    return log.sink->lines_with(part).size();
}

// Index of the first entry at or after `from` that contains `part`, or -1.
inline long index_of(std::vector<std::string> const& lines, std::string const& part, long from = 0) {
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
        if (lines[static_cast<std::size_t>(i)].find(part) != std::string::npos) return i;
    return -1;
}

// A detection folder that fires on the "square" scene: the pattern preset's head models, the landmark
// models of "always", and a frontal recognition model of the pattern family, linked or written into a
// fresh folder.
class composed_models {
  public:
    composed_models() {
        fs::path const models(models_dir());
        fs::create_directories(dir_.path() / "detection");
        for (char const* family : {"yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3"})
            fs::create_directory_symlink(models / "pattern" / "detection" / family,
                                         dir_.path() / "detection" / family);
        fs::create_directory_symlink(models / "always" / "detection" / "multi_pose_face_landmark_detectors.3",
                                     dir_.path() / "detection" / "multi_pose_face_landmark_detectors.3");
        std::string const description = dir_.file("recognition.json");
        std::ofstream(description)
            << R"({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern"}]})";
        db_test::run_result const r =
            db_test::run({"/usr/bin/python3", VL_SOURCE_DIR "/tools/facegen/recognition.py", "describe",
                          description, dir_.str()},
                         "", true);
        ok_ = r.status == 0;
        output_ = r.out;
    }
    bool ok() const { return ok_; }
    std::string const& output() const { return output_; }
    std::string path() const { return dir_.path().string(); }

  private:
    struct dir_with_str : db_test::temp_dir {
        std::string str() const { return path().string(); }
    } dir_;
    bool ok_ = false;
    std::string output_;
};

// The "square" scene of the generator (a grey PGM), drawn `scale` times its size at (x, y) on a grey
// canvas of width x height, as rows of one byte a pixel. The models fire on offsets in steps of 4 pixels
// (times the scale).
struct grey_picture {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

inline grey_picture read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    grey_picture p;
    int maximum = 0;
    in >> magic >> p.width >> p.height >> maximum;
    in.get();
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.height);
    in.read(reinterpret_cast<char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
    return p;
}

inline grey_picture square_scene(int width, int height, int x, int y, int scale) {
    static grey_picture const square = read_pgm(models_dir() + "/scenes/square.pgm");
    grey_picture canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.pixels.assign(static_cast<std::size_t>(width) * height, 128);
    for (int sy = 0; sy < square.height * scale; ++sy)
        for (int sx = 0; sx < square.width * scale; ++sx)
            if (x + sx < width && y + sy < height)
                canvas.pixels[static_cast<std::size_t>(y + sy) * width + x + sx] =
                    square.pixels[static_cast<std::size_t>(sy / scale) * square.width + sx / scale];
    return canvas;
}

} // namespace vmk_test

#include <opencv2/core/core_c.h>

#include "vmk/image_views.hpp"

namespace vmk_test {

// A one-channel IplImage of the picture.
inline ConstIplImage ipl_of(grey_picture const& p) {
    boost::shared_ptr<IplImage> image(cvCreateImage(cvSize(p.width, p.height), IPL_DEPTH_8U, 1),
                                      [](IplImage* i) { cvReleaseImage(&i); });
    for (int y = 0; y < p.height; ++y)
        std::copy(p.pixels.begin() + static_cast<std::ptrdiff_t>(y) * p.width,
                  p.pixels.begin() + static_cast<std::ptrdiff_t>(y + 1) * p.width,
                  image->imageData + y * image->widthStep);
    return image;
}

// The picture as a face library image, through the IplImage view.
inline vmk::image_ptr image_of(grey_picture const& p) {
    return vmk::create_image(*vmk::raw_image_from_iplimage(ipl_of(p)));
}

inline void write_pgm(std::string const& path, grey_picture const& p) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << p.width << ' ' << p.height << "\n255\n";
    out.write(reinterpret_cast<char const*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
}

// Serial detection that finds the square scene's face: search pruning 0, landmarks of range 3 and
// automatic template extraction with recognizer 0.
inline vmk_settings_type scene_detection_settings() {
    vmk_settings_type s = vmk::get_default_settings();
    s.detection_enabled = 1;
    s.use_serial_face_detection = 1;
    s.search_pruning_aggressiveness = 0;
    s.landmarks_enabled = 1;
    s.landmark_range = 3;
    s.extraction_enabled = 1;
    s.recognizer = 0;
    s.automatic_extraction = 1;
    return s;
}

inline vmk_settings_type comparison_settings() {
    vmk_settings_type s = vmk::get_default_settings();
    s.comparison_enabled = 1;
    s.recognizer = 0;
    s.automatic_extraction = 1;
    return s;
}

} // namespace vmk_test
