# Tests of the page engine: the pure parts by tables, and pages rendered from
# local files by the real WPE WebKit on llvmpipe (headless, no network).
caldre_add_test(browser_pure_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_pure_test.cpp
  LIBS caldre_browser)
target_include_directories(browser_pure_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(browser_pure_test PRIVATE PkgConfig::WPEWEBKIT)

caldre_add_test(browser_page_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_page_test.cpp
  LIBS caldre_browser
  LABELS threading)
add_dependencies(browser_page_test overlayhost)
target_compile_definitions(browser_page_test PRIVATE
  CALDRE_OVERLAYHOST_DIR="$<TARGET_FILE_DIR:overlayhost>")
# Each page starts web processes of its own: one such program at a time.
set_tests_properties(browser_page_test PROPERTIES RESOURCE_LOCK webkit)
set_tests_properties(browser_page_test PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
