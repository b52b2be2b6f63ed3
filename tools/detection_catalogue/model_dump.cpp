// Reads one "full_model.bin" with the face library's reader and prints what it read as JSON, in the
// form of the model generator's own dump (tools/facegen: "features" and "tables" per stage), so that the
// two readers can be compared field by field. Floats are printed in their shortest round-trip form.
//
// Every path given gives one element of a JSON list: the model read, or {"error": "<code name>",
// "message": "<text>"} when the reader refused the file.
//
// A path ending in "features.bin" is read as an older pair with the "log_likelihood.bin" beside it.
// "--flatten PATH/features.bin OUT" writes that pair in the current layout with the library's writer.
//
// "--load MODELS_FOLDER OBJECT_NAME ..." (pairs) builds each model from its catalogue record and the folder
// (with the subfolder "detection") and prints which layout it came from, or the error.
//
// Usage: detection_model_dump PATH/full_model.bin|PATH/features.bin ...

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/legacy_model_conversion.hpp"
#include "core/detection/models/model_io.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/io.hpp"
#include "json_text.hpp"

namespace {

using json_text::number;
using json_text::quoted;

std::string floats(Array<float> const& a) {
    std::string out = "[";
    for (int i = 0; i < a.size(); ++i)
        out += (i ? ", " : "") + number(a[i]);
    return out + "]";
}

std::string ints(Array<int> const& a) {
    std::string out = "[";
    for (int i = 0; i < a.size(); ++i)
        out += (i ? ", " : "") + std::to_string(a[i]);
    return out + "]";
}

std::string float_lists(Array<Array<float>> const& lists) {
    std::string out = "[";
    for (int i = 0; i < lists.size(); ++i)
        out += (i ? ", " : "") + floats(lists[i]);
    return out + "]";
}

std::string coefficient(model_io::wavelet_coefficient_t const& c) {
    return "{\"level\": " + std::to_string(c.level) + ", \"band\": " + std::to_string(c.band) +
           ", \"x\": " + std::to_string(c.x) + ", \"y\": " + std::to_string(c.y) +
           ", \"level_pad\": " + std::to_string(c.level_pad) + "}";
}

std::string node(quantization::it2_node_t const& n) {
    return "{\"code\": " + std::to_string(n.code) + ", \"type\": " + std::to_string(n.type) +
           ", \"rank\": " + std::to_string(n.rank) + ", \"child_count\": " + std::to_string(n.child_count) +
           ", \"value\": " + std::to_string(n.value) +
           ", \"child_offset\": " + std::to_string(n.child_offset) +
           ", \"threshold\": " + number(n.threshold) + "}";
}

std::string matrix(Float_Matrix const& m) {
    std::string out = "{\"c0\": " + std::to_string(m.x_start()) + ", \"r0\": " + std::to_string(m.y_start()) +
                      ", \"c1\": " + std::to_string(m.x_end()) + ", \"r1\": " + std::to_string(m.y_end()) +
                      ", \"rows\": [";
    for (int r = m.y_start(); r <= m.y_end(); ++r) {
        out += r == m.y_start() ? "[" : ", [";
        for (int c = m.x_start(); c <= m.x_end(); ++c)
            out += (c == m.x_start() ? "" : ", ") + number(m(r, c));
        out += "]";
    }
    return out + "]}";
}

void print_feature(std::ostream& os, model_io::detection_feature_t const& f) {
    os << "{\"feature_id\": " << f.feature_id << ", \"quantizer_type\": " << f.quantizer_type
       << ", \"x_offset\": " << f.x_offset << ", \"y_offset\": " << f.y_offset
       << ", \"coefficient\": " << coefficient(f.coefficient) << ", \"weights\": " << floats(f.weights)
       << ", \"coefficients\": [";
    for (int i = 0; i < f.coefficients.size(); ++i)
        os << (i ? ", " : "") << coefficient(f.coefficients[i]);
    os << "], \"scalar_thresholds\": " << float_lists(f.scalar_thresholds)
       << ", \"scalar_parameters\": " << ints(f.scalar_parameters)
       << ", \"projected_thresholds\": " << float_lists(f.projected_thresholds)
       << ", \"projections\": " << float_lists(f.projections)
       << ", \"projected_parameters\": " << ints(f.projected_parameters) << ", \"tree_nodes\": [";
    for (int i = 0; i < f.tree_nodes.size(); ++i)
        os << (i ? ", " : "") << node(f.tree_nodes[i]);
    os << "], \"normalize\": " << int(f.normalize) << ", \"means\": " << floats(f.means)
       << ", \"scales\": " << floats(f.scales) << ", \"project\": " << int(f.project)
       << ", \"projection\": " << matrix(f.projection) << ", \"tree_flag_1\": " << int(f.tree_flag_1)
       << ", \"tree_flag_2\": " << int(f.tree_flag_2) << ", \"tree_value_1\": " << f.tree_value_1
       << ", \"tree_value_2\": " << f.tree_value_2 << "}";
}

void print_table(std::ostream& os, model_io::log_likelihood_table const& t) {
    // A table without cells prints the default ranges; the generator writes none such.
    int q_lo = 0, q_hi = -1;
    if (t.width() > 0 && t.height() > 0) {
        q_lo = t(t.y_start(), t.x_start()).start();
        q_hi = t(t.y_start(), t.x_start()).end();
    }
    os << "{\"x_lo\": " << t.x_start() << ", \"y_lo\": " << t.y_start() << ", \"x_hi\": " << t.x_end()
       << ", \"y_hi\": " << t.y_end() << ", \"q_lo\": " << q_lo << ", \"q_hi\": " << q_hi << ", \"cells\": [";
    for (int r = t.y_start(); r <= t.y_end(); ++r) {
        os << (r == t.y_start() ? "[" : ", [");
        for (int c = t.x_start(); c <= t.x_end(); ++c) {
            Ranged_Array<float> const& cell = t(r, c);
            os << (c == t.x_start() ? "[" : ", [");
            for (int q = cell.start(); q <= cell.end(); ++q)
                os << (q == cell.start() ? "" : ", ") << number(cell[q]);
            os << "]";
        }
        os << "]";
    }
    os << "]}";
}

std::string const features_file = "features.bin";

bool ends_with(std::string const& s, std::string const& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads an older pair and writes it in the current layout with the library's writer.
int flatten_pair(char const* features_path, char const* out_path) {
    try {
        std::string const file = features_path;
        model_io::detection_model_data_t const model = read_legacy_model(
            file, file.substr(0, file.size() - features_file.size()) + "log_likelihood.bin");
        IO::File_Writer out(out_path);
        flatten(out, model.features, model.log_likelihood_tables);
        out.close();
        return 0;
    } catch (Exception const& e) {
        std::cerr << e.what() << "\n";
        return 3;
    }
}

// Builds each named model from the catalogue record and the models folder as the model manager does.
int load_models(int argc, char** argv) {
    std::ostream& os = std::cout;
    os << "[";
    for (int i = 3; i < argc; i += 2) {
        os << (i > 3 ? ",\n" : "\n");
        try {
            Detection_Model const model(*Detection_Model_Meta_Data::from_object_name(argv[i]), argv[i - 1],
                                        "detection");
            int features = 0;
            for (int s = model.stages.start(); s <= model.stages.end(); ++s)
                features += model.stages[s].features.size();
            os << "{\"model\": " << quoted(argv[i]) << ", \"loaded\": \""
               << (model.mapped_file ? "full" : "legacy") << "\", \"stages\": " << model.stages.size()
               << ", \"features\": " << features << "}";
        } catch (Exception const& e) {
            char const* name = error_name(e.code());
            os << "{\"model\": " << quoted(argv[i]) << ", \"error\": " << quoted(name ? name : "unnamed")
               << ", \"message\": " << quoted(e.what()) << "}";
        }
    }
    os << "]\n";
    os.flush();
    return os ? 0 : 1;
}

// One file: the model, or {"error": ..., "message": ...}; true when it read.
bool print_file(std::ostream& os, char const* path) {
    try {
        boost::shared_ptr<Mapped_Memory_Reader> mapping;
        std::string const file = path;
        bool const legacy = ends_with(file, features_file);
        model_io::detection_model_data_t const model =
            legacy ? read_legacy_model(file, file.substr(0, file.size() - features_file.size()) +
                                                 "log_likelihood.bin")
                   : read_detection_model(mapping, file);
        os << "{\"layout\": \"" << (legacy ? "legacy" : "full") << "\", \"features\": [";
        for (int s = 0; s < model.features.size(); ++s) {
            os << (s ? ",\n  [" : "\n  [");
            for (int j = 0; j < model.features[s].size(); ++j) {
                os << (j ? ",\n   " : "\n   ");
                print_feature(os, model.features[s][j]);
            }
            os << "]";
        }
        os << "],\n \"tables\": [";
        for (int s = 0; s < model.log_likelihood_tables.size(); ++s) {
            os << (s ? ",\n  [" : "\n  [");
            for (int j = 0; j < model.log_likelihood_tables[s].size(); ++j) {
                os << (j ? ",\n   " : "\n   ");
                print_table(os, model.log_likelihood_tables[s][j]);
            }
            os << "]";
        }
        os << "]}";
        return true;
    } catch (Exception const& e) {
        char const* name = error_name(e.code());
        os << "{\"error\": " << quoted(name ? name : "unnamed") << ", \"message\": " << quoted(e.what())
           << "}";
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: detection_model_dump PATH/full_model.bin ...\n";
        return 2;
    }
    if (std::string(argv[1]) == "--load") {
        if (argc < 4 || argc % 2 != 0) {
            std::cerr << "usage: detection_model_dump --load MODELS_FOLDER OBJECT_NAME [MODELS_FOLDER "
                         "OBJECT_NAME ...]\n";
            return 2;
        }
        return load_models(argc, argv);
    }
    if (std::string(argv[1]) == "--flatten") {
        if (argc != 4) {
            std::cerr << "usage: detection_model_dump --flatten PATH/features.bin OUT\n";
            return 2;
        }
        return flatten_pair(argv[2], argv[3]);
    }
    std::ostream& os = std::cout;
    os << "[";
    for (int i = 1; i < argc; ++i) {
        os << (i > 1 ? ",\n" : "\n");
        print_file(os, argv[i]);
    }
    os << "]\n";
    os.flush();
    return os ? 0 : 1;
}
