# The face library's cascade stage kernels and arbitrator.
target_link_libraries(${name} PRIVATE core_detection)
