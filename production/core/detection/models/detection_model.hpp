#pragma once

// One loaded detection model: the catalogue record's settings joined with the trained data of the model's
// folder {models directory}/{models subdirectory}/{family}/{name}.{version}/, as a cascade of stage models
// indexed by stage number from 1. "full_model.bin" is read first (mapped: the stages view it, and the model
// keeps the mapping); when that file is missing or refused, the older pair "features.bin" and
// "log_likelihood.bin" is read instead. Immutable once built; copies share the stages, the name and the
// mapping.
//
// Construction fails, and nothing is kept, when the older pair cannot be read (the older readers' error,
// "features.bin" first), when a stage cannot be built or the search could not evaluate it (Stage_Model),
// and with ERR_IO_ERROR from "Detection_Model" when the files hold fewer stages than the record or the
// record has no stages. Only the library's own errors of the first file lead to the older pair; memory
// exhaustion and other failures pass.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/model_io.hpp"
#include "core/detection/models/stage_model.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/types/ranged_array.hpp"

// What the detection search derives from a model's stages for its kernels (defined by the search).
struct model_kernel_records;

class Detection_Model {
  public:
    Detection_Model(Detection_Model_Meta_Data const& record, std::string const& models_directory,
                    std::string const& models_subdirectory);
    Detection_Model(Detection_Model const&) = default;
    Detection_Model& operator=(Detection_Model const&) = default;
    virtual ~Detection_Model();

    // The model files of folder (ending in "/"): the current file unless older_files_only, else or on its
    // refusal the older pair. Fills mapped_file when the current file is read.
    model_io::detection_model_data_t load_model_data(std::string const& folder, bool older_files_only);

    // The first non-zero normalisation over the stages; 0 when there is none.
    int get_normalization() const;
    // The largest wavelet level count over the stages, starting from 0.
    int get_max_wavelet_levels() const;
    // Whether name begins with one of the ten roll-zero face and head detector names. The frontal head
    // name in that list carries "yi60", so the catalogue's "head-y0-yi45-p0-pi45-r0-ri30.4a" is not one.
    static bool is_zero_roll_detector_name(char const* name);

    Ranged_Array<Stage_Model> stages; // stage numbers 1 .. n
    int window_width = -1;
    int window_height = -1;
    int color = 0;
    int initial_lpf = 0;
    int down_lpf = 0;
    int wavelet = 0;
    int unnormalized_sampling = 0;
    int normalized_sampling = 0;
    float confidence_offset = 0.0f;
    float confidence_scale = 0.0f;
    float center_offset_x = 0.0f;
    float center_offset_y = 0.0f;
    std::string object_name; // name + "." + version
    bool is_zero_roll_detector = false;
    boost::shared_ptr<Mapped_Memory_Reader> mapped_file;

    // The search's records of the stages, made once by the first search that reads the model and shared by
    // every copy, as the stages are; the stages never change after construction.
    struct kernel_records_slot {
        std::once_flag made;
        std::shared_ptr<model_kernel_records const> records;
    };
    std::shared_ptr<kernel_records_slot> kernel_records = std::make_shared<kernel_records_slot>();
};

// "<object name>: size: (W x H), col: <colour>, wavelet: <wavelet>, sampling [unnorm/norm]:<u>/<n>", no
// line end.
std::ostream& operator<<(std::ostream& os, Detection_Model const& model);
