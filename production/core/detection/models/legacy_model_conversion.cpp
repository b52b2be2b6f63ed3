/*
 * Converts detection models from an older pair of files, one with features and one with
 * log-likelihood tables, into the current in-memory types, and writes models in those types as a
 * single binary block. Writing fills two memory buffers side by side: the header takes counts,
 * scalars and offsets, and the data buffer takes the array contents those offsets point to.
 * flatten checks its input, has each table written just before its feature, and then emits both
 * buffers behind a short prefix. Numbers go out in the machine's own byte layout.
 */
#include "core/detection/models/legacy_model_conversion.hpp"

#include <cstdint>
#include <string>

#include "core/general/exception.hpp"

namespace {

void put_int(IO::Writer& w, std::int32_t v) {
    w.raw_write(&v, sizeof v);
}

// Writes the element count and the offset where the elements will start, then appends them. The
// offset has to be taken before the append: with 40 bytes already in data, three 4-byte elements
// put 3 and 40 in the header and grow data to 52. An empty array still writes both integers, so
// the header layout stays the same. Elements are copied as raw bytes, so T must not hold pointers
// or other owned storage.
template <class T> void put_array(IO::Writer& header, Memory_Writer& data, Array<T> const& a) {
    put_int(header, a.size());
    put_int(header, std::int32_t(data.size()));
    if (a.size() > 0) data.raw_write(a.data(), int(a.size() * sizeof(T)));
}

// The two feature types are separate, so each field is carried over by hand. A field added to both
// types must be added here as well, or the converted feature keeps its initial value.
model_io::detection_feature_t converted(legacy_model_io::ada_detection_feature_t const& a) {
    model_io::detection_feature_t f;
    f.feature_id = a.feature_id;
    f.quantizer_type = a.quantizer_type;
    f.x_offset = a.x_offset;
    f.y_offset = a.y_offset;
    f.coefficient = a.coefficient;
    f.weights = a.weights;
    f.coefficients = a.coefficients;
    f.scalar_thresholds = a.scalar_thresholds;
    f.scalar_parameters = a.scalar_parameters;
    f.projected_thresholds = a.projected_thresholds;
    f.projections = a.projections;
    f.projected_parameters = a.projected_parameters;
    f.tree_nodes = a.tree_nodes;
    f.normalize = a.normalize;
    f.means = a.means;
    f.scales = a.scales;
    f.project = a.project;
    f.projection = a.projection;
    f.tree_flag_1 = a.tree_flag_1;
    f.tree_flag_2 = a.tree_flag_2;
    f.tree_value_1 = a.tree_value_1;
    f.tree_value_2 = a.tree_value_2;
    return f;
}

// Writes the part common to every quantizer type first, then a part whose layout depends on the
// type. The type goes out near the start, so a reader knows which layout follows.
void write_feature(IO::Writer& h, Memory_Writer& d, model_io::detection_feature_t const& f) {
    put_int(h, f.feature_id);
    put_int(h, f.quantizer_type);
    put_int(h, f.x_offset);
    put_int(h, f.y_offset);
    h.raw_write(&f.coefficient, sizeof f.coefficient);
    put_array(h, d, f.weights);
    put_array(h, d, f.coefficients);
    switch (f.quantizer_type) {
    case model_io::scalar_quantizer:
        put_array(h, d, f.scalar_parameters);
        // No list count is written here, because it equals the coefficient count already in the
        // header. check_writable makes sure that at least this many threshold lists exist; further
        // ones are not written.
        for (int k = 0; k < f.coefficients.size(); ++k)
            put_array(h, d, f.scalar_thresholds[k]);
        break;
    case model_io::projected_scalar_quantizer:
        put_array(h, d, f.projected_parameters);
        // The number of lists is independent of the coefficient count in this layout, so it is
        // stored ahead of the lists, as it is for the projections below.
        put_int(h, f.projected_thresholds.size());
        for (int k = 0; k < f.projected_thresholds.size(); ++k)
            put_array(h, d, f.projected_thresholds[k]);
        put_int(h, f.projections.size());
        for (int k = 0; k < f.projections.size(); ++k)
            put_array(h, d, f.projections[k]);
        break;
    // When called from flatten, only integer_tree_2_quantizer gets here, since check_writable
    // refuses the types without a layout.
    default: {
        std::uint8_t const flags[4] = {f.normalize, f.project, f.tree_flag_1, f.tree_flag_2};
        h.raw_write(flags, 4);
        put_int(h, f.tree_value_1);
        put_int(h, f.tree_value_2);
        write_matrix(h, d, f.projection);
        put_array(h, d, f.means);
        put_array(h, d, f.scales);
        put_array(h, d, f.tree_nodes);
        break;
    }
    }
}

// What flatten refuses before it writes anything.
void check_writable(Array<Array<model_io::detection_feature_t>> const& features,
                    Array<Array<model_io::log_likelihood_table>> const& tables) {
    // Tables and features are paired by stage and index, so the counts must agree at both levels
    // before the loops may use one index for both.
    if (features.size() != tables.size()) VMK_RAISE_IN(ERR_FATAL, "flatten", "stage counts differ");
    for (int s = 0; s < features.size(); ++s) {
        if (features[s].size() != tables[s].size())
            VMK_RAISE_IN(ERR_FATAL, "flatten",
                         ("feature and table counts differ in stage " + std::to_string(s + 1)).c_str());
        for (int j = 0; j < features[s].size(); ++j) {
            model_io::detection_feature_t const& f = features[s][j];
            // In the messages stages count from 1 and features from 0.
            std::string const where = "stage " + std::to_string(s + 1) + " feature " + std::to_string(j);
            switch (f.quantizer_type) {
            case model_io::scalar_quantizer:
                if (f.scalar_thresholds.size() < f.coefficients.size())
                    VMK_RAISE_IN(ERR_UNIMPLEMENTED, "flatten",
                                 (where + ": fewer threshold lists than coefficients").c_str());
                break;
            case model_io::projected_scalar_quantizer:
            case model_io::integer_tree_2_quantizer:
                break;
            // Without this refusal an unknown type would fall into the default branch of
            // write_feature and be stored in the tree layout.
            default:
                VMK_RAISE_IN(ERR_UNIMPLEMENTED, "flatten",
                             (where + ": quantizer type " + std::to_string(f.quantizer_type)).c_str());
            }
            model_io::log_likelihood_table const& t = tables[s][j];
            // This test must come before the next step, which reads the table's first cell.
            if (t.width() <= 0 || t.height() <= 0)
                VMK_RAISE_IN(ERR_UNIMPLEMENTED, "flatten", (where + ": a table without cells").c_str());
            Ranged_Array<float> const& first = t(t.y_start(), t.x_start());
            // An end one below the start is an empty range and passes: start 0 allows end -1 but
            // not -2. The 64-bit arithmetic keeps the subtraction from overflowing at the smallest
            // int.
            if (std::int64_t(first.end()) < std::int64_t(first.start()) - 1)
                VMK_RAISE_IN(ERR_UNIMPLEMENTED, "flatten", (where + ": a negative value range").c_str());
        }
    }
}

} // namespace

