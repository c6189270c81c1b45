# The Direct3D 11 library on the software device, with the runtime module's
# shared device and texture pool through a manifest beside the test.
caldre_add_test(render_dx11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dx11_test.cpp
  LIBS caldre_render_dx caldre_video)
if(TARGET render_dx11_test)
  add_dependencies(render_dx11_test Korvane.Runtime.x64)
  caldre_media_test(render_dx11_test)
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/render_dx11_test.manifest" MODULES Korvane.Runtime.x64)
  add_custom_target(render_dx11_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/render_dx11_test.manifest")
  add_dependencies(render_dx11_test render_dx11_test_manifest)
endif()
