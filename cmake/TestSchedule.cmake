# The order of a parallel test run. ctest starts the entries with the highest COST first and the rest in
# the order they are registered; on a two-core machine an entry of several minutes that starts last
# leaves one core idle while it runs, so the long entries carry their cost here. The figures are seconds
# of a sanitizer build's run on a loaded machine; only their order matters.

# Cases that take most of their binary's time run as entries of their own, "<binary>/<Suite.Case>",
# beside the binary's shards, which leave them out: <binary> <Suite.Case> <seconds>.
set(vl_long_test_cases
  comm_tests RpcClients.PythonJsonClientChecksPipelinedCalls 200
  Data_tests LibMerge.LongParentChains 150
  Data_tests LibrarySummaries.GeneratedLibraryAgreesWithPython 100
  VLEngine_tests EngineProcess.AccountLinkRoad 45
  VLEngine_tests BackupRoad.BackupRestoreToAFreshHome 240
  VLEngine_tests FaceDetectionRoad.TwentyPhotosGetTheirFaces 60
  VLEngine_tests FaceDetectionRoad.KilledWhileDetectingAndStartedAgain 150
  VLEngine_tests FaceDetectionRoad.PausedAndResumedThroughTheInterface 40
  VLEngine_tests FaceRecognitionRoad.NamedFacesGiveSuggestionsForTheirIdentity 60
  json_tests Amf3PullEncoder.ValuesKnownWholeGiveThePiecesOfTheirSources 30
  json_tests JsonStreamEncoder.PullPiecesDoNotDependOnHowTheValueIsHeld 25)

# Other long entries: <entry> <seconds>. vl_register_gtest applies them to the gtest entries; a folder
# that registers its own entries calls vl_apply_test_costs() after them.
set(vl_test_costs
  Data_tests/2of2 300
  Data_tests/1of2 300
  Logic_tests/1of4 200
  Logic_tests/2of4 200
  Logic_tests/3of4 200
  Logic_tests/4of4 200
  VLEngine_tests/2of2 180
  core_detection_tests/1of2 150
  core_detection_tests/2of2 110
  visimark_sdk_objects_tests 100
  VLEngine_tests/1of2 95
  core_recognition_tests/2of4 80
  core_detection_threaded_tests/2of2 70
  comm_tests/2of6 70
  facegen_smoke 70
  detection_probe_faces_match_the_pose_reference 65
  core_detection_threaded_tests/1of2 65
  detection_probe_always_raw_lists_follow_the_level_structure 60
  detection_probe_thread_count_does_not_change_the_output 40
  core_recognition_models_tests/1of2 40
  detection_probe_arbitrated_lists_match_the_reference 40
  comm_tests/5of6 40
  core_image_transformation_tests/1of2 35
  core_recognition_tests/4of4 35
  landmark_probe_profile 35
  comm_tests/1of6 30
  core_recognition_tests/3of4 30
  comm_tests/6of6 30
  landmark_probe_pose_from_landmarks 30
  core_recognition_models_tests/2of2 30
  facegen_presets 30
  facegen_toy 25
  landmark_probe_frontal 25
  landmark_probe_half_profile 25
  detection_probe_coarse_to_fine_searches_exactly_the_merged_squares 25
  comm_tests/4of6 25
  json_tests/1of2 20
  core_image_transformation_tests/2of2 20
  detection_model_io 20)
