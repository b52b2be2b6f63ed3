# Clustering, ranked lists and the survivors' copy of a similarity update, on 500 subjects and 5000 faces.
target_link_libraries(${name} PRIVATE core_clustering core_recognition)
