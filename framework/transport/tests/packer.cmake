# The transport tests run on frames of the runtime module, found through a
# manifest beside each test program.
function(transport_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS" ${ARGN})
  caldre_add_test(${name} SOURCES ${T_SOURCES} LIBS caldre_transport LABELS ${T_LABELS})
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/${name}.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(${name}_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/${name}.manifest")
  add_dependencies(${name} ${name}_manifest)
endfunction()

transport_test(transport_packer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packer_test.cpp LABELS threading)
transport_test(transport_audioinput_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioinput_test.cpp LABELS threading)
transport_test(transport_source_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_test.cpp LABELS threading)
transport_test(transport_outputchannel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outputchannel_test.cpp LABELS threading)
caldre_add_test(transport_deq_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deq_test.cpp LIBS caldre_transport LABELS threading)
caldre_add_test(transport_frc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frc_test.cpp LIBS caldre_transport)
transport_test(transport_statistics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/statistics_test.cpp)
transport_test(transport_format_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp)
transport_test(transport_common_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp)
