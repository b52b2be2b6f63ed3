#pragma once
// Images, detection, tracks and faces of the face library: one wrapper for each C function, named after
// it (vmk_detect_faces is vmk::detect_faces). A wrapper takes the C function's arguments (images as shared
// pointers, records by constant reference), turns the output argument into its result and hands every
// result out owned (vmk/results.hpp). Every failure is one ERROR entry naming the call and a vmk::error;
// the two raw-image members throw vmk::raw_image_error. No wrapper checks its arguments: the library
// refuses bad ones with a code.
//
// The members that change a face take the caller's face handle variable by reference and give the
// library its address; a handle the library writes there belongs to the caller.

#include "vmk/context.hpp"
#include "vmk/errors.hpp"
#include "vmk/results.hpp"

#include <boost/shared_ptr.hpp>

namespace vmk {

typedef boost::shared_ptr<vmk_image_struct> image_ptr;

// Images.
image_ptr create_image(vmk_raw_image_type const& raw_image);
boost::shared_ptr<vmk_raw_image_type> image_to_raw_image(image_ptr const& image);
boost::shared_ptr<vmk_raw_image_type> raw_image_create(int32_t width, int32_t height, int32_t color_space);
// Converts the record in place.
void raw_image_convert(boost::shared_ptr<vmk_raw_image_type> const& image, int32_t new_color_space);
boost::shared_ptr<vmk_raw_image_type> crop_face_from_image(context_type const& context,
                                                           image_ptr const& image, vmk_face_struct* face,
                                                           int32_t width, int32_t height, float padding,
                                                           int32_t rotate);
float get_size_from_pixels(int32_t num_pixels);

// Detection and tracking. detect_faces writes the TRACE line "vmk_detect_faces: <n> faces".
boost::shared_ptr<vmk_face_list_type> detect_faces(context_type const& context, image_ptr const& image);
void add_image_to_detection_queue(context_type const& context, image_ptr const& image);
boost::shared_ptr<vmk_image_results_list_type> get_detection_results(context_type const& context);
void detect_face_landmarks(context_type const& context, image_ptr const& image, vmk_face_struct*& face);
void finalize_tracks(context_type const& context);
boost::shared_ptr<vmk_track_list_type> get_completed_tracks(context_type const& context);
boost::shared_ptr<vmk_face_list_type> get_dispersed_faces_from_track(context_type const& context,
                                                                     vmk_track_type const& track,
                                                                     int32_t max_num_faces);
boost::shared_ptr<vmk_dispersed_results_type>
get_dispersed_faces_from_track_list(context_type const& context, vmk_track_list_type const& track_list,
                                    int32_t max_num_faces_per_track);
// Change the record in place.
void add_source_to_face_list(vmk_face_list_type& face_list, char const* source_name);
void add_source_to_track_list(vmk_track_list_type& track_list, char const* source_name);

// Faces.
vmk_face_attributes_type get_face_attributes(vmk_face_struct* face);
boost::shared_ptr<vmk_landmark_list_type> get_face_landmarks(vmk_face_struct* face);
void remove_face_landmarks(context_type const& context, vmk_face_struct*& face);
boost::shared_ptr<vmk_polygon_type> get_face_boundary(vmk_face_struct* face, int32_t bounding_box);
boost::shared_ptr<vmk_raw_image_type> get_face_thumbnail(context_type const& context, vmk_face_struct* face);
void extract_face_thumbnail(context_type const& context, image_ptr const& image, vmk_face_struct*& face);
void remove_face_thumbnail(context_type const& context, vmk_face_struct*& face);
boost::shared_ptr<vmk_string_type> get_face_string(context_type const& context, vmk_face_struct* face);
void set_face_string(context_type const& context, vmk_face_struct*& face, char const* str);
bool is_template_extractable(context_type const& context, vmk_face_struct* face);
void extract_face_template(context_type const& context, image_ptr const& image, vmk_face_struct*& face);
void remove_face_template(context_type const& context, vmk_face_struct*& face);
bool face_has_template(context_type const& context, vmk_face_struct* face);

} // namespace vmk
