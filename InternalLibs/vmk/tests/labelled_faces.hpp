#pragma once
// Labelled faces on the real face library. A face is detected on the composed detection folder and
// flattened; the generator (tools/facegen/labelled.py) rewrites its frontal template into one face per
// label and writes a frontal recognition folder whose tables give every pair of labels the wanted
// score, and prints the value the library stores for each pair (a multiple of 1/1024).

#include "vmk_test_support.hpp"

#include "vmk/galleries.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace vmk_test {

class labelled_faces {
  public:
    // `description`: {"labels": K, "scores": [[...K...], ...K rows]}.
    explicit labelled_faces(std::string const& description) {
        {
            composed_models models;
            if (!models.ok()) {
                error_ = "composed models: " + models.output();
                return;
            }
            vmk::set_models_path(models.path().c_str());
            vmk::context_type const detection = vmk::initialize_context(scene_detection_settings());
            auto const faces = vmk::detect_faces(detection, image_of(square_scene(150, 140, 8, 4, 1)));
            if (faces->length != 1) {
                error_ = "the scene gave " + std::to_string(faces->length) + " faces";
                return;
            }
            stdx::binary const flat = vmk::flatten_face(detection, faces->faces[0]);
            std::ofstream(dir_.file("base.flat"), std::ios::binary)
                .write(reinterpret_cast<char const*>(flat.data()), static_cast<std::streamsize>(flat.size()));
        }
        std::ofstream(dir_.file("labels.json")) << description;
        db_test::run_result const r =
            db_test::run({"/usr/bin/python3", VL_SOURCE_DIR "/tools/facegen/labelled.py", "write",
                          dir_.file("labels.json"), dir_.file("base.flat"), dir_.file("out")},
                         "", true);
        if (r.status != 0) {
            error_ = "labelled.py: " + r.out;
            return;
        }
        std::istringstream lines(r.out);
        std::string word;
        for (int i, j, v; lines >> word;) {
            if (word == "stored" && lines >> i >> j >> v) stored_[{i, j}] = v;
        }
        vmk::set_models_path(models().c_str());
    }

    // Empty when the faces were made.
    std::string const& error() const { return error_; }
    // The models folder to start the library with.
    std::string models() const { return dir_.file("out"); }
    stdx::binary face(int label) const {
        std::ifstream in(dir_.file("out") + "/faces/" + std::to_string(label) + ".flat", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return stdx::binary(std::move(bytes));
    }
    // The stored score of labels i and j times 1024.
    int stored(int i, int j) const {
        auto it = stored_.find({i, j});
        return it == stored_.end() ? -999999 : it->second;
    }

  private:
    db_test::temp_dir dir_;
    std::string error_;
    std::map<std::pair<int, int>, int> stored_;
};

} // namespace vmk_test
