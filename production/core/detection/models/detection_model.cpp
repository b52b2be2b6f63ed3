/*
 * Builds a detection model by joining a catalogue record with the trained data in the model's
 * folder. The constructor loads the data, checks that it holds enough stages, builds the stages in
 * order and then copies the record's settings. Loading may leave a file mapping in mapped_file,
 * which has to live as long as the stages that view it. The remaining methods only read the
 * finished stages or names.
 */
#include "core/detection/models/detection_model.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "core/detection/models/legacy_model_conversion.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/image.hpp"

namespace {

// These names stop before the version, so each matches any version of its detector: the
// last-but-four entry but one, like the others, fits its name with ".5" or ".7" appended.
constexpr char const* const zero_roll_detectors[] = {
    "head-yp90-yi45-p0-pi45-r0-ri30", "head-yp45-yi45-p0-pi45-r0-ri30", "head-y0-yi60-p0-pi45-r0-ri30",
    "head-yn45-yi45-p0-pi45-r0-ri30", "head-yn90-yi45-p0-pi45-r0-ri30", "face-yp90-yi45-p0-pi45-r0-ri30",
    "face-yp45-yi45-p0-pi45-r0-ri30", "face-y0-yi60-p0-pi45-r0-ri30",   "face-yn45-yi45-p0-pi45-r0-ri30",
    "face-yn90-yi45-p0-pi45-r0-ri30",
};

[[noreturn]] void refuse_model(std::string const& folder, std::string const& what) {
    std::string const detail = folder + ": " + what;
    VMK_RAISE_IN(ERR_IO_ERROR, "Detection_Model", detail.c_str());
}

} // namespace

Detection_Model::Detection_Model(Detection_Model_Meta_Data const& record, std::string const& models_directory,
                                 std::string const& models_subdirectory) {
    // The closing slash is needed because load_model_data appends the file names directly.
    std::string const folder = models_directory + "/" + models_subdirectory + "/" + record.family + "/" +
                               record.name + "." + record.version + "/";
    model_io::detection_model_data_t data = load_model_data(folder, false);

    int const n = record.stages.count();
    if (n < 1) refuse_model(folder, "the catalogue record has no stages");
    // Surplus stages in the files are accepted and ignored, since only the first n entries are
    // read below.
    if (data.features.size() < n || data.log_likelihood_tables.size() < n)
        refuse_model(folder, "the model files hold " +
                           std::to_string(std::min(data.features.size(), data.log_likelihood_tables.size())) +
                           " stages, the catalogue " + std::to_string(n));

    unnormalized_sampling = Detection_Model_Meta_Data::max_unnormalized_sampling(record);
    normalized_sampling = Detection_Model_Meta_Data::max_normalized_sampling(record);
    // Stage numbers start at 1 while the record and the loaded arrays start at 0, so stage 1 takes
    // entry 0 of each. The member is assigned only after every stage has been built.
    Ranged_Array<Stage_Model> built(1, n);
    for (int i = 1; i <= n; ++i) {
        Detection_Model_Meta_Data::stage_meta_data_t const meta = record.stages[i - 1];
        // Stages are built with the model-wide sampling of their kind, so all normalised stages
        // share one value and all unnormalised stages another.
        int const sampling = meta.normalized ? normalized_sampling : unnormalized_sampling;
        built[i] =
            Stage_Model(meta, data.features[i - 1], data.log_likelihood_tables[i - 1], sampling, folder);
    }
    stages = built;
    object_name = record.name + "." + record.version;
    confidence_offset = record.confidence_offset;
    confidence_scale = record.confidence_scale;
    center_offset_x = record.center_offset_x;
    center_offset_y = record.center_offset_y;
    window_width = record.window.width;
    window_height = record.window.height;
    initial_lpf = record.initial_lpf;
    down_lpf = record.down_lpf;
    // The model's colour and wavelet are those of its first stage; the check for an empty record
    // above makes entry 0 safe to read.
    color = record.stages[0].color;
    wavelet = record.stages[0].wavelet;
    // Must follow the assignment of object_name, which it reads.
    is_zero_roll_detector = is_zero_roll_detector_name(object_name.c_str());
}

Detection_Model::~Detection_Model() = default;

model_io::detection_model_data_t Detection_Model::load_model_data(std::string const& folder,
                                                                  bool older_files_only) {
    if (!older_files_only) {
        try {
            return read_detection_model(mapped_file, folder + "full_model.bin");
        } catch (Exception const&) {
            // Any refusal of the current file leads to the older pair; the rejected mapping is not kept.
            mapped_file.reset();
        }
    }
    // This call stands outside the try block, so a failure of the older pair reaches the caller.
    return read_legacy_model(folder + "features.bin", folder + "log_likelihood.bin");
}

// Stage order decides: normalisations 0, 0, 2, 1 give 2.
int Detection_Model::get_normalization() const {
    for (int i = stages.start(); i <= stages.end(); ++i)
        if (stages[i].normalization != 0) return stages[i].normalization;
    return 0;
}

int Detection_Model::get_max_wavelet_levels() const {
    int best = 0;
    for (int i = stages.start(); i <= stages.end(); ++i)
        if (stages[i].wavelet_levels > best) best = stages[i].wavelet_levels;
    return best;
}

bool Detection_Model::is_zero_roll_detector_name(char const* name) {
    // Only the length of the listed name is compared, so whatever follows it in name is ignored,
    // while a name shorter than the entry does not match.
    for (char const* candidate : zero_roll_detectors)
        if (std::strncmp(name, candidate, std::strlen(candidate)) == 0) return true;
    return false;
}

std::ostream& operator<<(std::ostream& os, Detection_Model const& m) {
    return os << m.object_name << ": size: (" << m.window_width << " x " << m.window_height
              << "), col: " << color_space_name(m.color) << ", wavelet: " << wavelet_type_name(m.wavelet)
              << ", sampling [unnorm/norm]:" << sampling_kind_name(m.unnormalized_sampling) << "/"
              << sampling_kind_name(m.normalized_sampling);
}
