# Cables between cards: a loopback carries what was played, a player far
# ahead of its reader loses nothing, and waits whose other end is gone end at
# their time-out.
caldre_add_test(simcard_cable_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cable_test.cpp
  LIBS caldre_simcard caldre_typelib
  LABELS threading)
