# The face library's DATA form against plain copies and against nlohmann-json's CBOR.
target_link_libraries(${name} PRIVATE core_io)
find_path(VL_NLOHMANN_INCLUDE nlohmann/json.hpp)
target_include_directories(${name} SYSTEM PRIVATE ${VL_NLOHMANN_INCLUDE})
