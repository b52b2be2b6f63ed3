/*
 * Turns an image into wavelet transforms, one plain and one normalised per pyramid level,
 * computing them only when a level is asked for. build settles the level range, prepares the image
 * pyramid and clears the per-level flags; compute_transform then fills a level once and
 * get_transform hands out references into the stored arrays. A later build may replace those
 * arrays or let their entries be overwritten, so references should not be kept across it.
 */
#include "core/detection/wavelet_pyramid.hpp"

#include <ostream>

#include "core/image_transformation/wavelets.hpp"

Wavelet_Pyramid::Wavelet_Pyramid(Detection_Model_Set const* models)
    : models_(models), image_pyramid_(models) {}

Wavelet_Pyramid::~Wavelet_Pyramid() = default;

void Wavelet_Pyramid::build(boost::shared_ptr<Image> const& image, Pyramid_Search_Region& region) {
    // Must come before the level range is read, since completing the region is what sets its start
    // and end levels.
    if (!region.is_set()) {
        auto const [w, h] = models_->get_min_window();
        region.restrict(image->get_rect(), w, h, 0.0f, 1.0f);
    }
    int const first = region.start_level(), last = region.end_level();
    detection_parameters_t parameters;
    parameters.search_region = region;
    image_pyramid_.prepare(image, parameters);
    // Arrays are kept when they cover the new range: with levels 0 to 5 held, a search of 2 to 4
    // reuses them, while 2 to 6 allocates anew.
    bool const inside = first >= computed_.start() && first <= computed_.end() && last >= computed_.start() &&
                        last <= computed_.end();
    if (!inside) {
        normalized_transforms_ = Ranged_Array<Normalized_Wavelet_Transform>(first, last);
        transforms_ = Ranged_Array<Wavelet_Transform>(first, last);
        computed_ = Ranged_Array<bool>(first, last);
    }
    // Needed even when the arrays are reused, as their transforms belong to the previous image.
    computed_.fill(false);
    // Kept apart from the array bounds, because reused arrays may span more levels than this image
    // searches.
    first_ = first;
    last_ = last;
    lpo_ = region.get_lpo();
}

void Wavelet_Pyramid::compute_transform(int level) {
    if (computed_[level]) return;
    Float_Matrix const image = image_pyramid_.get_level(level);
    transforms_[level].create(image, models_->get_wavelet_type(), models_->get_unnormalized_sampling(),
                              models_->get_max_wavelet_levels());
    // Derived from the plain transform, so that one has to be created first.
    normalized_transforms_[level].create_from(transforms_[level], models_->get_normalized_sampling(),
                                              models_->get_normalization());
    ++transform_computations_;
    // Set last, so an exception above leaves the level to be computed again on the next call.
    computed_[level] = true;
}

Wavelet_Transform const& Wavelet_Pyramid::get_transform(int level, bool normalized) {
    compute_transform(level);
    if (normalized) return normalized_transforms_[level];
    return transforms_[level];
}

void Wavelet_Pyramid::compute_all_transforms() {
    for (int level = first_level(); level <= last_level(); ++level)
        compute_transform(level);
}

std::ostream& operator<<(std::ostream& os, Wavelet_Pyramid const& pyramid) {
    return os << "[wavelet_pyramid] lpo=" << pyramid.levels_per_octave() << "  levels=["
              << pyramid.first_level() << " -> " << pyramid.last_level()
              << "]  filter=" << wavelet_type_name(pyramid.wavelet_type())
              << "  sampling=" << sampling_kind_name(pyramid.unnormalized_sampling())
              << "  norm_sampling=" << sampling_kind_name(pyramid.normalized_sampling()) << std::endl;
}
