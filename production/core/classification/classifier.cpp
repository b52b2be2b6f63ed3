/*
 * Turns a face's similarities to a set of exemplar faces into one weighted score per classifier
 * name. Construction reads the stored exemplars and parses one parameter set from each; classify()
 * later fetches the similarities from the matrix, combines them in weighted_score() and keeps the
 * result on the face. Parameters and similarities are matched purely by exemplar position, so
 * their order must agree. Classifier_Manager keeps loaded classifiers so that later requests need
 * no file access.
 */
#include "core/classification/classifier.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "core/classification/classification_matrix.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/recognition/recognizer.hpp"

namespace {

// An unlisted type is not an error here: file_path() then yields two slashes in a row.
char const* type_folder(int recognizer_type) {
    switch (recognizer_type) {
    case TEMPLATE_TYPE_FRONTAL_22_B:
        return "frontal";
    case TEMPLATE_TYPE_MULTI_POSE4:
        return "multi-pose";
    case TEMPLATE_TYPE_FAST_MULTI_POSE4:
        return "fast_multi-pose";
    default:
        return "";
    }
}

} // namespace

Classifier::Classifier(std::string const& name_, std::string const& models_folder,
                       std::string const& models_subfolder, Recognizer const* recognizer)
    : name(name_),
      recognizer_type(recognizer != nullptr ? int(recognizer->type()) : int(TEMPLATE_TYPE_NONE)) {
    Data_Dictionary stored;
    stored.read(file_path(name, models_folder, models_subfolder, recognizer_type));
    auto gallery = std::make_shared<Gallery const>(stored, recognizer);
    Array_List<parameters_t> read;
    float weight = 0.0f;
    for (int i = 0; i < gallery->object_count(); ++i) {
        parameters_t const p = parse_parameters(gallery->object_at(i).string);
        weight += p.w;
        read.append(p);
    }
    // The weights are added in the same order as in weighted_score(), so the sum tested here is
    // the later divisor. Weights 2 and -2 are refused although neither is zero.
    if (weight == 0.0f) VMK_RAISE(ERR_INVALID_CLASSIFIER, "the exemplar weights sum to zero");
    exemplars = std::move(gallery);
    parameters = read;
}

Classifier::~Classifier() = default;

bool has_classification_score(Object const& face, std::string const& name) {
    return face.named_values.count(name) != 0;
}

float get_classification_score(Object const& face, std::string const& name) {
    return std::bit_cast<float>(face.named_values.at(name));
}

void set_classification_score(Object& face, std::string const& name, float score) {
    // The bits are kept, not the number: 1.0f is stored as the integer 1065353216. An existing
    // score of this name is overwritten.
    face.named_values[name] = std::bit_cast<std::int32_t>(score);
}

void Classifier::classify(Gallery& gallery, Classification_Matrix const& matrix) const {
    int const type = int(gallery.self_similarity_matrix().recognizer()->type());
    Array<int> const exemplar_ids = exemplars->get_object_id_list();
    Array<float> similarities(exemplar_ids.size());
    for (int a = 0; a < gallery.object_count(); ++a) {
        int const face_id = gallery.object_id_at(a);
        Object& face = *gallery.object(face_id);
        // A face that already has a score keeps it, even if the matrix has changed since. Skipped
        // faces still own a matrix column.
        if (has_classification_score(face, name) || face.templates.count() == 0 || face.template_type != type)
            continue;
        for (int i = 0; i < exemplar_ids.size(); ++i)
            similarities[i] = matrix.get_score(exemplar_ids[i], face_id);
        set_classification_score(face, name, weighted_score(parameters, similarities));
    }
}

std::string Classifier::file_path(std::string const& name, std::string const& models_folder,
                                  std::string const& models_subfolder, int recognizer_type) {
    return models_folder + "/" + models_subfolder + "/" + type_folder(recognizer_type) + "/" + name + ".bin";
}

Classifier::parameters_t Classifier::parse_parameters(std::string const& text) {
    parameters_t p{};
    // The labels must appear in exactly this order. A string that ends after s gives 3, a wrong
    // first label gives 0 and an empty string gives EOF, so one comparison covers them all.
    if (std::sscanf(text.c_str(), "p=%f,w=%f,s=%f,o=%f", &p.p, &p.w, &p.s, &p.o) != 4)
        ::raise_exception(ERR_INVALID_CLASSIFIER, "Classifier", __FILE__, 63);
    return p;
}

float Classifier::weighted_score(Array_List<parameters_t> const& parameters,
                                 Array<float> const& similarities) {
    float sum = 0.0f, weight = 0.0f;
    for (int i = 0; i < parameters.count(); ++i) {
        parameters_t const& p = parameters[i];
        // For p=1, w=2, s=0.5, o=0.25 and similarity 0.8, x is 0.4 - 0.25 = 0.15. Tests compare
        // results exactly, so regrouping these operations can break them.
        float const x = (p.s * p.p) * similarities[i] - p.o;
        weight += p.w;
        sum += p.w * x;
    }
    // The weight is not checked here; the constructor does that, and direct callers must pass
    // weights with a nonzero sum.
    return sum / weight;
}

Classifier_Manager& Classifier_Manager::instance(std::string const& models_folder,
                                                 std::string const& models_subfolder) {
    static Classifier_Manager manager(models_folder, models_subfolder);
    return manager;
}

Classifier const& Classifier_Manager::get_classifier(std::string const& name, Recognizer const* recognizer) {
    int const type = recognizer != nullptr ? int(recognizer->type()) : int(TEMPLATE_TYPE_NONE);
    // Only name and type are compared, so a second recognizer of the same type gets the classifier
    // loaded with the first.
    for (Classifier const& c : classifier_cache)
        if (c.name == name && c.recognizer_type == type) return c;
    classifier_cache.emplace_back(name, models_folder, models_subfolder, recognizer);
    // A list keeps its elements in place as it grows, so references handed out earlier stay valid
    // until clear().
    return classifier_cache.back();
}
