#pragma once

// The wavelet transforms of every level of an image pyramid, computed on first demand: per level the plain
// transform of the level image and its normalised form, with the wavelet, samplings, normalisation and
// level count of the model set, so every model of the set reads one shared transform per level.
//
// Per image: build, then get_transform in any order. The first get_transform of a level after a build
// computes both of its transforms and writes the level's flag; it takes no lock, so it must not overlap any
// other call for that level. The search calls it on its own thread before it starts the models of a level;
// calls made later only read. The arrays and transform objects are reused while the level range fits.

#include <iosfwd>

#include <boost/shared_ptr.hpp>

#include "core/detection/image_pyramid.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/image_transformation/wavelet_transform.hpp"
#include "core/types/image.hpp"
#include "core/types/pyramid_search_region.hpp"
#include "core/types/ranged_array.hpp"

class Wavelet_Pyramid {
  public:
    // The set must outlive the pyramid.
    explicit Wavelet_Pyramid(Detection_Model_Set const* models);
    virtual ~Wavelet_Pyramid();
    Wavelet_Pyramid(Wavelet_Pyramid const&) = delete;
    Wavelet_Pyramid& operator=(Wavelet_Pyramid const&) = delete;

    // Prepares the pyramid for image. An unset region is completed in place (fitted to the image with the
    // smallest model window and no adaptive limits), so the caller sees the completed region. No
    // transform is computed here.
    void build(boost::shared_ptr<Image> const& image, Pyramid_Search_Region& region);
    // The level's normalised transform when normalized, else its plain one; both are computed on the
    // first call for the level after a build. The level must lie in [first_level, last_level]. A failed
    // computation leaves the level not computed.
    Wavelet_Transform const& get_transform(int level, bool normalized);
    void compute_transform(int level);
    void compute_all_transforms();

    Image_Pyramid& image_pyramid() { return image_pyramid_; }
    Image_Pyramid const& image_pyramid() const { return image_pyramid_; }
    // The searched level range (closed; empty when last < first) and levels per octave of the last build.
    int first_level() const { return first_; }
    int last_level() const { return last_; }
    int levels_per_octave() const { return lpo_; }
    int wavelet_type() const { return models_->get_wavelet_type(); }
    int unnormalized_sampling() const { return models_->get_unnormalized_sampling(); }
    int normalized_sampling() const { return models_->get_normalized_sampling(); }
    // Transforms computed since construction, for tests and diagnostics.
    long transform_computations() const { return transform_computations_; }

  private:
    Detection_Model_Set const* models_;
    Image_Pyramid image_pyramid_;
    Ranged_Array<Normalized_Wavelet_Transform> normalized_transforms_;
    Ranged_Array<Wavelet_Transform> transforms_;
    Ranged_Array<bool> computed_;
    int first_ = 0;
    int last_ = -1;
    int lpo_ = 4;
    long transform_computations_ = 0;
};

// "[wavelet_pyramid] lpo=<n>  levels=[<first> -> <last>]  filter=<wavelet>  sampling=<name>
// norm_sampling=<name>" and a flushed line end.
std::ostream& operator<<(std::ostream& os, Wavelet_Pyramid const& pyramid);
