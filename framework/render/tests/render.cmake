# GL tests render on Mesa's llvmpipe without a display; a few rasteriser
# threads are plenty for their small pictures.
function(caldre_render_test name)
  caldre_add_test(${name} ${ARGN})
  if(TARGET ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "LP_NUM_THREADS=2;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_LIST_DIR}")
  endif()
endfunction()

# Contexts, their windows and threads.
caldre_render_test(render_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
  LIBS caldre_render
  LABELS threading)

# Textures, framebuffers, buffer objects and pixel-buffer transfers.
caldre_render_test(render_texture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_test.cpp
  LIBS caldre_render)

# Shader programs.
caldre_render_test(render_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
  LIBS caldre_render)

# Frame upload and download.
caldre_render_test(render_upload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LIBS caldre_render)
caldre_render_test(render_download_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  LIBS caldre_render)

# The image store's textures, registry and trimming.
caldre_render_test(render_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS caldre_render)

# The image store's loading, its loader thread and upload budget (the shape
# masks are this program's resources); the preview window's input
# forwarding.
find_package(PNG REQUIRED)
caldre_render_test(render_stillstore_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stillstore_test.cpp
  LIBS caldre_render PNG::PNG
  LABELS threading)
if(TARGET render_stillstore_test)
  caldre_add_still_resources(render_stillstore_test)
endif()

# The filter buffers' mask pass, shape options.
caldre_render_test(render_filter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_test.cpp
  LIBS caldre_render)
caldre_add_test(render_shape_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shape_test.cpp
  LIBS caldre_render)

# Without usable GL: no EGL vendor at all, and a driver without framebuffer
# objects.
caldre_add_test(render_unusable_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unusable_test.cpp
  LIBS caldre_render)
if(TARGET render_unusable_test)
  set_tests_properties(render_unusable_test PROPERTIES
    ENVIRONMENT "CALDRE_TEST_UNUSABLE_GL=no-display;__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/none.json")
  add_test(NAME render_unusable_nofbo_test COMMAND render_unusable_test)
  set_tests_properties(render_unusable_nofbo_test PROPERTIES LABELS "unit" TIMEOUT 600
    ENVIRONMENT "CALDRE_TEST_UNUSABLE_GL=no-fbo;LP_NUM_THREADS=2;MESA_EXTENSION_OVERRIDE=-GL_EXT_framebuffer_object;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_mesa.supp")
endif()

# Outline fonts: creation, glyph boxes, shaped drawing and measuring, the
# font cache's keys, the transforms; two draw threads making fonts at once.
caldre_render_test(render_font_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp
  LIBS caldre_render
  LABELS threading)
if(TARGET render_font_test)
  add_test(NAME render_font_none_test COMMAND render_font_test --gtest_filter=GLTest.NoFontsAtAll)
  set_tests_properties(render_font_none_test PROPERTIES LABELS "unit" TIMEOUT 600
    ENVIRONMENT "LP_NUM_THREADS=2;CALDRE_TEST_NO_FONTS=1;FONTCONFIG_FILE=${CMAKE_SOURCE_DIR}/tests/support/nofonts.conf")
endif()

# 3DS models: fixtures written by lib3ds, loading, the GL work's budget, a
# model drawn.
caldre_render_test(render_model3ds_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model3ds_test.cpp
  LIBS caldre_render ${CALDRE_LIB3DS}
  LABELS threading)

# The blur and pixelate passes of the filter buffers.
caldre_render_test(render_passes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passes_test.cpp
  LIBS caldre_render)
