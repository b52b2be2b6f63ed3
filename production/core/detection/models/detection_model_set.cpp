/*
 * Answers questions about a group of detection models as one unit. Some getters read entry 0
 * alone, while the window and wavelet-level getters scan the entries whose flag is set. get_models
 * gathers the flagged entries into a list it keeps, and set_enabled empties that list so that the
 * next call gathers again. The stream operator draws on these getters for its description.
 */
#include "core/detection/models/detection_model_set.hpp"

#include <ostream>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/array_list.hpp"

Detection_Model_Set::Detection_Model_Set(Array<Detection_Model const*> const& model_list,
                                         Pose_Model const* pose, int model_group)
    : models(model_list), enabled(model_list.size()), pose_model(pose), group(model_group) {
    enabled.fill(true);
}

namespace {

// Width and height are picked independently, so the result need not be the window of a real model:
// windows 24 x 40 and 32 x 20 give a minimum of (24, 20) and a maximum of (32, 40).
template <class Pick> std::pair<int, int> window_over(Detection_Model_Set const& s, Pick better) {
    std::pair<int, int> out{-1, -1};
    bool any = false;
    for (int i = 0; i < s.models.size(); ++i) {
        if (!s.enabled[i]) continue;
        Detection_Model const& m = *s.models[i];
        // The first enabled model seeds the result. Comparing against the initial -1 instead would
        // leave the minimum at -1, since no real width is smaller.
        if (!any) {
            out = {m.window_width, m.window_height};
            any = true;
            continue;
        }
        out.first = better(m.window_width, out.first) ? m.window_width : out.first;
        out.second = better(m.window_height, out.second) ? m.window_height : out.second;
    }
    return out;
}

} // namespace

std::pair<int, int> Detection_Model_Set::get_min_window() const {
    return window_over(*this, [](int a, int b) { return a < b; });
}

std::pair<int, int> Detection_Model_Set::get_max_window() const {
    return window_over(*this, [](int a, int b) { return a > b; });
}

// An empty set yields 0, which is also the code of VARIANCE_0_0, so the value alone does not tell
// the two cases apart.
int Detection_Model_Set::get_initial_lpf() const {
    return models.size() ? models[0]->initial_lpf : 0;
}

int Detection_Model_Set::get_down_lpf() const {
    return models.size() ? models[0]->down_lpf : 0;
}

int Detection_Model_Set::get_wavelet_type() const {
    return models.size() ? models[0]->wavelet : 0;
}

int Detection_Model_Set::get_unnormalized_sampling() const {
    return models.size() ? models[0]->unnormalized_sampling : 0;
}

int Detection_Model_Set::get_normalized_sampling() const {
    return models.size() ? models[0]->normalized_sampling : 0;
}

int Detection_Model_Set::get_normalization() const {
    return models.size() ? models[0]->get_normalization() : 0;
}

// Disabled models are skipped, so levels of 3 (disabled), 2 and 1 give 2; with nothing enabled the
// result is 0.
int Detection_Model_Set::get_max_wavelet_levels() const {
    int best = 0;
    for (int i = 0; i < models.size(); ++i)
        if (enabled[i] && models[i]->get_max_wavelet_levels() > best)
            best = models[i]->get_max_wavelet_levels();
    return best;
}

Array<Detection_Model const*> const& Detection_Model_Set::get_models() {
    // An empty list doubles as the mark for "not built yet". When every model is disabled, each
    // call therefore scans the flags again and returns the empty list.
    if (enabled_models.size() > 0) return enabled_models;
    Array_List<Detection_Model const*> list(0);
    for (int i = 0; i < enabled.size(); ++i)
        if (enabled[i]) list.append(models[i]);
    if (list.count() > 0) enabled_models = list.to_array();
    return enabled_models;
}

void Detection_Model_Set::set_enabled(Array<bool> const& flags) {
    // The size is checked before the first flag is written, which is what keeps a refused call
    // free of effects. Surplus flags at the end are ignored.
    if (flags.size() < enabled.size()) {
        std::string const detail =
            std::to_string(flags.size()) + " flags for " + std::to_string(enabled.size()) + " models";
        VMK_RAISE(ERR_UNIMPLEMENTED, detail.c_str());
    }
    for (int i = 0; i < enabled.size(); ++i)
        enabled[i] = flags[i];
    enabled_models = Array<Detection_Model const*>();
}

// The set is taken by non-const reference because get_models may fill its cache while printing.
std::ostream& operator<<(std::ostream& os, Detection_Model_Set& s) {
    auto const min = s.get_min_window();
    auto const max = s.get_max_window();
    os << "model_group_info:\n";
    os << "model union information:\n";
    os << "min_window: (" << min.first << " x " << min.second << "), max_window: (" << max.first << " x "
       << max.second << ")\n";
    os << "color: GRAY, lpfs [initial/down] = " << lpf_variance_name(s.get_initial_lpf()) << " / "
       << lpf_variance_name(s.get_down_lpf()) << "\n";
    os << "wavelet: " << wavelet_type_name(s.get_wavelet_type())
       << ", sampling [unnorm/norm]: " << sampling_kind_name(s.get_unnormalized_sampling()) << " / "
       << sampling_kind_name(s.get_normalized_sampling()) << "\n";
    os << "\n";
    Array<Detection_Model const*> const& enabled = s.get_models();
    os << "actual model info (" << enabled.size() << " models):\n";
    // The printed index counts enabled models only: with entries 0 and 2 enabled, entry 2 appears
    // as "model 1".
    for (int i = 0; i < enabled.size(); ++i)
        os << "model " << i << ": " << *enabled[i] << "\n";
    os << "\n";
    os << "pose model info:\n";
    // The pose model's description ends with its own empty line.
    if (s.pose_model)
        os << *s.pose_model;
    else
        os << "NULL\n";
    return os;
}
