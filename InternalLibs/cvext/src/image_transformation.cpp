/*
 * Applies a JSON list of picture edits to 8-bit buffers, resizes pictures, and computes how sizes
 * and points change under the same list. apply_manipulations walks the list on a private copy,
 * using kind_of and edit_value to pick the step for each entry, and hands the result to the Image
 * only at the end. The mapping functions at the bottom read the same entries without touching
 * pixels, so a change to how rotate or rcrop moves pixels must be matched there and in
 * point_mapping.hpp.
 */
#include "cvext/image_transformation.hpp"

#include "cvext/Image.hpp"
#include "cvext/detail/point_mapping.hpp"

#include "applog/logger.hpp"
#include "json/print.hpp"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <climits>
#include <cmath>
#include <stdexcept>

namespace cvext::detail {

namespace {

json::string const key_rotate("rotate");
json::string const key_rcrop("rcrop");
json::string const key_mirror("mirror");
json::string const key_rgb_filter("rgbFilter");
json::string const key_points("points");
json::string const key_m("m");
json::string const key_width("Width");
json::string const key_height("Height");
json::string const key_max_width("MaxWidth");
json::string const key_max_height("MaxHeight");

struct kind_key {
    edit_kind kind;
    json::string const* key;
};
// Row order is the priority when an entry holds several of these keys: one with both mirror and
// rotate counts as a rotate, and its mirror is ignored.
kind_key const kind_keys[] = {{edit_kind::rotate, &key_rotate},
                              {edit_kind::rcrop, &key_rcrop},
                              {edit_kind::mirror, &key_mirror},
                              {edit_kind::rgb_filter, &key_rgb_filter},
                              {edit_kind::points, &key_points}};

// A new 8-bit buffer; "image processing failed" when it cannot be made.
boost::shared_ptr<IplImage> new_buffer(long long width, long long height, int channels) {
    // Sizes arrive as long long so that the limits are tested before the narrowing casts below.
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
        throw std::runtime_error("image processing failed");
    boost::shared_ptr<IplImage> buffer =
        cvCreateSharedImage(static_cast<int>(width), static_cast<int>(height), IPL_DEPTH_8U, channels);
    if (!buffer) throw std::runtime_error("image processing failed");
    return buffer;
}

boost::shared_ptr<IplImage> clone_buffer(boost::shared_ptr<IplImage const> const& source) {
    boost::shared_ptr<IplImage> buffer = cvCloneSharedImage(source);
    if (!buffer) throw std::runtime_error("image processing failed");
    return buffer;
}

// A header over the buffer's pixels; nothing is copied and the buffer's own header stays untouched.
cv::Mat mat_of(IplImage const& image) {
    // The Mat does not own the pixels, so the IplImage has to outlive it, and a write through it
    // changes the image despite the const.
    return cv::cvarrToMat(&image);
}

} // namespace

edit_kind kind_of(json::object const& entry) {
    for (kind_key const& k : kind_keys)
        if (entry.count(*k.key)) return k.kind;
    return edit_kind::unrecognized;
}

json::value const& edit_value(json::object const& entry, edit_kind kind) {
    for (kind_key const& k : kind_keys)
        if (k.kind == kind) return entry[*k.key];
    static json::value const none;
    return none;
}

// Elements are centre x, centre y, width, height and an optional angle in degrees. With fewer than
// four, valid is not set and processed_size ignores the crop. The casts check no range, so
// apply_manipulations tests width and height first.
crop_entry read_crop(json::value const& v) {
    crop_entry crop;
    json::array const elements = v.get_safe(json::array());
    if (elements.size() < 4) return crop;
    crop.valid = true;
    crop.cx = static_cast<int>(elements[0].get<long long>());
    crop.cy = static_cast<int>(elements[1].get<long long>());
    crop.width = static_cast<int>(elements[2].get<long long>());
    crop.height = static_cast<int>(elements[3].get<long long>());
    if (elements.size() > 4) crop.angle = elements[4].to_real();
    return crop;
}

// Rounds to the nearest quarter turn and wraps it into 0, 90, 180 or 270. The mask on the unsigned
// value also wraps negative turns: -90 gives -1 quarters, whose low two bits are 3, hence 270; 450
// gives 5, hence 90.
int normalized_rotation_of(json::value const& v) {
    long const quarters = std::lrint(v.to_real() / 90.0);
    return static_cast<int>(static_cast<unsigned long>(quarters) & 3u) * 90;
}

} // namespace cvext::detail

using namespace cvext::detail;

