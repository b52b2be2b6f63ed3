// A detection model built from any "full_model.bin": the first byte chooses the catalogue record, the
// rest is the file, alone in the model's folder. The model either loads (its stages built and checked
// for the search) or fails with the library's own error: a refused current file falls back to the older
// pair, which is missing here.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "core/detection/models/detection_model.hpp"
#include "face_common.hpp"

namespace {

std::string folder_of(Detection_Model_Meta_Data const& record) {
    std::string folder = fuzz::scratch_folder() + "/detection";
    mkdir(folder.c_str(), 0700);
    folder += "/" + record.family;
    mkdir(folder.c_str(), 0700);
    folder += "/" + record.name + "." + record.version;
    mkdir(folder.c_str(), 0700);
    return folder + "/";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    Array_List<Detection_Model_Meta_Data*>& records = Detection_Model_Meta_Data::registry();
    if (records.count() == 0) fuzz::fault("no catalogue records");
    Detection_Model_Meta_Data const& record = *records[data[0] % records.count()];
    std::string const folder = folder_of(record);
    fuzz::write_file(folder + "full_model.bin", data + 1, size - 1);
    fuzz::refused([&] { Detection_Model model(record, fuzz::scratch_folder(), "detection"); });
    return 0;
}
