# Sources that stay out of the unity batches of a CMAKE_UNITY_BUILD: each defines a file-local name (anonymous
# namespace, static function, test fixture) that another source of its target defines too, or depends on a
# using-declaration that would leak into its batch neighbours, or defines a macro that must come before the
# first include of the headers it changes (OPENSSL_SUPPRESS_DEPRECATED: a batch neighbour may include them
# first), or (KeysOtherFile_test) checks that another source file holds its own copy of a constant. Paths are
# relative to the source root. Listing a file here costs that file its own compiler run: the headers its batch
# neighbours share are parsed and their inline functions compiled once more. A test source therefore encloses
# its helpers and cases in a namespace named after the file ("<file>_cases"), which keeps its names apart from
# every other source of its batch, instead of being listed here.
set(vl_unity_excluded_sources
  InternalLibs/applog/tests/assert_test.cpp
  InternalLibs/comm/src/ssl_keys.cpp
  InternalLibs/comm/tests/ssl_keys_test.cpp
  InternalLibs/comm/tests/ssl_text_test.cpp
  VLEngine/Data/tests/KeysOtherFile_test.cpp
  production/core/detection/models/detection_model_meta_data.cpp
)

function(vl_apply_unity_exclusions)
  vl_targets_of_type(${PROJECT_SOURCE_DIR}
                     "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" built_targets)
  set(files)
  foreach(f ${vl_unity_excluded_sources})
    list(APPEND files ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  if(files AND built_targets)
    set_source_files_properties(${files} TARGET_DIRECTORY ${built_targets}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