int normalized_rotation(json::value const& rotation) {
    return normalized_rotation_of(rotation);
}

// A transpose alone mirrors the picture; apply_manipulations adds a flip to make it a quarter
// turn.
boost::shared_ptr<IplImage> transpose_image(boost::shared_ptr<IplImage const> source) {
    boost::shared_ptr<IplImage> result = new_buffer(source->height, source->width, source->nChannels);
    cvTranspose(source.get(), result.get());
    return result;
}

// Copies a square box around the centre, rotates that box about its middle, then cuts the wanted
// rectangle from the middle. Only the box is rotated, so the cost follows the crop and not the
// picture.
boost::shared_ptr<IplImage> apply_crop(boost::shared_ptr<IplImage const> source, CvPoint centre, CvSize size,
                                       double angle) {
    // The crop's diagonal is the side of a square that holds the crop at any angle: 300 by 400
    // gives 500.
    double const diagonal =
        std::ceil(std::sqrt(double(size.width) * size.width + double(size.height) * size.height));
    if (!(diagonal <= INT_MAX)) throw std::runtime_error("image processing failed");
    int const outer = static_cast<int>(diagonal);
    APPLOG(applog::log_level::debug) << "apply_crop: center " << centre.x << "," << centre.y;
    APPLOG(applog::log_level::debug) << "apply_crop: outer box " << outer << "x" << outer;

    boost::shared_ptr<IplImage> box = new_buffer(outer, outer, source->nChannels);
    cv::Mat const src = mat_of(*source);
    cv::Mat box_mat = mat_of(*box);
    int const gx = centre.x - outer / 2, gy = centre.y - outer / 2;
    if (gx >= 0 && gy >= 0 && gx + outer <= source->width && gy + outer <= source->height) {
        src(cv::Rect(gx, gy, outer, outer)).copyTo(box_mat);
    } else {
        box_mat.setTo(cv::Scalar::all(255));
        // The overlap in picture coordinates; subtracting gx and gy gives box coordinates. With gx
        // = -10 and outer = 500 in a wide picture, columns 0 to 489 land in box columns 10 to 499,
        // and the first ten stay white.
        int const x0 = std::max(gx, 0), y0 = std::max(gy, 0);
        int const x1 = std::min(gx + outer, source->width), y1 = std::min(gy + outer, source->height);
        // A box that misses the picture entirely fails OpenCV's region check.
        cv::Mat target = box_mat(cv::Rect(x0 - gx, y0 - gy, x1 - x0, y1 - y0));
        src(cv::Rect(x0, y0, x1 - x0, y1 - y0)).copyTo(target);
    }

    // Brings the angle above -90 and up to 270 by whole circles: -90 becomes 270, and 300 becomes
    // -60.
    while (angle <= -90)
        angle += 360;
    while (angle > 270)
        angle -= 360;
    boost::shared_ptr<IplImage> rotated = box;
    if (std::fabs(static_cast<float>(angle)) > 0.01f) {
        APPLOG(applog::log_level::debug) << "apply_crop: rotate angle " << angle;
        rotated = new_buffer(outer, outer, box->nChannels);
        // OpenCV counts positive angles counter-clockwise, so the minus sign makes a positive
        // angle turn the content clockwise.
        cv::Mat const turn = cv::getRotationMatrix2D(cv::Point2f(outer * 0.5f, outer * 0.5f), -angle, 1.0);
        cv::Mat rotated_mat = mat_of(*rotated);
        // Box corners left uncovered by the turn become black. They lie outside the circle of
        // diameter outer, which the crop's corners at most reach, so apart from rounding at the
        // rim they are cut away below.
        cv::warpAffine(box_mat, rotated_mat, turn, rotated_mat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    }

    APPLOG(applog::log_level::debug) << "apply_crop: final size " << size.width << "x" << size.height;
    boost::shared_ptr<IplImage> result = new_buffer(size.width, size.height, rotated->nChannels);
    cv::Mat result_mat = mat_of(*result);
    mat_of (*rotated)(cv::Rect((outer - size.width) / 2, (outer - size.height) / 2, size.width, size.height))
        .copyTo(result_mat);
    APPLOG(applog::log_level::debug) << "apply_crop: done";
    return result;
}

// Each output colour takes five factors from m: for red, green, blue, a fourth input fixed at 255,
// and a constant added as it is. The last five values must be present but do not affect the
// result. destination needs three channels and the source's size; it may be the source only if
// that has three channels, because a grey source advances one byte while three are written.
void apply_rgb_filter(boost::shared_ptr<IplImage> destination, boost::shared_ptr<IplImage const> source,
                      json::array const& m) {
    if (m.size() < 20) throw std::runtime_error("incorrect filter size");
    double k[20];
    for (int i = 0; i < 20; ++i)
        k[i] = m[i].to_real();
    int const channels = source->nChannels;
    if (channels != 1 && channels != 3) throw std::runtime_error("invalid image depth");

    auto level = [](double v) -> unsigned char {
        double const r = std::nearbyint(v);
        return static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
    };
    for (int y = 0; y < source->height; ++y) {
        unsigned char const* src =
            reinterpret_cast<unsigned char const*>(source->imageData) + std::size_t(y) * source->widthStep;
        unsigned char* dst = reinterpret_cast<unsigned char*>(destination->imageData) +
                             std::size_t(y) * destination->widthStep;
        for (int x = 0; x < source->width; ++x, src += channels, dst += 3) {
            // Pixels are stored blue, green, red. All inputs are read before a byte is written,
            // which lets source and destination share a buffer.
            double const r = channels == 3 ? src[2] : src[0];
            double const g = channels == 3 ? src[1] : src[0];
            double const b = src[0];
            double const red = k[0] * r + k[1] * g + k[2] * b + 255 * k[3] + k[4];
            double const green = k[5] * r + k[6] * g + k[7] * b + 255 * k[8] + k[9];
            double const blue = k[10] * r + k[11] * g + k[12] * b + 255 * k[13] + k[14];
            dst[0] = level(blue);
            dst[1] = level(green);
            dst[2] = level(red);
        }
    }
}

namespace {

void draw_points(IplImage* work, json::array const& points) {
    APPLOG(applog::log_level::debug) << "apply_points: " << points.size() << " points";
    CvScalar const white = cvScalar(255, 255, 255, 0);
    CvScalar const cyan = cvScalar(255, 255, 0, 0); // blue, green, red
    for (json::value const& element : points) {
        json::array const& point = element.get<json::array>();
        if (point.size() < 3) continue;
        long long const x = point[0].get_safe(-1LL);
        long long const y = point[1].get_safe(-1LL);
        // Leaves a one-pixel margin so that the 3 by 3 square fits: in a picture 100 wide, x runs
        // from 1 to 98. The fallback of -1 is dropped here too.
        if (x < 1 || x > work->width - 2 || y < 1 || y > work->height - 2) continue;
        APPLOG(applog::log_level::debug) << "adding point: " << x << "," << y;
        int const px = static_cast<int>(x), py = static_cast<int>(y);
        switch (point[2].get_safe(-1LL)) {
        case 0:
            cvRectangle(work, cvPoint(px - 1, py - 1), cvPoint(px + 1, py + 1), white, 1, 8, 0);
            break;
        case 1:
            cvCircle(work, cvPoint(px, py), 2, white, 1, 8, 0);
            break;
        case 2:
            cvCircle(work, cvPoint(px, py), 2, cyan, 1, 8, 0);
            break;
        default:
            APPLOG(applog::log_level::warning) << "invalid point";
            break;
        }
    }
}

} // namespace

// If a step throws, image keeps its former pixels, because they are replaced only after the loop.
void apply_manipulations(Image& image, json::array const& list) {
    boost::shared_ptr<IplImage> work = clone_buffer(image.pixels);
    // Saved before the loop because rotations and crops change the size of work, while crop
    // centres refer to the unedited picture.
    CvSize const unedited = cvSize(work->width, work->height);
    APPLOG(applog::log_level::info) << "apply_manipulations: " << list;

    object_iterator const first = begin_objects(list), last = end_objects(list);
    for (object_iterator it = first; it != last; ++it) {
        json::object const& entry = *it;
        edit_kind const kind = kind_of(entry);
        json::value const& v = edit_value(entry, kind);
        switch (kind) {
        case edit_kind::rotate:
            switch (normalized_rotation_of(v)) {
            case 90:
                // Transpose, then flip left to right, is a clockwise quarter turn: the top left
                // pixel stays put in the transpose and the flip moves it to the top right.
                work = transpose_image(work);
                cvFlip(work.get(), nullptr, 1);
                break;
            case 180:
                cvFlip(work.get(), nullptr, -1);
                break;
            case 270:
                work = transpose_image(work);
                cvFlip(work.get(), nullptr, 0);
                break;
            default:
                break;
            }
            break;
        case edit_kind::rcrop: {
            json::array const elements = v.get_safe(json::array());
            if (elements.size() < 4) break;
            // Checked as long long before read_crop narrows the values, since a huge width could
            // wrap into a plausible int.
            long long const width = elements[2].get<long long>();
            long long const height = elements[3].get<long long>();
            if (width <= 0 || height <= 0) throw std::runtime_error("invalid crop dimensions");
            if (width > INT_MAX || height > INT_MAX) throw std::runtime_error("image processing failed");
            crop_entry const crop = read_crop(v);
            // The centre is given on the unedited picture, so it is first carried through the
            // edits before this crop. `it` is the bound; point_to_processed passes the end of the
            // list instead.
            CvPoint const centre = point_on_processed<object_iterator>{first, last, unedited}.compute(
                cvPoint(crop.cx, crop.cy), it);
            work = apply_crop(work, centre, cvSize(crop.width, crop.height), crop.angle);
            break;
        }
        case edit_kind::mirror:
            if (v.to_boolean()) cvFlip(work.get(), nullptr, 1);
            break;
        case edit_kind::rgb_filter: {
            json::array const m = v.get_safe(json::object())[key_m].get_safe(json::array());
            if (m.empty()) break;
            if (work->nChannels == 3) {
                apply_rgb_filter(work, work, m);
            } else {
                // The filter writes three channels, so a grey picture moves to a new buffer and is
                // in colour for later edits.
                boost::shared_ptr<IplImage> colour = new_buffer(work->width, work->height, 3);
                apply_rgb_filter(colour, work, m);
                work = colour;
            }
            break;
        }
        case edit_kind::points:
            draw_points(work.get(), v.get_safe(json::array()));
            break;
        case edit_kind::unrecognized:
            APPLOG(applog::log_level::warning) << "unrecognized transformation: " << entry;
            break;
        }
    }
    image.pixels = work;
}

// Resizes to exactly this size without keeping proportions. The result is a new buffer, so other
// holders of the old pixels see no change.
void Image::scale_image(int width, int height) {
    if (pixels->width == width && pixels->height == height) {
        APPLOG(applog::log_level::debug) << "Image::scale_image image is " << width << "x" << height;
        return;
    }
    APPLOG(applog::log_level::debug) << "Image::scale_image scaling"
                                     << " from " << pixels->width << "x" << pixels->height << " to " << width
                                     << "x" << height;
    boost::shared_ptr<IplImage> scaled = new_buffer(width, height, pixels->nChannels);
    cvResize(pixels.get(), scaled.get(), CV_INTER_AREA);
    pixels = scaled;
}

namespace {

// A present key: one that exists with a non-null value, which must be an integer of at least 1.
std::optional<long long> request_value(json::object const& request, json::string const& key) {
    json::value const& v = request[key];
    if (v.is_null()) return std::nullopt;
    long long const n = v.get<long long>();
    if (n < 1)
        throw std::runtime_error("invalid scaling request: " + std::string(key.data(), key.size()) +
                                 " must be at least 1");
    return n;
}

} // namespace

// Width and Height together fill that box and cut off the excess; one alone keeps the proportions.
// MaxWidth and MaxHeight only shrink, and each counts only when its own side was not requested.
// Without a change the image keeps its buffer.
void scale_image(Image& image, json::object const& request) {
    std::optional<long long> const req_width = request_value(request, key_width);
    std::optional<long long> const req_height = request_value(request, key_height);
    std::optional<long long> const max_width = request_value(request, key_max_width);
    std::optional<long long> const max_height = request_value(request, key_max_height);

    int const current_w = image.pixels->width, current_h = image.pixels->height;
    double w = current_w, h = current_h;
    std::optional<long long> cw, ch;
    if (req_width) {
        double const width = double(*req_width);
        if (req_height) {
            double const height = double(*req_height);
            // Compares proportions by cross multiplication, so that the scaled picture covers the
            // box. 4000 by 3000 into 1000 by 1000 compares 3000000 with 4000000, takes the else
            // branch and becomes 1333.3 by 1000.
            if (h * width > w * height) {
                h = h * width / w;
                w = width;
            } else {
                w = w * height / h;
                h = height;
            }
            cw = req_width;
            ch = req_height;
        } else {
            if (width != w) {
                h = width * h / w;
                w = width;
            }
            cw = req_width;
        }
    } else if (req_height) {
        double const height = double(*req_height);
        if (height != h) {
            w = height * w / h;
            h = height;
        }
        ch = req_height;
    }
    if (!cw && max_width && double(*max_width) < w) {
        h = double(*max_width) * h / w;
        w = double(*max_width);
    }
    // A maximum can undercut the other, requested side: 1000 by 3000 with Width 1000 and MaxHeight
    // 1500 ends as 500 by 1500. Shrinking w here cannot break the MaxWidth limit applied above.
    if (!ch && max_height && double(*max_height) < h) {
        w = double(*max_height) * w / h;
        h = double(*max_height);
    }

    double const rounded_w = std::nearbyint(w), rounded_h = std::nearbyint(h);
    // Extreme proportions can round a side to zero: 10000 by 10 with Width 100 gives a height of
    // 0.1 and fails here. The negated form also catches NaN.
    if (!(rounded_w >= 1 && rounded_h >= 1 && rounded_w <= INT_MAX && rounded_h <= INT_MAX))
        throw std::runtime_error("image processing failed");
    int const W = static_cast<int>(rounded_w), H = static_cast<int>(rounded_h);

    boost::shared_ptr<IplImage const> last;
    if (W != current_w || H != current_h) {
        APPLOG(applog::log_level::debug) << "icache: scaling"
                                         << " from " << current_w << "x" << current_h << " to " << W << "x"
                                         << H << " Alg " << CV_INTER_AREA;
        boost::shared_ptr<IplImage> scaled = new_buffer(W, H, image.pixels->nChannels);
        cvResize(image.pixels.get(), scaled.get(), CV_INTER_AREA);
        last = scaled;
    }

    // The excess over the requested side. For 1333 by 1000 into 1000 by 1000 it is 333 columns, of
    // which 166 are cut on the left and 167 on the right.
    int const wc = cw && W > *cw ? static_cast<int>(W - *cw) : 0;
    int const hc = ch && H > *ch ? static_cast<int>(H - *ch) : 0;
    if (wc > 0 || hc > 0) {
        APPLOG(applog::log_level::debug) << "icache: cropping to " << (W - wc) << "x" << (H - hc);
        boost::shared_ptr<IplImage const> from = last ? last : image.pixels;
        boost::shared_ptr<IplImage> cropped = new_buffer(W - wc, H - hc, from->nChannels);
        cv::Mat cropped_mat = mat_of(*cropped);
        mat_of (*from)(cv::Rect(wc / 2, hc / 2, W - wc, H - hc)).copyTo(cropped_mat);
        last = cropped;
    }
    if (last) image.pixels = last;
}

// ---- point mapping

CvPoint point_to_processed(CvPoint point, CvSize size, json::array const& list) {
    // size is that of the unedited picture; the end of the list as bound takes in all the edits.
    object_iterator const last = end_objects(list);
    return point_on_processed<object_iterator>{begin_objects(list), last, size}.compute(point, last);
}

CvPoint point_to_original(CvPoint point, CvSize size, json::array const& list) {
    return point_on_original<object_iterator>{begin_objects(list), end_objects(list), size}(point);
}

CvPoint2D32f point2d_to_original(CvPoint2D32f point, CvSize size, json::array const& list) {
    object_iterator const first = begin_objects(list);
    return point_on_original<object_iterator>{first, end_objects(list), size}.compute(point, size, first);
}

// Only rotate and rcrop change the size. 400 by 300 turned by 90 becomes 300 by 400; a following
// 100 by 50 crop makes it 100 by 50 whatever came before.
CvSize processed_size(CvSize size, json::array const& list) {
    for (object_iterator it = begin_objects(list), last = end_objects(list); it != last; ++it) {
        json::object const& entry = *it;
        edit_kind const kind = kind_of(entry);
        if (kind == edit_kind::rotate) {
            int const r = normalized_rotation_of(edit_value(entry, kind));
            if (r == 90 || r == 270) std::swap(size.width, size.height);
        } else if (kind == edit_kind::rcrop) {
            crop_entry const crop = read_crop(edit_value(entry, kind));
            if (crop.valid) size = cvSize(crop.width, crop.height);
        }
    }
    return size;
}

// Adds up turns and crop angles in degrees without wrapping: 270 followed by 180 gives 450. A crop
// without a fifth element adds nothing.
float total_rotation(CvSize, json::array const& list) {
    float total = 0;
    for (object_iterator it = begin_objects(list), last = end_objects(list); it != last; ++it) {
        json::object const& entry = *it;
        edit_kind const kind = kind_of(entry);
        if (kind == edit_kind::rotate) {
            total += static_cast<float>(normalized_rotation_of(edit_value(entry, kind)));
        } else if (kind == edit_kind::rcrop) {
            json::array const elements = edit_value(entry, kind).get_safe(json::array());
            if (elements.size() >= 5)
                total = static_cast<float>(static_cast<double>(total) + elements[4].to_real());
        }
    }
    return total;
}
