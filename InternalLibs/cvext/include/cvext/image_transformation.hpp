#pragma once
// A photo's edits and the scaling of pictures, and the mapping of points between the unedited photo and
// the photo with its edits applied.
//
// The edit list (`Manipulations`) is a json array of objects applied in order. The kind of an entry is
// the first of these keys it has:
//   "rotate":    degrees, turned into quarter turns clockwise by normalized_rotation;
//   "rcrop":     [cx, cy, width, height, angle]: a width x height crop centred on (cx, cy) of the
//                unedited photo, the picture turned clockwise by angle degrees first (4 elements: angle
//                0; fewer: no effect);
//   "mirror":    read as a boolean: true mirrors left to right;
//   "rgbFilter": {"m": [20 numbers]}: a 4 x 5 colour matrix by rows (red, green, blue, alpha outputs;
//                red, green, blue, alpha and constant inputs), alpha taken as 255;
//   "points":    [[x, y, kind], ...]: markers drawn into the picture;
// anything else is logged and passed over. Failures leave the image's pixels as they were.
//
// Point mapping: coordinates are pixels of a W x H picture, x to the right, y downward from the top-left
// pixel. Only "rotate", "rcrop" and "mirror" move pixels; nothing is clamped, so a point outside the
// edited picture keeps coordinates outside it. A malformed list raises json::bad_get.

#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

struct _IplImage;
typedef struct _IplImage IplImage;
struct CvSize;
struct CvPoint;
struct CvPoint2D32f;
class Image;

// Replaces the image's pixels with the edited pixels; the metadata stay.
void apply_manipulations(Image& image, json::array const& list);

// The size x size crop centred on `centre` of the source, turned clockwise by `angle` degrees; parts
// outside the source are white.
boost::shared_ptr<IplImage> apply_crop(boost::shared_ptr<IplImage const> source, CvPoint centre, CvSize size,
                                       double angle);

// Applies the colour matrix `m` (at least 20 numbers) to a 1- or 3-channel source, writing a 3-channel
// destination of the same size; the destination may be the source.
void apply_rgb_filter(boost::shared_ptr<IplImage> destination, boost::shared_ptr<IplImage const> source,
                      json::array const& m);

// A new buffer of swapped width and height holding the transposed pixels.
boost::shared_ptr<IplImage> transpose_image(boost::shared_ptr<IplImage const> source);

// 0, 90, 180 or 270: the value read as a real, divided by 90, rounded half to even, modulo 4, times 90.
int normalized_rotation(json::value const& rotation);

// Scales (and crops) as the request says: optional integer keys "Width", "Height", "MaxWidth" and
// "MaxHeight" (null counts as absent). "MaxWidth" and "MaxHeight" only shrink; "Width" and "Height"
// scale both ways; "Width" with "Height" yields exactly that size, the excess of the other side cut
// equally from both ends. A value below 1 raises std::runtime_error before any buffer is made.
void scale_image(Image& image, json::object const& request);

// A point of the unedited picture of size `size` on the edited picture, and back.
CvPoint point_to_processed(CvPoint point, CvSize size, json::array const& list);
CvPoint point_to_original(CvPoint point, CvSize size, json::array const& list);
CvPoint2D32f point2d_to_original(CvPoint2D32f point, CvSize size, json::array const& list);

// The size of the edited picture, without rendering it.
CvSize processed_size(CvSize size, json::array const& list);

// Degrees the list turns the picture: its normalised rotations and crop angles, not reduced modulo 360.
// The size is not used.
float total_rotation(CvSize size, json::array const& list);
