# Handle values that were never handed out, and pulses racing waiters that
# look at their objects themselves.
foreach(prog IN ITEMS handle_values pulse_race)
  caldre_add_test(win32_${prog}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${prog}_test.cpp
    LIBS caldre_win32
    LABELS threading)
  target_include_directories(win32_${prog}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endforeach()
