#pragma once

// What the detector tests share: the generator's model folders (FACEGEN_MODELS), its scenes as images,
// settings over a preset, and the byte form of a face list for exact comparisons.

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/shared_ptr.hpp>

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

inline boost::shared_ptr<Image> read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(m.row(y)), width);
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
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
