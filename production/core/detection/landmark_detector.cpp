#include "core/detection/landmark_detector.hpp"

#include "core/general/exception.hpp"

Landmark_Detector::Landmark_Detector(Detection_Model_Set const& models) : Detector(models) {}

Landmark_Detector::~Landmark_Detector() = default;

void Landmark_Detector::detect_landmarks(boost::shared_ptr<Image> const&, parameters_t, Object&) {
    VMK_RAISE(ERR_UNIMPLEMENTED);
}
