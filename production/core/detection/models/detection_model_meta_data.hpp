#pragma once

// The compiled-in catalogue of detection models: one Detection_Model_Meta_Data record per face, head and
// landmark detector. A record says where the model's files lie ({models folder}/{subfolder}/{family}/
// {name}.{version}/), how big its window is, which low-pass filters its image pyramid uses, how a final
// log-likelihood becomes a confidence, and for every cascade stage which wavelet transform it reads, how it
// corrects lighting and when it rejects a candidate.
//
// All 87 records are built while the library loads, before any exported function can run, and each
// registers its own address in Detection_Model_Meta_Data::registry as the last step of its building, so a
// registered record is always complete. After loading nothing writes to a record or to the registry:
// lookups take no lock. Records live until process exit; a pointer from from_object_name must not be used
// after exit-time destruction has begun.

#include <string>

#include "core/types/array_list.hpp"
#include "core/types/rect.hpp"

// Selects a row of filter_5_kernels: the identity kernel, then four Gaussian low-pass kernels.
enum Lpf_Variance {
    VARIANCE_0_0 = 0,
    VARIANCE_0_5 = 1,
    VARIANCE_1_0 = 2,
    VARIANCE_2_0 = 3,
    VARIANCE_4_0 = 4,
};

// "VARIANCE_0_0" ... "VARIANCE_4_0"; "unknown" for any other value.
char const* lpf_variance_name(int variance);

struct Detection_Model_Meta_Data {
    // One cascade stage. Codes are stored as 32-bit integers: colour (Color_Space), lighting correction
    // (Lighting_Correction_Type), wavelet (Wavelet_Type) and sampling (Sampling_Kind).
    struct stage_meta_data_t {
        int number = 0;                      // 1-based position in the cascade
        Rect_Generic<int> region;            // the whole window in every entry
        Rect_Generic<int> correction_region; // relative to the window origin
        int color = 0;
        int lighting_correction = 0;
        int wavelet_levels = 0;
        int wavelet = 0;
        int sampling = 0;
        bool normalized = false; // reads the normalised wavelet transform
        int normalization = 0;   // 1 or 2 in a normalised stage, 0 in the others
        // Multiplies the log-likelihood of every candidate that survives the stage.
        float ll_scale = 0.0f;
        // Stage 1: a position becomes a candidate when its score is strictly greater than ll_threshold.
        // Later stages: a candidate whose accumulated score is below ll_threshold is dropped, and one equal
        // to it survives.
        float ll_threshold = 0.0f;
    };

    std::string name;
    std::string version;
    std::string family;
    // A detection's confidence is (log-likelihood - confidence_offset) * confidence_scale.
    float confidence_offset = 0.0f;
    float confidence_scale = 0.0f; // positive
    // Offsets of the detection point from the window's centre ((width - 1) / 2, (height - 1) / 2).
    float center_offset_x = 0.0f;
    float center_offset_y = 0.0f;
    Rect_Generic<int> window; // {0, 0, width, height}
    int initial_lpf = 0;      // Lpf_Variance before the image pyramid's first level
    int down_lpf = 0;         // Lpf_Variance at each halving of the image pyramid
    Array_List<stage_meta_data_t> stages;

    // The process-wide list of registered records in registration order, made empty (capacity 0) on the
    // first call under thread-safe one-time initialisation and released at exit.
    static Array_List<Detection_Model_Meta_Data*>& registry();

    // The registered record whose name + "." + version equals object_name byte for byte; never null. No
    // match throws ERR_UNIMPLEMENTED from "from_object_name".
    static Detection_Model_Meta_Data* from_object_name(std::string const& object_name);

    // The largest sampling over the stages that read the plain (normalised) transform; 0 when there is
    // no such stage.
    static int max_unnormalized_sampling(Detection_Model_Meta_Data const& record);
    static int max_normalized_sampling(Detection_Model_Meta_Data const& record);
};
