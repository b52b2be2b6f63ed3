#pragma once

// The template extractor's data path: one template's precodes from a photo channel and a face's
// landmarks, for one face of a model (its argument index) and one reflection. Per stage: warp the photo so
// that the landmarks fall on the stage's reference points, correct the lighting, take three wavelet
// levels, gather the coefficients of the feature region and the lighting gains; per feature: products of
// coefficients and gains, their projection, and the quantisation of the projected components into ordering
// symbols and magnitude bytes.
//
// Model data is checked when the model loads (Recognition_Model); the photo and landmarks are checked here:
// a reference point count other than the landmark count raises ERR_UNIMPLEMENTED (line 514), and an
// alignment that is not finite (coincident landmarks, zero weights) raises ERR_UNIMPLEMENTED before the
// scaler sees it; both in "extract_precodes".

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/wavelet_transform.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

class Image;
class Object;

class Template_Extractor {
  public:
    // One stage's gathered coefficients and lighting gains.
    struct transform_t {
        Array_List<float> coefficients;
        Array_List<float> gains;
    };

    // What extraction reads of a face record: the landmarks (category 3 "left_eye", 4 "right_eye",
    // 5 "nose_base" and position), whether the pose came from the landmarks, and the detection's yaw.
    struct face_view_t {
        Array_List<int> landmark_categories;
        Array_List<Point_Generic<float>> landmarks;
        bool used_landmark_pose_determination = false;
        float yaw = 0.0f;
    };

    // One template the face is to get: the group's model, the argument it stands for, the model face whose
    // recipe makes it (0 or 1) and the reflection.
    struct planned_t {
        int model = 0;
        Template_Argument argument = ARG_NONE;
        int face_index = 0;
        bool is_reflected = false;
    };

    // Types 0 "none", 2 "frontal_22_b", 3 "multi_pose4" and 4 "fast_multi_pose4" (which forces the tolerance
    // to 0); any other raises ERR_UNIMPLEMENTED in "Template_Extractor". Sets the OpenMP thread count of the
    // calling thread (0 or less: one thread).
    Template_Extractor(Recognition_Model_Group group, float yaw_tolerance, int thread_count, int reserved,
                       bool extract_thumbnails);

    // Fills the face's templates and template type from the photo's first channel (in its current colour
    // space). A gallery's face (id set) raises ERR_CANNOT_MODIFY_TEMPLATES in "extract" and stays as it
    // was. A face that already holds this type's templates keeps them; otherwise it gets a new list (copies
    // of the face keep the old one) and this type, and the list stays empty when the face cannot give a
    // template. With thumbnails on, a type other than "none" first makes the face's thumbnail.
    void extract(boost::shared_ptr<Image> const& image, Object& face) const;
    bool is_recognizable_object(Object const& face) const;
    // The landmark categories and points, the pose mark and the detection's yaw of a face record.
    static face_view_t view(Object const& face);

    // The first three landmarks are left eye, right eye and nose base in this order, the multi-pose types
    // have the pose mark, and some model and reflection accept the yaw (negated for the reflection).
    bool is_recognizable_object(face_view_t const& face) const;
    // The templates a face at that yaw gets, in list order: model after model, plain before reflected,
    // ARG_1 then ARG_2 for a non-symmetric model fitting both faces, ARG_EITHER for a symmetric one.
    Array_List<planned_t> plan(float yaw) const;
    // Appends the planned templates of a recognizable face to list (nothing for another face).
    void append_templates(Float_Matrix const& channel, face_view_t const& face,
                          Array_List<Recognition_Template>& list) const;

    // The precodes of one template: one per stage of the model.
    Array<Integer_Tree_6::precode_t> extract_precodes(Recognition_Model const& model,
                                                      Float_Matrix const& channel,
                                                      Array_List<Point_Generic<float>> const& landmarks,
                                                      int face_index, bool reflected) const;

    // The channel reversed along x within its columns, and the landmarks mirrored with it (x' = x_first +
    // x_last - x) with the first two exchanged.
    static Float_Matrix mirrored(Float_Matrix const& channel);
    static Array_List<Point_Generic<float>> mirrored(Array_List<Point_Generic<float>> const& landmarks,
                                                     Float_Matrix const& channel);

    // The stage's coefficients over region of a three-level transform: level 1 LH, HL, HH over the region
    // halved, level 2 the same halved again, level 3 LL, LH, HL, HH halved a third time, row by row.
    static void gather_coefficients(Wavelet_Transform const& transform, Rect_Generic<int> const& region,
                                    Array_List<float>& out);

    // Quantises d projected components into num_ordering_codes symbols and num_magnitude_codes bytes of
    // side: components sorted by decreasing magnitude (index order for d below 3, ties in index order),
    // code k + 1 or k + 1 + 2d by sign, magnitude 0 from the largest magnitude, magnitude j from the ratio
    // to the one before (1e-6 guard), each (v - offset) x scale + 1.0001 clamped to 0..255 and truncated.
    static void quantize_feature(float const* components, int d, Recognition_Feature::side_t const& side,
                                 unsigned char* ordering, unsigned char* magnitude);

    Recognition_Model_Group group;
    std::shared_ptr<Filter_5> filter;
    float yaw_tolerance = 0.0f;
    int reflect = 0;
    bool extract_thumbnails = false;
};
