/*
 * Writes detected faces as XML text straight to the caller's stream. The constructor opens the
 * root and metadata elements, each write_source call adds one image with its faces and landmarks,
 * and the destructor closes what the constructor opened, so the document is complete only once the
 * writer is destroyed. One counter numbers the images and a second one numbers faces and landmarks
 * together.
 */
#include "core/detection/faces_xml_writer.hpp"

#include <cmath>
#include <ostream>

#include "core/detection/detected_object.hpp"
#include "core/detection/detection_parameters.hpp"
#include "core/detection/object.hpp"

namespace {

// Text of an attribute value between double quotes.
struct attribute_text {
    std::string const& text;
};

std::ostream& operator<<(std::ostream& os, attribute_text const& a) {
    // Each input character is looked at once, so the ampersand that starts a written entity is not
    // itself escaped again.
    for (char const c : a.text) {
        switch (c) {
        case '&':
            os << "&amp;";
            break;
        case '<':
            os << "&lt;";
            break;
        case '>':
            os << "&gt;";
            break;
        case '"':
            os << "&quot;";
            break;
        default:
            os << c;
        }
    }
    return os;
}

// The size level, four steps per octave: the logarithm in single precision, the ratio in double.
float size_of(float scale_factor) {
    // A factor of 1 gives 0, 2 gives 4 and 0.5 gives -4. The factor must be above 0, since the
    // logarithm has no finite value otherwise.
    float const log_scale = std::log(scale_factor);
    return static_cast<float>(4.0 * double(log_scale) / std::log(2.0));
}

// The data block of an object or sub-object; indent is the object line's indentation.
void write_data(std::ostream& out, std::string const& indent, Detected_Object const& d, std::int32_t frame,
                std::int32_t unique_id) {
    // Faces pass six spaces and landmarks eight, so the same code nests the block properly at both
    // depths.
    out << indent << "  <data>" << std::endl;
    out << indent << "    <confidence detection_confidence=\"" << d.confidence << "\"/>" << std::endl;
    out << indent << "    <geometry>" << std::endl;
    out << indent << "      <native identifier=\"" << attribute_text{d.model_name} << "\" "
        << "position=\"x=" << d.x << ",y=" << d.y << "\" "
        << "rotation=\"yaw=" << d.yaw << ",pitch=" << d.pitch << ",roll=" << d.roll << "\" "
        << "size=\"" << size_of(d.scale_factor) << "\"/>" << std::endl;
    out << indent << "    </geometry>" << std::endl;
    out << indent << "    <tag frame_index=\"" << frame << "\" unique_id=\"" << unique_id << "\"/>"
        << std::endl;
    out << indent << "  </data>" << std::endl;
}

} // namespace

Faces_Xml_Writer::Faces_Xml_Writer(std::ostream& out) : out_(out) {
    out_ << "<xml>" << std::endl;
    out_ << "  <rich_meta_data>" << std::endl;
    out_ << "  <input_source category=\"image_list\"/>" << std::endl;
}

Faces_Xml_Writer::~Faces_Xml_Writer() {
    out_ << "  </rich_meta_data>" << std::endl;
    out_ << "</xml>" << std::endl;
}

void Faces_Xml_Writer::write_source(Array<Object> const& faces, std::string const& name) {
    // The same index goes into the input source, the frame's data element and every tag below,
    // which ties each face and landmark to its image.
    std::int32_t const frame = source_index_;
    out_ << "    <input_source index=\"" << frame << "\" "
         << "name=\"" << attribute_text{name} << "\" />" << std::endl;
    out_ << "    <frame>" << std::endl;
    out_ << "      <data index=\"" << frame << "\">" << std::endl;
    out_ << "      </data>" << std::endl;
    for (Object const& face : faces) {
        out_ << "      <object>" << std::endl;
        // A face takes its id before its landmarks do: a first face with two landmarks uses 1, 2
        // and 3, and the next face starts at 4.
        write_data(out_, "      ", face.detection, frame, next_unique_id_++);
        for (Detected_Object const& landmark : face.landmarks) {
            out_ << "        <object_2>" << std::endl;
            write_data(out_, "        ", landmark, frame, next_unique_id_++);
            out_ << "        </object_2>" << std::endl;
        }
        out_ << "      </object>" << std::endl;
    }
    out_ << "    </frame>" << std::endl;
    // Advances for an image without faces too, so the index follows the order of the calls.
    ++source_index_;
}

void Faces_Xml_Writer::write_detection_parameters(detection_parameters_t const& parameters) {
    // The parameters print as an XML comment, so this block can stand between two input sources
    // without changing the elements around it.
    out_ << std::endl << parameters << std::endl;
}
