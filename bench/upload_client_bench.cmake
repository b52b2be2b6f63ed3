# The upload service client's set upload against a recording double of the service, beside the rendering
# and thumbnail reads it is made of.
target_link_libraries(${name} PRIVATE Logic Data dba applog comm json cvext Boost::filesystem)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
