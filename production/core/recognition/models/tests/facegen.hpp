/*
 * Passes model data between C++ tests and an external Python generator. A test makes a scratch
 * folder, has run fill it, and reads the files back as bytes or hex. In the other direction
 * stages_json goes down through stages, features, their two sides and tree nodes, with json_side
 * and json_array adding the inner parts to the same stream, and write_text stores the text for a
 * later run. The calls share only files on disk, so the folder object must outlive the use of its
 * paths.
 */
#pragma once

// The recognition side of the model generator (tools/facegen/recognition.py) from the tests: a private
// scratch folder, the generator's commands, and the library's stage lists written as the generator's
// sidecar JSON so that the generator compares them field by field.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/recognition/models/recognition_model_reader.hpp"

namespace facegen {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed with the object.
class scratch {
  public:
    // The process id keeps test processes apart and the tag keeps folders within one process
    // apart. Two live objects must not share a tag, because the second would empty the first one's
    // folder.
    explicit scratch(std::string const& tag)
        : path_(fs::temp_directory_path() / ("vmk_" + tag + "_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~scratch() {
        // With an error code a failed removal does not throw, which would end the program from
        // inside a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(std::string const& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Runs recognition.py with Debian's interpreter; its exit status (0 when it found nothing wrong).
inline int run(std::string const& arguments) {
    // The shell splits this string at blanks, so a path in the arguments must hold no blanks or
    // shell characters.
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition.py " + arguments;
    int const status = std::system(command.c_str());
    // A command ended by a signal gives -1, which no exit status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void write_text(std::string const& path, std::string const& text) {
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // following run reads it.
    std::ofstream(path) << text;
}

inline std::vector<unsigned char> read_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<unsigned char> from_hex(std::string const& hex) {
    std::vector<unsigned char> out;
    // An odd last digit is dropped: "0aff" and "0aff3" both give 10 and 255.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The pattern keeps every bit where default decimal output would round; 1.0 becomes 1065353216.
inline std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

template <class T> void json_array(std::ostream& os, Array<T> const& a) {
    os << "[";
    for (int i = 0; i < a.size(); ++i) {
        if (i) os << ",";
        if constexpr (std::is_same_v<T, float>)
            os << bits(load(a, i));
        else
            os << load(a, i);
    }
    os << "]";
}

inline void json_side(std::ostream& os, Recognition_Feature::side_t const& s) {
    os << "{\"coefficient_indices\":";
    json_array(os, s.coefficient_indices);
    os << ",\"gain_indices\":";
    json_array(os, s.gain_indices);
    os << ",\"code_offset\":" << s.code_offset << ",\"means\":";
    json_array(os, s.means);
    os << ",\"scales\":";
    json_array(os, s.scales);
    Float_Matrix const& m = s.projection;
    os << ",\"projection\":{\"x_start\":" << m.x_start() << ",\"y_start\":" << m.y_start()
       << ",\"x_end\":" << m.x_end() << ",\"y_end\":" << m.y_end() << ",\"rows\":[";
    // Bounds are inclusive, so x 0 to 4 and y 0 to 2 give three rows of five. Without this test a
    // matrix with rows but no columns would print an empty list for each row.
    if (m.width() > 0 && m.height() > 0)
        for (int y = m.y_start(); y <= m.y_end(); ++y) {
            os << (y > m.y_start() ? ",[" : "[");
            for (int x = m.x_start(); x <= m.x_end(); ++x)
                os << (x > m.x_start() ? "," : "") << bits(load(m, y, x));
            os << "]";
        }
    os << "]},\"magnitude_offsets\":";
    json_array(os, s.magnitude_offsets);
    os << ",\"magnitude_scales\":";
    json_array(os, s.magnitude_scales);
    os << ",\"magnitude_aux\":" << s.magnitude_aux << ",\"num_ordering_codes\":" << s.num_ordering_codes
       << ",\"num_magnitude_codes\":" << s.num_magnitude_codes << "}";
}

// The stage list in the sidecar's form: every field, reals as float32 bit patterns, nodes as
// [type, index, cnt, code, ofst].
inline std::string stages_json(Recognition_Stage_List const& stages) {
    std::ostringstream os;
    os << "[";
    for (int s = 0; s < stages.size(); ++s) {
        os << (s ? ",[" : "[");
        for (int k = 0; k < stages[s].size(); ++k) {
            Recognition_Feature const& f = stages[s][k];
            os << (k ? "," : "") << "{\"aux_a\":" << f.aux_a << ",\"aux_b\":" << f.aux_b
               << ",\"normalized\":" << int(f.normalized) << ",\"projected\":" << int(f.projected)
               << ",\"offset\":" << bits(f.offset) << ",\"scale\":" << bits(f.scale) << ",\"sides\":[";
            json_side(os, f.sides[0]);
            os << ",";
            json_side(os, f.sides[1]);
            os << "],\"nodes\":[";
            for (int n = 0; n < f.tree.nodes.size(); ++n) {
                Integer_Tree_6::node_t const node = f.tree.nodes[n];
                os << (n ? "," : "") << "[" << int(node.type) << "," << int(node.index) << ","
                   << int(node.cnt) << "," << node.code << "," << node.ofst << "]";
            }
            os << "]}";
        }
        os << "]";
    }
    os << "]";
    return os.str();
}

} // namespace facegen
