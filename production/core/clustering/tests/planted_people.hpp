#pragma once

// Faces of planted people for clustering tests: one frontal recognition model of the generator's pattern
// family, whose last stage compares one symbol of each template. Two faces of one person (the same symbol)
// score about 0.23, faces of two people about -0.30: above and below the frontal recognizer's clustering
// cost 0.0, so that average linkage joins the subjects of a person and never two people.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/recognition/models/recognition_model.hpp"
#include "core/recognition/models/recognition_model_meta_data.hpp"
#include "core/recognition/models/tests/facegen.hpp"
#include "core/recognition/recognizer.hpp"

namespace planted_people {

inline constexpr char model_name[] = "face.face.y0-y0-22-b-N";
// Ordering symbols of a six-component feature: 1 to 6, then 13 to 18.
inline constexpr int people = 12;

// Writes the model into dir's "recognition" folder (a models folder of the library's layout).
inline void write_models(facegen::scratch const& dir) {
    // Constant stages of code 50 put the pattern stage's two answers on either side of 0.0.
    facegen::write_text(dir / "people.json", std::string(R"({"models": [{"name": ")") + model_name +
                                                 R"(", "family": "pattern", "stage_code": 50}]})");
    if (facegen::run("describe " + (dir / "people.json") + " " + dir.str()) != 0) std::abort();
}

struct frontal_model {
    facegen::scratch dir{"planted_people"};
    std::unique_ptr<Recognition_Model> model;
    std::unique_ptr<Recognizer> recognizer;

    frontal_model() {
        write_models(dir);
        model = std::make_unique<Recognition_Model>(*Recognition_Model_Meta_Data::from_name(model_name),
                                                    dir.str(), "recognition");
        Array<Recognition_Model const*> pointers(1);
        pointers[0] = model.get();
        recognizer = std::make_unique<Recognizer>(
            Recognition_Model_Group(pointers, TEMPLATE_TYPE_FRONTAL_22_B), 0, false);
    }
};

inline frontal_model& models() {
    static frontal_model m;
    return m;
}

inline Recognizer const& recognizer() {
    return *models().recognizer;
}

inline Array<unsigned char> bytes_of(int count, unsigned char value) {
    Array<unsigned char> a(count);
    a.fill(value);
    return a;
}

// A face of person 0 to people - 1: stages of three, two and two features (two ordering codes and one
// magnitude code each); the first symbol of the last stage names the person.
inline Object face_of(int person) {
    static int const symbols[people] = {1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17, 18};
    static int const features[3] = {3, 2, 2};
    Recognition_Template t;
    t.model = model_name;
    t.argument = ARG_EITHER;
    t.precodes = Array<Integer_Tree_6::precode_t>(3);
    for (int s = 0; s < 3; ++s) {
        t.precodes[s].ordering = bytes_of(2 * features[s], 1);
        t.precodes[s].magnitude = bytes_of(features[s], 0);
    }
    t.precodes[2].ordering[0] = static_cast<unsigned char>(symbols[person]);
    t.precodes[2].ordering[1] = static_cast<unsigned char>(symbols[(person + 1) % people]);
    Object o;
    o.templates.append(t);
    o.template_type = TEMPLATE_TYPE_FRONTAL_22_B;
    return o;
}

} // namespace planted_people
