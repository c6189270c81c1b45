# Services other subsystems take from the runtime.
caldre_add_test(runtime_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
  LIBS caldre_runtime caldre_com
  LABELS threading)
