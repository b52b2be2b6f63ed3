/*
 * Flattens detection models into plain view records, so that their users need not deal with the
 * quantizer class hierarchy. A stage view contains a feature view of its first feature, and the
 * candidate model carries the window geometry and confidence mapping used to turn candidates into
 * detections.
 */
#include "core/detection/model_views.hpp"

#include "core/detection/models/quantizers.hpp"

feature_view_t make_feature_view(Detection_Feature const& f) {
    feature_view_t v;
    v.extractions = Array<wavelet_extraction_t>(f.extractions.size());
    for (int i = 0; i < f.extractions.size(); ++i) {
        Detection_Feature::wavelet_extraction_t const& e = f.extractions[i];
        // Filled by position, so the order here must follow the fields of the view's struct.
        v.extractions[i] =
            wavelet_extraction_t{e.weight, e.lighting_index, e.offset, e.position_scale, e.level, e.band};
    }
    v.position_range = f.position_range;
    v.log_likelihood = f.log_likelihood;
    // A feature without a quantizer gets -1, matches no case below and keeps the view's quantizer
    // fields as constructed. The static casts rely on get_type naming the object's real class.
    v.quantizer_type = static_cast<quantizer_kind_t>(f.quantizer ? f.quantizer->get_type() : -1);
    switch (v.quantizer_type) {
    case SCALAR_QUANTIZER:
        v.thresholds = static_cast<Scalar_Quantizer const&>(*f.quantizer).thresholds;
        break;
    case PROJECTED_SCALAR_QUANTIZER: {
        auto const& q = static_cast<Projected_Scalar_Quantizer const&>(*f.quantizer);
        v.thresholds = q.thresholds;
        v.projections = q.projections;
        break;
    }
    case INTEGER_TREE_2_QUANTIZER: {
        auto const& q = static_cast<Integer_Tree_2_Quantizer const&>(*f.quantizer);
        v.nodes = Array<it2_node_t>(q.nodes.size());
        for (int i = 0; i < q.nodes.size(); ++i) {
            quantization::it2_node_t const& n = q.nodes[i];
            v.nodes[i] =
                it2_node_t{n.code, n.type, n.rank, n.child_count, n.value, n.child_offset, n.threshold};
        }
        v.normalize = q.normalize;
        v.means = q.means;
        v.scales = q.scales;
        v.projection = q.projection;
        break;
    }
    }
    return v;
}

first_stage_view_t make_first_stage_view(Stage_Model const& stage) {
    first_stage_view_t v;
    v.feature_count = stage.features.size();
    // Only the first feature is viewed, while feature_count gives the full number; at 0 the
    // feature stays as constructed.
    if (v.feature_count > 0) v.feature = make_feature_view(stage.features[0]);
    v.sampling = stage.sampling;
    v.ll_threshold = stage.ll_threshold;
    v.region = stage.region;
    return v;
}

candidate_model_t make_candidate_model(Detection_Model const& model) {
    candidate_model_t c;
    c.window_width = model.window_width;
    c.window_height = model.window_height;
    c.center_offset_x = model.center_offset_x;
    c.center_offset_y = model.center_offset_y;
    c.confidence_offset = model.confidence_offset;
    c.confidence_scale = model.confidence_scale;
    c.object_name = model.object_name;
    // Stores a pointer without taking ownership, so the model must outlive the candidate model.
    c.model = &model;
    return c;
}

Array_List<Detected_Object> candidates_to_detections(Candidate_Set const& set, Detection_Model const& model,
                                                     int level, int levels_per_octave) {
    // The temporary candidate model lives until this call returns.
    return candidates_to_detections(set, make_candidate_model(model), level, levels_per_octave);
}
