# EBU R128 loudness: the EBU test cases, the output step, and libebur128 as
# an oracle (tests only).
caldre_add_test(audio_loudness_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/loudness_test.cpp
  LIBS caldre_audioproc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALDRE_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
caldre_add_test(audio_ebur128_oracle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ebur128_oracle_test.cpp
  LIBS caldre_audioproc PkgConfig::CALDRE_EBUR128)
caldre_add_test(audio_outputstep_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outputstep_test.cpp
  LIBS caldre_audioproc)
if(TARGET audio_outputstep_test)
  # The test frame builds on the runtime tests' fake frame.
  target_include_directories(audio_outputstep_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/runtime/tests")
endif()
