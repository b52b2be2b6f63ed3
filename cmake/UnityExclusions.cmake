# Sources that stay out of the unity batches of a CMAKE_UNITY_BUILD: each defines a file-local name
# (anonymous namespace, static function, test fixture) that another source of its target defines too,
# or depends on a using-declaration that would leak into its batch neighbours, or (KeysOtherFile_test)
# checks that another source file holds its own copy of a constant. Paths are relative to the source
# root. Listing a file here only costs that file its own compiler run.
set(vl_unity_excluded_sources
  InternalLibs/applog/tests/assert_test.cpp
  InternalLibs/applog/tests/day_notice_test.cpp
  InternalLibs/applog/tests/file_sink_test.cpp
  InternalLibs/applog/tests/logger_test.cpp
  InternalLibs/applog/tests/module_test.cpp
  InternalLibs/comm/src/http_client.cpp
  InternalLibs/comm/src/http_object.cpp
  InternalLibs/comm/src/ssl_connection.cpp
  InternalLibs/comm/src/ssl_keys.cpp
  InternalLibs/comm/src/ssl_server.cpp
  InternalLibs/comm/src/upnp_port_mapping.cpp
  InternalLibs/comm/tests/event_pool_test.cpp
  InternalLibs/comm/tests/ssl_keys_test.cpp
  InternalLibs/comm/tests/upnp_mapping_test.cpp
  InternalLibs/cvext/tests/Image_test.cpp
  InternalLibs/dba/src/schema.cpp
  InternalLibs/dba/tests/expression_test.cpp
  InternalLibs/dba/tests/query_test.cpp
  InternalLibs/dba/tests/schema_test.cpp
  InternalLibs/dba/tests/table_test.cpp
  InternalLibs/dba/tests/transaction_test.cpp
  InternalLibs/dba/tests/write_test.cpp
  InternalLibs/fsmon/src/inotify_notifier.cpp
  InternalLibs/fsmon/src/monitor.cpp
  InternalLibs/fsmon/tests/notifier_test.cpp
  InternalLibs/json/src/pull_encode_json.cpp
  InternalLibs/json/src/puller.cpp
  InternalLibs/json/src/push_decode_amf3.cpp
  InternalLibs/json/src/push_encode_amf3.cpp
  InternalLibs/json/src/push_encode_json.cpp
  InternalLibs/json/src/pusher.cpp
  InternalLibs/json/tests/json_stream_decoder_test.cpp
  InternalLibs/json/tests/json_stream_encoder_test.cpp
  InternalLibs/json/tests/json_stream_pusher_test.cpp
  InternalLibs/json/tests/puller_conversion_test.cpp
  InternalLibs/json/tests/value_test.cpp
  VLEngine/Data/src/Lib_Albums.cpp
  VLEngine/Data/src/Lib_AlbumsImages.cpp
  VLEngine/Data/src/Lib_Groups.cpp
  VLEngine/Data/src/Lib_Faces.cpp
  VLEngine/Data/src/Lib_FacesImages.cpp
  VLEngine/Data/src/Lib_Images.cpp
  VLEngine/Data/src/Lib_ImagesFiles.cpp
  VLEngine/Data/src/Lib_Persons.cpp
  VLEngine/Data/src/UndoState.cpp
  VLEngine/Data/tests/AlbumOracle_test.cpp
  VLEngine/Data/tests/AlbumSummaries_test.cpp
  VLEngine/Data/tests/AlbumTree_test.cpp
  VLEngine/Data/tests/Groups_test.cpp
  VLEngine/Data/tests/FaceDetails_test.cpp
  VLEngine/Data/tests/FaceEvents_test.cpp
  VLEngine/Data/tests/Faces_test.cpp
  VLEngine/Data/tests/FacesRoundTrip_test.cpp
  VLEngine/Data/tests/Ids_test.cpp
  VLEngine/Data/tests/KeysOtherFile_test.cpp
  VLEngine/Data/tests/Persons_test.cpp
  VLEngine/Data/tests/UndoState_test.cpp
  VLEngine/Data/tests/UserDB_test.cpp
  production/core/classification/tests/gallery_classify_test.cpp
  production/core/detection/models/detection_model.cpp
  production/core/detection/models/detection_model_meta_data.cpp
  production/core/detection/models/tests/detection_model_manager_test.cpp
  production/core/detection/models/tests/model_io_test.cpp
  production/core/detection/models/tests/pose_model_meta_data_test.cpp
  production/core/detection/tests/best_face_test.cpp
  production/core/detection/tests/image_pyramid_test.cpp
  production/core/detection/tests/landmark_detector_test.cpp
  production/core/detection/tests/model_views_test.cpp
  production/core/detection/tests/object_test.cpp
  production/core/detection/tests/pose_determination_test.cpp
  production/core/detection/threaded/offline_face_detector.cpp
  production/core/detection/threaded/tests/offline_face_detector_test.cpp
  production/core/general/io/tests/dictionary_io_test.cpp
  production/core/general/io/tests/io_test.cpp
  production/core/general/io/tests/legacy_io_test.cpp
  production/core/image_transformation/image_scaler.cpp
  production/core/image_transformation/lighting_correction.cpp
  production/core/image_transformation/normalized_wavelet_transform.cpp
  production/core/image_transformation/tests/lighting_correction_test.cpp
  production/core/image_transformation/tests/normalized_wavelet_transform_test.cpp
  production/core/image_transformation/wavelet_transform.cpp
  production/core/recognition/diff_list.cpp
  production/core/recognition/models/tests/recognition_model_manager_test.cpp
  production/core/recognition/models/tests/recognition_model_test.cpp
  production/core/recognition/similarity_matrix.cpp
  production/core/recognition/tests/matrix_update_test.cpp
  production/core/recognition/tests/stored_forms_test.cpp
  production/core/recognition/tests/subject_clusters_test.cpp
  production/core/recognition/tests/subject_scores_test.cpp
  production/core/recognition/tests/template_extractor_test.cpp
  production/core/types/tests/image_raw_io_test.cpp
  production/core/types/tests/matrix_test.cpp
  production/core/types/tests/sparse_vector_test.cpp
)

# Collects every target defined in <dir> and its subfolders into <out>.
function(vl_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vl_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vl_apply_unity_exclusions)
  vl_collect_targets(${PROJECT_SOURCE_DIR} all_targets)
  set(built_targets)
  foreach(t ${all_targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND built_targets ${t})
    endif()
  endforeach()
  set(files)
  foreach(f ${vl_unity_excluded_sources})
    list(APPEND files ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  if(files AND built_targets)
    set_source_files_properties(${files} TARGET_DIRECTORY ${built_targets}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
