# Fonts, outlines and shaping against the DejaVu files read directly with
# fontconfig and FreeType (tests/support/fontfiles.h); one case runs many
# threads at once.
caldre_add_test(gdi_fonts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fonts_test.cpp
  LIBS caldre_gdi PkgConfig::CALDRE_GDI_FONTS
  LABELS threading)
