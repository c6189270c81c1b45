# Tests of the capture layer: each program starts its own Xvfb
# (tests/support) and lays out its windows with the tests' own X client.
add_library(caldre_capture_testclient STATIC ${CMAKE_CURRENT_LIST_DIR}/x11client.cpp)
target_include_directories(caldre_capture_testclient PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
pkg_check_modules(CAPTURE_TEST_X11 REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-render xcb-xtest xkbcommon)
target_link_libraries(caldre_capture_testclient PUBLIC caldre_win32 PkgConfig::CAPTURE_TEST_X11)

caldre_add_test(capture_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
  LIBS caldre_capture caldre_capture_testclient
  LABELS threading)

caldre_add_test(capture_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_session_test.cpp
  LIBS caldre_capture caldre_capture_testclient
  LABELS threading)

caldre_add_test(capture_compose_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_compose_test.cpp
  LIBS caldre_capture)
