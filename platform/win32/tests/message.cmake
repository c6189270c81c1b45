# Message queues and windows.
caldre_add_test(win32_message_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
  LIBS caldre_win32
  LABELS threading)
target_include_directories(win32_message_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
