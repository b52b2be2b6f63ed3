#pragma once
// The generator's full-size synthetic frontal model (the equality "lookup" family) that the recognition
// benchmarks score with: written once per run into a folder of its own under $TMPDIR (or /tmp), which is
// removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/recognition/models/recognition_model.hpp"

namespace recognition_bench {

inline constexpr char model_name[] = "face.face.y0-y0-22-b-N";

inline std::string const& output_folder() {
    static std::string const out = [] {
        char const* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/vmk_recognition_bench." + std::to_string(::getpid());
    }();
    return out;
}

inline Recognition_Model const& model() {
    static Recognition_Model const* const m = [] {
        std::string const& out = output_folder();
        std::string const write =
            "mkdir -p " + out + " && echo '{\"models\": [{\"name\": \"" + model_name +
            "\", \"family\": \"lookup\", \"size\": \"full-size\", \"equality\": true}]}' > " + out + ".json";
        std::string const run = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition.py describe " +
                                out + ".json " + out;
        if (std::system(write.c_str()) != 0 || std::system(run.c_str()) != 0) std::abort();
        std::atexit([] {
            std::string const clean = "rm -rf " + output_folder() + " " + output_folder() + ".json";
            if (std::system(clean.c_str()) != 0) return;
        });
        return new Recognition_Model(*Recognition_Model_Meta_Data::from_name(model_name), out, "recognition");
    }();
    return *m;
}

// Bytes of one template's precodes (the side read for every pair).
inline int precode_bytes() {
    int bytes = 0;
    for (Recognition_Stage const& stage : model().features)
        for (Recognition_Feature const& f : stage)
            bytes += f.sides[0].num_ordering_codes + f.sides[0].num_magnitude_codes;
    return bytes;
}

} // namespace recognition_bench
