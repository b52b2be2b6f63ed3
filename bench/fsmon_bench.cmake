# The folder monitor against find(1) over the same tree.
target_link_libraries(${name} PRIVATE fsmon)
