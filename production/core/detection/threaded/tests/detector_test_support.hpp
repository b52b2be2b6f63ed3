#pragma once

// What the detector tests share: the generator's model folders (FACEGEN_MODELS), its scenes as images,
// settings over a preset, and the byte form of a face list for exact comparisons.

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/object.hpp"
#include "core/detection/threaded/combined_face_detector.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/types/image.hpp"

namespace detector_test {

inline std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// The detector tests read the generated model folders that ctest's fixture "facegen_models" writes and
// names in FACEGEN_MODELS. Run by hand without it, each skips and says how to run it.
class with_models : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty())
            GTEST_SKIP()
                << "FACEGEN_MODELS is not set, so the generated model folders are unknown. Run these "
                   "tests through ctest (ctest --test-dir build/test -R core_detection_threaded), or "
                   "write the folders once (ctest --test-dir build/test -R facegen_generate) and run "
                   "the program with FACEGEN_MODELS=build/test/tools/facegen/models";
    }
};

// The model manager is one per process: point it at the preset and drop the models of another.
inline Combined_Face_Detector::settings_t settings_for(char const* preset) {
    std::string const folder = models_dir() + "/" + preset;
    Detection_Model_Manager& manager = Detection_Model_Manager::instance(folder, "detection");
    manager.clear_models();
    manager.set_models_directory(folder);
    Combined_Face_Detector::settings_t settings;
    settings.models_directory = folder;
    settings.detection_model_category = Detection_Model_Manager::GROUP_FACE;
    settings.landmark_model_category = Detection_Model_Manager::GROUP_NONE;
    settings.image_queue_size = 16;
    return settings;
}

// Face models of "pattern" with the landmark models of another preset ("always" fires everywhere, "never"
// nowhere): the manager keeps each model it loaded, so loading both groups first lets a detector built
// afterwards find them in its cache. Landmarks are enabled and automatic.
inline Combined_Face_Detector::settings_t settings_with_landmarks(char const* landmark_preset) {
    Combined_Face_Detector::settings_t settings = settings_for("pattern");
    Detection_Model_Manager& manager = Detection_Model_Manager::instance("", "");
    manager.get_models(Detection_Model_Manager::GROUP_FACE);
    manager.set_models_directory(models_dir() + "/" + landmark_preset);
    manager.get_models(Detection_Model_Manager::GROUP_LANDMARKS);
    settings.landmark_model_category = Detection_Model_Manager::GROUP_LANDMARKS;
    settings.landmark_parameters.enabled = true;
    settings.landmark_parameters.max_yaw = 90.0f;
    settings.automatic_landmarks = true;
    return settings;
}

inline Byte_Matrix read_plane(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(m.row(y)), width);
    return m;
}

inline boost::shared_ptr<Image> gray(Byte_Matrix const& m) {
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// The square scene beside the scene at twice its size on mid grey: two faces, at scales 1 and 2.
inline boost::shared_ptr<Image> two_faces() {
    Byte_Matrix const small = read_plane(models_dir() + "/scenes/square.pgm");
    Byte_Matrix const large = read_plane(models_dir() + "/scenes/square_scale2.pgm");
    Byte_Matrix canvas(384, 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 384; ++x)
            canvas.row(y)[x] = 128;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            canvas.row(y + 64)[x] = small.row(y)[x];
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            canvas.row(y)[x + 128] = large.row(y)[x];
    return gray(canvas);
}

inline boost::shared_ptr<Image> read_pgm(std::string const& path) {
    return gray(read_plane(path));
}

inline boost::shared_ptr<Image> scene(std::string const& name) {
    return read_pgm(models_dir() + "/scenes/" + name + ".pgm");
}

inline boost::shared_ptr<Image> blank(int width, int height) {
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.row(y)[x] = 128;
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// The "DATA" bytes of a face list's dictionary form.
inline std::string bytes_of(Array<Object> const& faces) {
    Memory_Writer writer(true);
    write_dictionary(Object::array_to_data_dictionary(faces), writer);
    return std::string(reinterpret_cast<char const*>(writer.buffer()), writer.size());
}

} // namespace detector_test
