# Formats, channel buffers, resamplers and the timed audio buffer.
caldre_add_test(audio_format_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioformat_test.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_channelsbuffer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channelsbuffer_test.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_resampler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resampler_test.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_buffer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiobuffer_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/alloccount.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_buffer_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiobuffer_threads_test.cpp
  LIBS caldre_audioproc
  LABELS threading)
caldre_add_test(audio_meters_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meters_test.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_mix_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mix_test.cpp
  LIBS caldre_audioproc)
caldre_add_test(audio_converter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter_test.cpp
  LIBS caldre_audioproc)
