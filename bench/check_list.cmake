# The ctest check of bench/run.sh --list: every benchmark program that the build makes is listed with at
# least one row, so that a new benchmark cannot be left out of the table.
#   cmake -DRUN=<bench/run.sh> -DBUILD_DIR=<build tree> -DBENCHMARKS=<names;...> -P check_list.cmake
execute_process(COMMAND ${RUN} --list --build-dir ${BUILD_DIR} OUTPUT_VARIABLE listed
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bench/run.sh --list failed (${status}):\n${listed}")
endif()
set(missing "")
foreach(name ${BENCHMARKS})
  if(NOT listed MATCHES "(^|\n)${name}: [1-9][0-9]* rows?\n")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "bench/run.sh --list names no rows for: ${missing}\n${listed}")
endif()
