# Rigs loaded, run and judged in the three clock modes: faults, misuse,
# poisoning, claims across processes.
add_executable(simcard_claim_helper ${CMAKE_CURRENT_LIST_DIR}/claim_helper.cpp)
target_link_libraries(simcard_claim_helper PRIVATE caldre_simcard)
set_target_properties(simcard_claim_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

caldre_add_test(simcard_rig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_test.cpp
  LIBS caldre_simcard caldre_typelib
  LABELS threading)
add_dependencies(simcard_rig_test simcard_claim_helper)
