# The Direct3D 11 library on the software device, with the runtime module's
# shared device and texture pool through a manifest beside the test.
caldre_add_test(render_dx11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dx11_test.cpp
  LIBS caldre_render_dx caldre_video)
if(TARGET render_dx11_test)
  add_dependencies(render_dx11_test Korvane.Runtime.x64)
  caldre_media_test(render_dx11_test)
  file(GENERATE OUTPUT "$<TARGET_FILE:render_dx11_test>.manifest" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<assembly manifestVersion=\"1.0\">
  <assemblyIdentity name=\"render_dx11_test\" version=\"1.0.0.0\"/>
  <file name=\"$<TARGET_FILE:Korvane.Runtime.x64>\">
    <comClass clsid=\"{E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}\" description=\"KXFactory Class\" threadingModel=\"Free\"/>
    <comClass clsid=\"{CDBD534A-F00D-4823-A140-E0E35D972F6C}\" description=\"KXConverter Class\" threadingModel=\"Free\"/>
  </file>
</assembly>
")
endif()
