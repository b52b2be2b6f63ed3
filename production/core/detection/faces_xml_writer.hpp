#pragma once

// Faces_Xml_Writer writes the faces found in a list of images as one XML document: an input source per
// image, each with one frame holding an object per face and, inside it, a sub-object per landmark. The
// caller owns the stream; construction writes the document's head, write_source one image, and the
// destructor the tail. Every line ends with a flushing end of line; numbers use the stream's formatting
// (six significant digits by default).
//
// Image names and model names are written as attribute text with &, <, > and " escaped, so that no name
// can end its attribute or add elements; names without those characters are written as they are.
//
// Unique ids count objects and sub-objects over the whole document from 1; the source index counts
// images from 1.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/types/array.hpp"

class Object;
struct detection_parameters_t;

class Faces_Xml_Writer {
  public:
    // Writes the head on out, which must outlive the writer.
    explicit Faces_Xml_Writer(std::ostream& out);
    // Writes the tail.
    ~Faces_Xml_Writer();
    Faces_Xml_Writer(Faces_Xml_Writer const&) = delete;
    Faces_Xml_Writer& operator=(Faces_Xml_Writer const&) = delete;

    // One input source with its frame: the faces of one image (possibly none) and the image's name.
    void write_source(Array<Object> const& faces, std::string const& name);
    // A comment block describing the detection settings.
    void write_detection_parameters(detection_parameters_t const& parameters);

  private:
    std::ostream& out_;
    std::int32_t next_unique_id_ = 1;
    std::int32_t source_index_ = 1;
};
