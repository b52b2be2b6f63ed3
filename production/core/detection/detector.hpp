#pragma once

// The search engine of one model set: the set (a copy sharing its models and flags), the wavelet pyramid
// over the image pyramid, and the pyramid searcher. search_image finds every face of an image and merges
// the models' hits into face records with yaw and roll; search_regions returns the raw per-model
// detections inside a list of small regions.
//
// A detector serves one search at a time (the pyramids hold per-search state); callers that search in
// parallel give each thread its own detector. A search sets the calling thread's OpenMP thread count from
// num_threads (search_image only; 0 or less means 1), leaves the level storage allocated for the next
// image of the same size and drops its reference to the image before returning.

#include <boost/shared_ptr.hpp>

#include "core/detection/detected_object.hpp"
#include "core/detection/detection_parameters.hpp"
#include "core/detection/landmark_detector_parameters.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/detection/object.hpp"
#include "core/detection/pyramid_searcher.hpp"
#include "core/detection/wavelet_pyramid.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/image.hpp"

class Landmark_Detector;

class Detector {
  public:
    explicit Detector(Detection_Model_Set const& models);
    virtual ~Detector();
    Detector(Detector const&) = delete;
    Detector& operator=(Detector const&) = delete;

    // The faces of the image, strongest first, none below max(-1.0, user_threshold - 1.21); thumbnails
    // when extract_thumbnails is set. A search region wholly outside the image gives no face and builds no
    // pyramid. The set needs a pose model (ERR_UNSUPPORTED_USE otherwise).
    Array_List<Object> search_image(boost::shared_ptr<Image> const& image, detection_parameters_t parameters);
    // The best faces only: the faces of search_image in quality order (yaw limit max_yaw), each given its
    // landmarks by landmark_detector, best first, until max_faces of them have |yaw| strictly below
    // max_yaw and the left eye, right eye and nose base that landmark pose determination needs. The result
    // may be shorter, or empty.
    Array_List<Object> detect(boost::shared_ptr<Image> const& image, detection_parameters_t parameters,
                              landmark_detector_parameters_t landmark_parameters,
                              Landmark_Detector& landmark_detector, int max_faces);
    // One list per enabled model, in model order, of that model's arbitrated detections inside its region
    // (regions holds one region per enabled model; their union, fitted to the image, is the searched
    // area). An empty Array when the union lies outside the image. The caller sets the thread count.
    Array<Array_List<Detected_Object>> search_regions(boost::shared_ptr<Image> const& image,
                                                      Array_List<Pyramid_Search_Region> const& regions);

    Detection_Model_Set model_set;
    Wavelet_Pyramid wavelet_pyramid;
    Pyramid_Searcher searcher;
};
