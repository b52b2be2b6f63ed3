# The recognition quantizer trees and model files on a full-size synthetic model from the generator.
target_link_libraries(${name} PRIVATE core_recognition_models)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
