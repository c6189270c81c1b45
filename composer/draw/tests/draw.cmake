# The text layout and the text, roll and crawl drawing on llvmpipe (fonts
# of fonts-dejavu-core), in 320 x 180 framebuffers.
if(COMMAND caldre_render_test)
  caldre_render_test(composer_textdraw_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/textdraw_test.cpp
    LIBS caldre_composer_draw)
  if(TARGET composer_textdraw_test)
    target_include_directories(composer_textdraw_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
    add_test(NAME composer_textdraw_none_test COMMAND composer_textdraw_test --gtest_filter=*NoFont*)
    set_tests_properties(composer_textdraw_none_test PROPERTIES LABELS "unit" TIMEOUT 600
      ENVIRONMENT "LP_NUM_THREADS=2;CALDRE_TEST_NO_FONTS=1;FONTCONFIG_FILE=${CMAKE_SOURCE_DIR}/tests/support/nofonts.conf")
  endif()
endif()

# Drawing against client threads and a concurrent build.
if(COMMAND caldre_render_test)
  caldre_render_test(composer_textdraw_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
    LIBS caldre_composer_draw
    LABELS threading)
  if(TARGET composer_textdraw_threads_test)
    target_include_directories(composer_textdraw_threads_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
  endif()
endif()

# The scene drawer, tickers and queued views on llvmpipe in 320 x 180 (and
# odd-sized) framebuffers.
if(COMMAND caldre_render_test)
  caldre_render_test(composer_scenedraw_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenedraw_test.cpp
    LIBS caldre_composer_draw)
  if(TARGET composer_scenedraw_test)
    target_include_directories(composer_scenedraw_test PRIVATE "${CMAKE_SOURCE_DIR}/framework/render/tests")
  endif()
endif()
