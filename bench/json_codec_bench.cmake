# The streaming JSON codec against two common JSON libraries (header-only Debian packages).
target_link_libraries(${name} PRIVATE json)
find_path(VL_NLOHMANN_INCLUDE nlohmann/json.hpp)
find_path(VL_RAPIDJSON_INCLUDE rapidjson/document.h)
target_include_directories(${name} SYSTEM PRIVATE ${VL_NLOHMANN_INCLUDE} ${VL_RAPIDJSON_INCLUDE})
