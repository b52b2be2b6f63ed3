// A recognition model built from any model file: the first byte chooses the catalogue record (low seven
// bits) and the file (top bit: "feature_log_likelihood.bin", the older file, else "full_model.bin"), the
// rest is the file, alone in the model's folder. The model loads or fails with the library's own error.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "core/recognition/models/recognition_model.hpp"
#include "core/recognition/models/recognition_model_meta_data.hpp"
#include "face_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    Array_List<Recognition_Model_Meta_Data*>& records = Recognition_Model_Meta_Data::get_catalogue();
    if (records.count() == 0) fuzz::fault("no catalogue records");
    Recognition_Model_Meta_Data const& record = *records[(data[0] & 0x7f) % records.count()];
    bool const older = data[0] & 0x80;
    std::string const folder = fuzz::scratch_folder() + "/recognition";
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/" + record.name).c_str(), 0700);
    std::string const current = folder + "/" + record.name + "/full_model.bin";
    std::string const legacy = folder + "/" + record.name + "/feature_log_likelihood.bin";
    unlink(older ? current.c_str() : legacy.c_str());
    fuzz::write_file(older ? legacy : current, data + 1, size - 1);
    fuzz::refused([&] { Recognition_Model model(record, fuzz::scratch_folder(), "recognition"); });
    return 0;
}
