/*
 * Wraps the face library's image, detection, tracking, landmark, thumbnail, string and template
 * calls for C++ callers. Each wrapper makes one vmk_ call and hands the returned code to a check
 * function with a text of that call; the leading tab indents the text under the message in the log
 * entry. Calls that yield a record first make a shared holder, let the library fill it and convert
 * it with detail::record_of after the check. Calls that change a face take the caller's pointer by
 * reference and pass its address on.
 */
#include "vmk/faces.hpp"

#include "applog/logger.hpp"

#include "holder_record.hpp"

#include <boost/make_shared.hpp>

namespace vmk {

image_ptr create_image(vmk_raw_image_type const& raw_image) {
    // Stays null until the library sets it. If the check throws, no image_ptr has been made yet,
    // so vmk_free_image is not run on it.
    vmk_image_struct* image = nullptr;
    check_result(vmk_create_image(raw_image, &image), "\tvmk_create_image(raw_image,&image)");
    // From here the image has an owner: vmk_free_image runs when the last copy of the image_ptr
    // goes, so a caller must not free the handle it gets from get().
    return image_ptr(image, vmk_free_image);
}

boost::shared_ptr<vmk_raw_image_type> image_to_raw_image(image_ptr const& image) {
    // The holder is made before the call, so the library writes into memory that ptr already owns.
    // If the check throws, ptr drops the holder during unwinding and the caller gets nothing. The
    // other wrappers that return a record keep the same order.
    auto ptr = boost::make_shared<raw_image_internal>();
    check_result(vmk_image_to_raw_image(image.get(), ptr.get()),
                 "\tvmk_image_to_raw_image(image.get(),ptr.get())");
    return detail::record_of<vmk_raw_image_type>(ptr);
}

boost::shared_ptr<vmk_raw_image_type> raw_image_create(int32_t width, int32_t height, int32_t color_space) {
    auto ptr = boost::make_shared<raw_image_internal>();
    // This call reports in the raw image code type, which has its own message function and its own
    // exception. It needs check_raw_image_result; read as an ordinary code, the same number would
    // be looked up in the other message function.
    check_raw_image_result(vmk_raw_image_create(ptr.get(), width, height, color_space),
                           "\tvmk_raw_image_create(ptr.get(),width,height,color_space)");
    return detail::record_of<vmk_raw_image_type>(ptr);
}

// Converts the caller's record in place and returns no new one, so whoever shares this pointer
// meets the converted image too. Failures use the raw image codes, as in raw_image_create.
void raw_image_convert(boost::shared_ptr<vmk_raw_image_type> const& image, int32_t new_color_space) {
    check_raw_image_result(vmk_raw_image_convert(image.get(), new_color_space),
                           "\tvmk_raw_image_convert(image.get(),new_color_space)");
}

boost::shared_ptr<vmk_raw_image_type> crop_face_from_image(context_type const& context,
                                                           image_ptr const& image, vmk_face_struct* face,
                                                           int32_t width, int32_t height, float padding,
                                                           int32_t rotate) {
    // The crop goes to a record of its own. The face pointer is passed by value, so the caller's
    // pointer stays as it is, unlike in the calls that take the face by reference.
    auto ptr = boost::make_shared<raw_image_internal>();
    check_result(
        vmk_crop_face_from_image(context.get(), image.get(), face, width, height, padding, rotate, ptr.get()),
        "\tvmk_crop_face_from_image(context.get(),image.get(),face, width,height,padding,rotate,ptr.get())");
    return detail::record_of<vmk_raw_image_type>(ptr);
}

float get_size_from_pixels(int32_t num_pixels) {
    // The 0 is just a start value: a failed call ends in the check's exception, not in a returned
    // 0.
    float result = 0;
    check_result(vmk_get_size_from_pixels(num_pixels, &result),
                 "\tvmk_get_size_from_pixels(num_pixels,&result)");
    return result;
}

boost::shared_ptr<vmk_face_list_type> detect_faces(context_type const& context, image_ptr const& image) {
    auto ptr = boost::make_shared<face_list_internal>();
    check_result(vmk_detect_faces(context.get(), image.get(), ptr.get()),
                 "\tvmk_detect_faces(context.get(),image.get(),ptr.get())");
    // Logged after the check, since length means something only once the library has filled the
    // record.
    APPLOG(applog::log_level::trace) << "vmk_detect_faces: " << ptr->length << " faces";
    return detail::record_of<vmk_face_list_type>(ptr);
}

// Returns no faces itself. The results are fetched with get_detection_results, and the context is
// the one thing that links the two calls, so both must be given the same one.
void add_image_to_detection_queue(context_type const& context, image_ptr const& image) {
    check_result(vmk_add_image_to_detection_queue(context.get(), image.get()),
                 "\tvmk_add_image_to_detection_queue(context.get(),image.get())");
}

boost::shared_ptr<vmk_image_results_list_type> get_detection_results(context_type const& context) {
    auto ptr = boost::make_shared<image_results_list_internal>();
    check_result(vmk_get_detection_results(context.get(), ptr.get()),
                 "\tvmk_get_detection_results(context.get(),ptr.get())");
    return detail::record_of<vmk_image_results_list_type>(ptr);
}

void detect_face_landmarks(context_type const& context, image_ptr const& image, vmk_face_struct*& face) {
    // &face is the address of the caller's own pointer, where the library may store another
    // handle. Code that holds a second copy of the pointer must take the value from face again
    // after the call. The same goes for the thumbnail, string and template calls below that take
    // the face by reference.
    check_result(vmk_detect_face_landmarks(context.get(), image.get(), &face),
                 "\tvmk_detect_face_landmarks(context.get(),image.get(),face)");
}

void finalize_tracks(context_type const& context) {
    check_result(vmk_finalize_tracks(context.get()), "\tvmk_finalize_tracks(context.get())");
}

// The tracks come out of the context, as no image or earlier result is passed in. A
// finalize_tracks call meant to affect this list must therefore use the same context.
boost::shared_ptr<vmk_track_list_type> get_completed_tracks(context_type const& context) {
    auto ptr = boost::make_shared<track_list_internal>();
    check_result(vmk_get_completed_tracks(context.get(), ptr.get()),
                 "\tvmk_get_completed_tracks(context.get(),ptr.get())");
    return detail::record_of<vmk_track_list_type>(ptr);
}

boost::shared_ptr<vmk_face_list_type> get_dispersed_faces_from_track(context_type const& context,
                                                                     vmk_track_type const& track,
                                                                     int32_t max_num_faces) {
    auto ptr = boost::make_shared<face_list_internal>();
    check_result(vmk_get_dispersed_faces_from_track(context.get(), track, max_num_faces, ptr.get()),
                 "\tvmk_get_dispersed_faces_from_track( context.get(),track,max_num_faces,ptr.get())");
    return detail::record_of<vmk_face_list_type>(ptr);
}

boost::shared_ptr<vmk_dispersed_results_type>
get_dispersed_faces_from_track_list(context_type const& context, vmk_track_list_type const& track_list,
                                    int32_t max_num_faces_per_track) {
    auto ptr = boost::make_shared<dispersed_results_internal>();
    check_result(vmk_get_dispersed_faces_from_track_list(context.get(), track_list, max_num_faces_per_track,
                                                         ptr.get()),
                 "\tvmk_get_dispersed_faces_from_track_list( "
                 "context.get(),track_list,max_num_faces_per_track,ptr.get())");
    return detail::record_of<vmk_dispersed_results_type>(ptr);
}

// Changes the caller's list in place through its address; no holder is made and the list stays the
// caller's.
void add_source_to_face_list(vmk_face_list_type& face_list, char const* source_name) {
    check_result(vmk_add_source_to_face_list(&face_list, source_name),
                 "\tvmk_add_source_to_face_list(&face_list,source_name)");
}

void add_source_to_track_list(vmk_track_list_type& track_list, char const* source_name) {
    check_result(vmk_add_source_to_track_list(&track_list, source_name),
                 "\tvmk_add_source_to_track_list(&track_list,source_name)");
}

vmk_face_attributes_type get_face_attributes(vmk_face_struct* face) {
    // Has no initial value: the library fills it, and it may be read only after the check has
    // passed.
    vmk_face_attributes_type attr;
    check_result(vmk_get_face_attributes(face, &attr), "\tvmk_get_face_attributes(face,&attr)");
    return attr;
}

boost::shared_ptr<vmk_landmark_list_type> get_face_landmarks(vmk_face_struct* face) {
    auto ptr = boost::make_shared<landmark_list_internal>();
    check_result(vmk_get_face_landmarks(face, ptr.get()), "\tvmk_get_face_landmarks(face,ptr.get())");
    return detail::record_of<vmk_landmark_list_type>(ptr);
}

void remove_face_landmarks(context_type const& context, vmk_face_struct*& face) {
    check_result(vmk_remove_face_landmarks(context.get(), &face),
                 "\tvmk_remove_face_landmarks(context.get(),face)");
}

boost::shared_ptr<vmk_polygon_type> get_face_boundary(vmk_face_struct* face, int32_t bounding_box) {
    auto ptr = boost::make_shared<polygon_internal>();
    check_result(vmk_get_face_boundary(face, bounding_box, ptr.get()),
                 "\tvmk_get_face_boundary(face,bounding_box,ptr.get())");
    return detail::record_of<vmk_polygon_type>(ptr);
}

boost::shared_ptr<vmk_raw_image_type> get_face_thumbnail(context_type const& context, vmk_face_struct* face) {
    auto ptr = boost::make_shared<raw_image_internal>();
    check_result(vmk_get_face_thumbnail(context.get(), face, ptr.get()),
                 "\tvmk_get_face_thumbnail(context.get(),face,ptr.get())");
    return detail::record_of<vmk_raw_image_type>(ptr);
}

void extract_face_thumbnail(context_type const& context, image_ptr const& image, vmk_face_struct*& face) {
    check_result(vmk_extract_face_thumbnail(context.get(), image.get(), &face),
                 "\tvmk_extract_face_thumbnail(context.get(),image.get(),face)");
}

void remove_face_thumbnail(context_type const& context, vmk_face_struct*& face) {
    check_result(vmk_remove_face_thumbnail(context.get(), &face),
                 "\tvmk_remove_face_thumbnail(context.get(),face)");
}

boost::shared_ptr<vmk_string_type> get_face_string(context_type const& context, vmk_face_struct* face) {
    auto ptr = boost::make_shared<string_internal>();
    check_result(vmk_get_face_string(context.get(), face, ptr.get()),
                 "\tvmk_get_face_string(context.get(),face,ptr.get())");
    return detail::record_of<vmk_string_type>(ptr);
}

void set_face_string(context_type const& context, vmk_face_struct*& face, char const* str) {
    check_result(vmk_set_face_string(context.get(), &face, str),
                 "\tvmk_set_face_string(context.get(),face,str)");
}

bool is_template_extractable(context_type const& context, vmk_face_struct* face) {
    // The library answers with a number, and a non-zero one counts as true: 0 gives false, while 1
    // and 2 both give true. A failure is an exception, so it cannot be taken for false.
    int32_t result = 0;
    check_result(vmk_is_template_extractable(context.get(), face, &result),
                 "\tvmk_is_template_extractable(context.get(),face,&result)");
    return result != 0;
}

void extract_face_template(context_type const& context, image_ptr const& image, vmk_face_struct*& face) {
    check_result(vmk_extract_face_template(context.get(), image.get(), &face),
                 "\tvmk_extract_face_template(context.get(),image.get(),face)");
}

void remove_face_template(context_type const& context, vmk_face_struct*& face) {
    check_result(vmk_remove_face_template(context.get(), &face),
                 "\tvmk_remove_face_template(context.get(),face)");
}

bool face_has_template(context_type const& context, vmk_face_struct* face) {
    // Read by the same rule as in is_template_extractable: non-zero means true.
    int32_t result = 0;
    check_result(vmk_face_has_template(context.get(), face, &result),
                 "\tvmk_face_has_template(context.get(),face,&result)");
    return result != 0;
}

} // namespace vmk
