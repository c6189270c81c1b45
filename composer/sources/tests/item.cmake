# Items, breaks and their XML entries with stand-in sources and a recording
# container (KLive and KPlaylist registered as stand-ins in the program).
caldre_add_test(composer_item_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/item_test.cpp
  LIBS caldre_composer_sources
  LABELS threading)
