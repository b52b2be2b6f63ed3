#pragma once

// Older models in the current in-memory form, and the writer of the current file layout.
//
// read_legacy_model reads features.bin and log_likelihood.bin and carries every field of the older
// feature records into model_io::detection_feature_t by sharing their storage (the extra_ fields are
// dropped); the tables are taken as read. The two files are not compared with each other here.
//
// flatten writes a model in the full_model.bin layout: magic, data_offset (header length + 8), the header
// records and the data blocks in reference order, assembled in memory and handed to the writer in four
// writes only after every check has passed, so a failure writes nothing:
//   ERR_FATAL from "flatten" when the features and tables differ in stage count or a stage's count, and
//   from "data_write_llt" when a cell's value range differs from the table's first cell's (thrown);
//   ERR_UNIMPLEMENTED from "flatten" for a quantizer type other than 0, 1, 6, for a type-0 feature with
//   fewer threshold lists than coefficients, for a table without cells and for a table whose value range
//   ends below its start minus one.

#include <string>

#include "core/detection/models/legacy_model_io.hpp"
#include "core/detection/models/model_io.hpp"
#include "core/general/io/io.hpp"
#include "core/general/io/memory_io.hpp"

model_io::detection_model_data_t read_legacy_model(std::string const& features_path,
                                                   std::string const& log_likelihood_path);
Array<Array<model_io::detection_feature_t>> read_converted_features(std::string const& features_path);
Array<Array<model_io::detection_feature_t>>
convert_features(Array<Array<legacy_model_io::ada_detection_feature_t>> const& stages);

void flatten(IO::Writer& out, Array<Array<model_io::detection_feature_t>> const& features,
             Array<Array<model_io::log_likelihood_table>> const& tables);
// One table: its four corners and value range in the header, then per cell (rows outer) the data offset in
// the header and the cell's values in the data buffer.
void data_write_llt(IO::Writer& header, Memory_Writer& data, model_io::log_likelihood_table const& table);
// One matrix of 4-byte elements: its corners and the data offset in the header, the elements row by row in
// the data buffer. An empty matrix writes its ranges and the offset only.
void write_matrix(IO::Writer& header, Memory_Writer& data, Float_Matrix const& matrix);
