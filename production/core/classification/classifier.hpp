#pragma once

// Classifier: one attribute of a person (child, male, sunglasses) scored from a face's recognition
// similarities to a small gallery of exemplar faces. Each exemplar's face string holds its parameters as
// "p=%f,w=%f,s=%f,o=%f"; a face scores sum_i w_i ((s_i p_i) sim_i - o_i) / sum_i w_i, in single precision
// in exemplar order.
//
// - A classifier is data: the file <models folder>/<subfolder>/<type folder>/<name>.bin holds a stored
//   gallery ("DATA" form), read with the asking gallery's recognizer. The type folder is "frontal",
//   "multi-pose" or "fast_multi-pose" for the three recognizer types that compare faces, empty otherwise.
// - Loading refuses (ERR_INVALID_CLASSIFIER) a face string without four numbers and exemplar weights that
//   sum to zero (also no exemplars), which would divide by zero when scoring.
// - Copies share the exemplar gallery and the parameters; a classifier never changes after loading.

#include <array>
#include <list>
#include <memory>
#include <string>

#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Classification_Matrix;
class Gallery;
class Object;
class Recognizer;

// A face's attribute scores live in its named values under the classifier's name, each float held by its
// 32 bits. has_classification_score says whether the face has one.
bool has_classification_score(Object const& face, std::string const& name);
float get_classification_score(Object const& face, std::string const& name);
void set_classification_score(Object& face, std::string const& name, float score);

// The classifier names the library knows, shared by every user.
inline constexpr char classifier_child[] = "classifier_child";
inline constexpr char classifier_male[] = "classifier_male";
inline constexpr char classifier_sunglasses[] = "classifier_sunglasses";
inline constexpr std::array<char const*, 3> classifier_names = {classifier_child, classifier_male,
                                                                classifier_sunglasses};

class Classifier {
  public:
    // Stored in this order; the face string names them p, w, s, o.
    struct parameters_t {
        float s, p, o, w;
    };

    // Loads the classifier file for the recognizer's type. Read errors of the file and of the stored
    // gallery pass through; ERR_INVALID_CLASSIFIER as above.
    Classifier(std::string const& name, std::string const& models_folder, std::string const& models_subfolder,
               Recognizer const* recognizer);
    virtual ~Classifier();

    // Scores every face of the gallery that has no score of this name yet, holds templates and has the
    // gallery recognizer's template type, from the matrix (current, built on this classifier's exemplars
    // and this gallery).
    void classify(Gallery& gallery, Classification_Matrix const& matrix) const;

    static std::string file_path(std::string const& name, std::string const& models_folder,
                                 std::string const& models_subfolder, int recognizer_type);
    // The four parameters of a face string; text after the fourth value is ignored.
    static parameters_t parse_parameters(std::string const& text);
    // The weighted mean over the exemplars, similarities in exemplar order.
    static float weighted_score(Array_List<parameters_t> const& parameters, Array<float> const& similarities);

    std::string name;
    std::shared_ptr<Gallery const> exemplars;
    int recognizer_type = 0;
    Array_List<parameters_t> parameters;
};

// The process-wide cache of loaded classifiers, one per name and recognizer type, in order of first use.
// The first instance() call fixes the folders (the library's set-up assigns models_folder afterwards);
// clear() empties the cache at finalisation. No lock: one caller at a time.
class Classifier_Manager {
  public:
    static Classifier_Manager& instance(std::string const& models_folder,
                                        std::string const& models_subfolder);
    virtual ~Classifier_Manager() = default;

    // The cached classifier for the name and the recognizer's type, loaded on first use; a failed load
    // caches nothing, so the next call reads the file again.
    Classifier const& get_classifier(std::string const& name, Recognizer const* recognizer);
    void clear() { classifier_cache.clear(); }

    std::string models_folder;
    std::string models_subfolder;
    std::list<Classifier> classifier_cache;

  private:
    Classifier_Manager(std::string folder, std::string subfolder)
        : models_folder(std::move(folder)), models_subfolder(std::move(subfolder)) {}
};
