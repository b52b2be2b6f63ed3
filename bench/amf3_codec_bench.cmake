# AMF3 beside JSON on the same documents, both with the engine's codecs.
target_link_libraries(${name} PRIVATE json)
