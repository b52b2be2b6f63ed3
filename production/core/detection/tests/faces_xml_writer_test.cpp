// The face-list XML document: the head and tail alone, one image line for line, counters over several
// images, number formats, the detection-parameter comment, and names with markup characters read back by
// Python's XML parser.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/detection_parameters.hpp"
#include "core/detection/faces_xml_writer.hpp"
#include "core/detection/object.hpp"

namespace {

namespace fs = std::filesystem;

// The pose is fixed here, so every detection from this helper prints its rotation as
// yaw=-12.5,pitch=0,roll=3. A change to these angles has to be followed in the expected lines of
// OneImageOneFaceOneLandmark.
Detected_Object detection(std::string const& name, float x, float y, float scale, float confidence) {
    Detected_Object d;
    d.set_model_name(name);
    d.x = x, d.y = y, d.scale_factor = scale, d.confidence = confidence;
    d.yaw = -12.5f, d.pitch = 0.0f, d.roll = 3.0f;
    return d;
}

// The face x of 123.4567 has seven significant digits and prints as 123.457. The two scales lie on
// either side of 1, so size comes out positive for the face and negative for a landmark. Landmark
// i sits at x = 110 + i, and with 0 landmarks the list stays empty.
Object face_with_landmarks(int landmarks) {
    Object face;
    face.detection = detection("face-y0-yi60-p0-pi45-r0-ri30.3", 123.4567f, 80.0f, 2.0f, 0.5f);
    for (int i = 0; i < landmarks; ++i)
        face.landmarks.append(
            detection("left_eye-y0-yi45-p0-pi45-r0-ri30.1", 110.0f + float(i), 70.0f, 0.5f, 1.25f));
    return face;
}

Array<Object> faces(std::vector<Object> const& list) {
    Array<Object> out(int(list.size()));
    for (int i = 0; i < out.size(); ++i)
        out[i] = list[std::size_t(i)];
    return out;
}

// getline strips the newline, so a text with its final newline and one without it give the same
// lines. That last character needs a check of its own on the text.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs body on a fresh writer and returns the finished document. The constructor writes the head
// and the destructor the tail, so the inner scope has to close before the stream is read. Reading
// it inside the scope would lose the closing lines.
std::string document(auto const& body) {
    std::ostringstream out;
    {
        Faces_Xml_Writer writer(out);
        body(writer);
    }
    return out.str();
}

TEST(FacesXmlWriter, HeadAndTailAlone) {
    EXPECT_EQ(document([](Faces_Xml_Writer&) {}), "<xml>\n"
                                                  "  <rich_meta_data>\n"
                                                  "  <input_source category=\"image_list\"/>\n"
                                                  "  </rich_meta_data>\n"
                                                  "</xml>\n");
}

TEST(FacesXmlWriter, OneImageOneFaceOneLandmark) {
    std::string const text =
        document([](Faces_Xml_Writer& w) { w.write_source(faces({face_with_landmarks(1)}), "photo.jpg"); });
    // The face takes unique_id 1 and its landmark 2, and both carry the frame_index of their
    // image. size is four times the base-2 logarithm of the scale, so 2 gives 4 and 0.5 gives -4.
    // The landmark block repeats the layout of the face block two spaces deeper, inside object_2.
    std::vector<std::string> const want = {
        "<xml>",
        "  <rich_meta_data>",
        "  <input_source category=\"image_list\"/>",
        "    <input_source index=\"1\" name=\"photo.jpg\" />",
        "    <frame>",
        "      <data index=\"1\">",
        "      </data>",
        "      <object>",
        "        <data>",
        "          <confidence detection_confidence=\"0.5\"/>",
        "          <geometry>",
        "            <native identifier=\"face-y0-yi60-p0-pi45-r0-ri30.3\" position=\"x=123.457,y=80\" "
        "rotation=\"yaw=-12.5,pitch=0,roll=3\" size=\"4\"/>",
        "          </geometry>",
        "          <tag frame_index=\"1\" unique_id=\"1\"/>",
        "        </data>",
        "        <object_2>",
        "          <data>",
        "            <confidence detection_confidence=\"1.25\"/>",
        "            <geometry>",
        "              <native identifier=\"left_eye-y0-yi45-p0-pi45-r0-ri30.1\" position=\"x=110,y=70\" "
        "rotation=\"yaw=-12.5,pitch=0,roll=3\" size=\"-4\"/>",
        "            </geometry>",
        "            <tag frame_index=\"1\" unique_id=\"2\"/>",
        "          </data>",
        "        </object_2>",
        "      </object>",
        "    </frame>",
        "  </rich_meta_data>",
        "</xml>",
    };
    std::vector<std::string> const got = lines_of(text);
    // The sizes have to agree before the loop, since got is indexed up to want.size(). On a
    // mismatch the test ends here and prints the whole text.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    EXPECT_EQ(text.back(), '\n');
}

// unique_id runs on through the whole document, while frame_index steps once per image. A face
// takes one id and its two landmarks the next two, so a.jpg uses 1 to 3 and b.jpg 4 to 6. The
// image without faces takes no id but still uses up index 3.
TEST(FacesXmlWriter, CountersRunOverImages) {
    std::string const text = document([](Faces_Xml_Writer& w) {
        w.write_source(faces({face_with_landmarks(2)}), "a.jpg");
        w.write_source(faces({face_with_landmarks(2)}), "b.jpg");
        w.write_source(Array<Object>(), "empty.jpg");
    });
    std::vector<std::string> tags, sources;
    for (std::string const& line : lines_of(text)) {
        // Face and landmark tags are indented differently, so each line is cut at the tag itself
        // before the comparison.
        if (line.find("<tag ") != std::string::npos) tags.push_back(line.substr(line.find("<tag ")));
        // Looking for the index attribute leaves out the input_source line of the head, which
        // carries a category instead.
        if (line.find("<input_source index") != std::string::npos ||
            line.find("<data index") != std::string::npos)
            sources.push_back(line);
    }
    std::vector<std::string> const want_tags = {
        "<tag frame_index=\"1\" unique_id=\"1\"/>", "<tag frame_index=\"1\" unique_id=\"2\"/>",
        "<tag frame_index=\"1\" unique_id=\"3\"/>", "<tag frame_index=\"2\" unique_id=\"4\"/>",
        "<tag frame_index=\"2\" unique_id=\"5\"/>", "<tag frame_index=\"2\" unique_id=\"6\"/>",
    };
    EXPECT_EQ(tags, want_tags) << text;
    std::vector<std::string> const want_sources = {
        "    <input_source index=\"1\" name=\"a.jpg\" />",     "      <data index=\"1\">",
        "    <input_source index=\"2\" name=\"b.jpg\" />",     "      <data index=\"2\">",
        "    <input_source index=\"3\" name=\"empty.jpg\" />", "      <data index=\"3\">",
    };
    EXPECT_EQ(sources, want_sources) << text;
    EXPECT_NE(text.find("      <data index=\"3\">\n      </data>\n    </frame>\n  </rich_meta_data>\n"),
              std::string::npos)
        << "an image without faces still has its frame";
}

// Floats print with six significant digits and no trailing zeros: -1234567 becomes -1.23457e+06
// and 1e-7 becomes 1e-07. For size, 4 * log2(scale) gives 0 at scale 1. The square root of 2 is
// inexact as a float, yet its size still has to print as a plain 2.
TEST(FacesXmlWriter, NumberFormats) {
    struct {
        float scale, x, confidence;
        char const* position;
        char const* size;
        char const* confidence_text;
    } const cases[] = {
        {1.0f, 123.4567f, 0.5f, "x=123.457,y=0", "size=\"0\"", "\"0.5\""},
        {2.0f, 0.0f, 1e-7f, "x=0,y=0", "size=\"4\"", "\"1e-07\""},
        {0.5f, -1234567.0f, 12.0f, "x=-1.23457e+06,y=0", "size=\"-4\"", "\"12\""},
        {std::sqrt(2.0f), 1.0f, -3.25f, "x=1,y=0", "size=\"2\"", "\"-3.25\""},
    };
    for (auto const& c : cases) {
        // y is never set, so the expected positions rely on a new Object starting with y = 0.
        Object face;
        face.detection.x = c.x;
        face.detection.scale_factor = c.scale;
        face.detection.confidence = c.confidence;
        std::string const text = document([&](Faces_Xml_Writer& w) { w.write_source(faces({face}), "n"); });
        EXPECT_NE(text.find(std::string("position=\"") + c.position + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(c.size) + "/>"), std::string::npos) << "scale " << c.scale << "\n"
                                                                            << text;
        EXPECT_NE(text.find(std::string("detection_confidence=") + c.confidence_text), std::string::npos)
            << text;
    }
}

// use_arbitation and use_tdsc are not set here, so their expected lines follow the defaults of
// detection_parameters_t and have to change with them.
TEST(FacesXmlWriter, DetectionParameterComment) {
    detection_parameters_t p;
    p.search_region.set_region({10, 20, 300, 200});
    p.pre_pose_threshold = -0.5f;
    p.user_threshold = 1.25f;
    p.use_c2f = true;
    // The expected region text comes from the region's own stream operator, so this test checks
    // that the comment uses that form without fixing the form itself.
    std::ostringstream region;
    region << p.search_region;
    std::ostringstream out;
    {
        Faces_Xml_Writer writer(out);
        // Drops the head the constructor has already written, so that the comparison sees the
        // comment block alone. The comparison also has to come before the scope ends, because the
        // destructor then appends the tail.
        out.str("");
        writer.write_detection_parameters(p);
        EXPECT_EQ(out.str(), "\n"
                             " <!--\n"
                             "detection_parameters:\n"
                             "  search_region      : " +
                                 region.str() +
                                 "\n"
                                 "  pre_pose_threshold : -0.5\n"
                                 "  user_threshold     : 1.25\n"
                                 "  use_arbitation     : true\n"
                                 "  use c2f            : true (1/8)\n"
                                 "  use tdsc           : false\n"
                                 " -->\n"
                                 "\n");
    }
}

TEST(FacesXmlWriter, NamesWithMarkupReadBackUnchanged) {
    // The last name contains text that looks escaped already. Its ampersand has to be escaped
    // again, or the parser would hand back a bare quote in its place.
    std::vector<std::string> const names = {"a\"b.jpg", "<tag/>.jpg", "x&y;.jpg", "plain.jpg",
                                            "'&quot;'\" />"};
    std::string const model = "face-\"quoted\"<&>";
    std::string const text = document([&](Faces_Xml_Writer& w) {
        for (std::string const& name : names) {
            Object face = face_with_landmarks(1);
            face.detection.model_name = model;
            w.write_source(faces({face}), name);
        }
        // The parameter comment goes into the same document, so the parser has to accept it next
        // to the image elements.
        w.write_detection_parameters(detection_parameters_t());
    });
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::string const dir =
        (fs::temp_directory_path() / ("vmk_faces_xml_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    // This stream and the next are temporaries that close at the end of their statements, so both
    // files are complete before python3 opens them.
    std::ofstream(dir + "/faces.xml", std::ios::binary) << text;
    std::ofstream(dir + "/read.py")
        << "import sys, xml.etree.ElementTree as ET\n"
           "root = ET.parse(sys.argv[1]).getroot()\n"
           "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
           "for e in root.iter('input_source'):\n"
           "    if e.get('name') is not None: out.write('name ' + e.get('name') + '\\n')\n"
           "for e in root.iter('native'):\n"
           "    out.write('identifier ' + e.get('identifier') + '\\n')\n";
    std::string const command = "python3 " + dir + "/read.py " + dir + "/faces.xml " + dir + "/names.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << text;
    std::ifstream in(dir + "/names.txt");
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    fs::remove_all(dir);

    // The script makes two passes in document order: first the five image names, then the face
    // identifier and the landmark identifier of each image, 15 lines in all. The head's
    // input_source has no name and is passed over.
    std::vector<std::string> want;
    for (std::string const& name : names)
        want.push_back("name " + name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        want.push_back("identifier " + model);
        want.push_back("identifier left_eye-y0-yi45-p0-pi45-r0-ri30.1");
    }
    EXPECT_EQ(got, want) << text;
}

} // namespace
