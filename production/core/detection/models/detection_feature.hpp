#pragma once

// One wavelet feature of a cascade stage in the form the detection search evaluates: where its
// coefficients lie in the wavelet transform of the stage's sampling, which lighting-correction factor
// applies, its quantizer and its log-likelihood table (a view sharing the model's table storage).
// Immutable once built; copies share the extractions, the quantizer and the table.
//
// Coefficient offsets by sampling, for a coefficient at (cx, cy) and a table starting at (X, Y):
//   critical_sampling   level 1: (cx + 2X, cy + 2Y), position_scale 2; other levels: (cx + X, cy + Y), 1
//   l2_overcomplete     level 1: (cx + 2X, cy + 2Y); other levels: (2cx + 2X, 2cy + 2Y); -1000
//   full_overcomplete   level 1: (2cx + 4X, 2cy + 4Y); other levels: (4cx + 4X, 4cy + 4Y); -1000

#include <memory>
#include <string>

#include "core/detection/models/model_io.hpp"
#include "core/detection/models/quantizers.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/rect.hpp"

class Detection_Feature {
  public:
    struct wavelet_extraction_t {
        float weight = 0.0f;
        int lighting_index = 0; // which of a candidate's two correction factors applies
        Point_Generic<int> offset;
        int position_scale = 0; // 2 or 1 under critical sampling, -1000 under the overcomplete kinds
        int level = 0;          // 1 or 2
        int band = 0;           // 0 hh, 1 hl, 2 lh, 3 ll
    };

    // Fails with ERR_UNIMPLEMENTED from "Detection_Feature" for a quantizer type other than 0, 1 and 6
    // (before anything else) and for a sampling other than 1, 2 and 3 (per coefficient, after its lighting
    // index, so a feature without coefficients takes any sampling); the lighting-correction index's own
    // ERR_UNIMPLEMENTED passes for an unsupported correction kind. Fewer weights than coefficients fail
    // with ERR_IO_ERROR before any weight is read. A coefficient position (a level-1 sample is 2 pixels,
    // one of any other level 4) or the table's first position (4 pixels each) farther than the window's
    // width or height (region) from its origin, either way, fails with ERR_IO_ERROR after that
    // coefficient's sampling check: the model file that holds it is refused.
    Detection_Feature(model_io::detection_feature_t const& descriptor,
                      model_io::log_likelihood_table const& table, int sampling,
                      Rect_Generic<int> const& region, int lighting_correction);
    // An empty feature (no extractions, no quantizer): a place in a stage's feature array before it is
    // assigned.
    Detection_Feature() = default;
    // The same with a quantizer already made from this descriptor: the one-cell features of one table
    // share it, since a quantizer never changes.
    Detection_Feature(model_io::detection_feature_t const& descriptor,
                      model_io::log_likelihood_table const& table, int sampling,
                      Rect_Generic<int> const& region, int lighting_correction,
                      std::shared_ptr<Quantizer> shared_quantizer);

    // The quantizer of a descriptor's type; ERR_UNIMPLEMENTED from "Detection_Feature" for another type.
    static std::shared_ptr<Quantizer> make_quantizer(model_io::detection_feature_t const& descriptor);

    // Empty and without storage until a feature is built: a stage's array of one-cell features holds
    // thousands of placeholders that are all replaced.
    Array<wavelet_extraction_t> extractions{0, nullptr, nullptr};
    int sampling = 0;
    std::shared_ptr<Quantizer> quantizer;
    Rect_Generic<int> position_range; // the table's columns and rows
    model_io::log_likelihood_table log_likelihood;

  private:
    // One default extraction record per coefficient in one allocation; refuses a descriptor with fewer
    // weights than coefficients.
    static Array<wavelet_extraction_t> extraction_block(model_io::detection_feature_t const& descriptor);
};

// What the detection search will read of a built feature, checked once at load time so that the search
// may trust it. Shapes the search evaluates (kind 0 with one coefficient, or three in stage 1; kind 1 with
// 3, 6, 7, 12 or 14; kind 6 with 8, 10, 16 or 20) must carry the parameter lengths it reads and a table
// whose value range covers every quantized value the shape can give; every coefficient has level 1 or 2
// and band 0 .. 3, never level 1 band 3 on a normalised stage; tree nodes have types 0 .. 2, ranks below
// the coefficient count and children inside the node list. Shapes the search skips are not checked
// beyond that. A violation fails with ERR_IO_ERROR from "Detection_Feature", the detail starting with
// context.
struct feature_context {
    std::string where; // for example "<folder>: stage 2 feature 5"
    bool first_stage = false;
    bool normalized = false;
};
void check_searchable(Detection_Feature const& feature, model_io::detection_feature_t const& descriptor,
                      feature_context const& context);