// Stage and feature order are kept, because flatten later matches features to tables by position.
Array<Array<model_io::detection_feature_t>>
convert_features(Array<Array<legacy_model_io::ada_detection_feature_t>> const& stages) {
    Array<Array<model_io::detection_feature_t>> out(stages.size());
    for (int s = 0; s < stages.size(); ++s) {
        Array<model_io::detection_feature_t> features(stages[s].size());
        for (int j = 0; j < features.size(); ++j)
            features[j] = converted(stages[s][j]);
        out[s] = features;
    }
    return out;
}

Array<Array<model_io::detection_feature_t>> read_converted_features(std::string const& features_path) {
    return convert_features(legacy_model_io::read_features_file(features_path));
}

// The two files are read independently, and their counts are not compared here; flatten does that
// before writing.
model_io::detection_model_data_t read_legacy_model(std::string const& features_path,
                                                   std::string const& log_likelihood_path) {
    model_io::detection_model_data_t out;
    out.features = read_converted_features(features_path);
    out.log_likelihood_tables = legacy_model_io::read_log_likelihood_file(log_likelihood_path);
    return out;
}

// Writes the table's bounds, one value range for the whole table, and then one data offset per
// cell, row by row. A 2 x 2 table takes six integers and four offsets, 40 header bytes. The table
// needs at least one cell, because the range comes from the first; flatten has checked that
// beforehand.
void data_write_llt(IO::Writer& header, Memory_Writer& data, model_io::log_likelihood_table const& t) {
    put_int(header, t.x_start());
    put_int(header, t.y_start());
    put_int(header, t.x_end());
    put_int(header, t.y_end());
    Ranged_Array<float> const& first = t(t.y_start(), t.x_start());
    put_int(header, first.start());
    put_int(header, first.end());
    for (int y = t.y_start(); y <= t.y_end(); ++y)
        for (int x = t.x_start(); x <= t.x_end(); ++x) {
            Ranged_Array<float> const& cell = t(y, x);
            // The range is stored only once, so a cell with a different one could not be read back
            // correctly.
            if (cell.start() != first.start() || cell.end() != first.end())
                VMK_RAISE(ERR_FATAL, "a cell's value range differs from the table's");
            put_int(header, std::int32_t(data.size()));
            if (cell.size() > 0) data.raw_write(cell.data(), cell.size() * 4);
        }
}

// Needs a single offset, as the rows follow one another in data without gaps. An empty matrix
// still writes its four bounds and the offset, but no cells.
void write_matrix(IO::Writer& header, Memory_Writer& data, Float_Matrix const& m) {
    put_int(header, m.x_start());
    put_int(header, m.y_start());
    put_int(header, m.x_end());
    put_int(header, m.y_end());
    put_int(header, std::int32_t(data.size()));
    if (m.width() <= 0 || m.height() <= 0) return;
    for (int r = m.y_start(); r <= m.y_end(); ++r)
        data.raw_write(m.row(r) + m.x_start(), m.width() * 4);
}

void flatten(IO::Writer& out, Array<Array<model_io::detection_feature_t>> const& features,
             Array<Array<model_io::log_likelihood_table>> const& tables) {
    // The checks, and the two memory buffers after them, mean that out receives nothing until the
    // whole model is assembled. An exception from data_write_llt therefore leaves out untouched as
    // well.
    check_writable(features, tables);
    Memory_Writer header(true);
    Memory_Writer data(true);
    put_int(header, features.size());
    for (int s = 0; s < features.size(); ++s) {
        put_int(header, features[s].size());
        for (int j = 0; j < features[s].size(); ++j) {
            data_write_llt(header, data, tables[s][j]);
            write_feature(header, data, features[s][j]);
        }
    }
    std::int32_t const magic = model_io::detection_model_magic;
    // The 8 bytes are the magic number and this offset itself: a 100-byte header puts the data at
    // byte 108. Offsets inside the header count from the start of the data, not from the start of
    // the block.
    std::int32_t const data_offset = std::int32_t(header.size()) + 8;
    out.raw_write(&magic, 4);
    out.raw_write(&data_offset, 4);
    if (header.size() > 0) out.raw_write(header.buffer(), int(header.size()));
    if (data.size() > 0) out.raw_write(data.buffer(), int(data.size()));
}
