caldre_add_test(win32_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_convert_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/text_format_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/text_wcs_test.cpp
  LIBS caldre_win32)
