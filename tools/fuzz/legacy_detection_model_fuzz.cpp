// A detection model built from any older pair: the first byte chooses the catalogue record, the next three
// (little-endian) the length of "features.bin", which follows; the rest is "log_likelihood.bin". No
// current file is present, so the model reads the pair, converts it and builds its stages, or fails with
// the library's own error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "core/detection/models/detection_model.hpp"
#include "face_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 4) return 0;
    Array_List<Detection_Model_Meta_Data*>& records = Detection_Model_Meta_Data::registry();
    if (records.count() == 0) fuzz::fault("no catalogue records");
    Detection_Model_Meta_Data const& record = *records[data[0] % records.count()];
    std::size_t const features =
        std::min<std::size_t>(data[1] | std::size_t(data[2]) << 8 | std::size_t(data[3]) << 16, size - 4);
    std::string folder = fuzz::scratch_folder() + "/detection";
    mkdir(folder.c_str(), 0700);
    folder += "/" + record.family;
    mkdir(folder.c_str(), 0700);
    folder += "/" + record.name + "." + record.version + "/";
    mkdir(folder.c_str(), 0700);
    fuzz::write_file(folder + "features.bin", data + 4, features);
    fuzz::write_file(folder + "log_likelihood.bin", data + 4 + features, size - 4 - features);
    fuzz::refused([&] { Detection_Model model(record, fuzz::scratch_folder(), "detection"); });
    return 0;
}
