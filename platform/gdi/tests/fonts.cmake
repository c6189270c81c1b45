# Fonts, outlines and shaping against the DejaVu files read directly with
# fontconfig and FreeType (tests/support/fontfiles.h); one case runs many
# threads at once.
caldre_add_test(gdi_fonts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fonts_test.cpp
  LIBS caldre_gdi PkgConfig::CALDRE_GDI_FONTS
  LABELS threading)
# The same program with fontconfig seeing no font file at all.
if(TARGET gdi_fonts_test)
  add_test(NAME gdi_fonts_none_test COMMAND gdi_fonts_test --gtest_filter=Fonts.NoFontsAtAll)
  set_tests_properties(gdi_fonts_none_test PROPERTIES LABELS "unit" TIMEOUT 600
    ENVIRONMENT "CALDRE_TEST_NO_FONTS=1;FONTCONFIG_FILE=${CMAKE_SOURCE_DIR}/tests/support/nofonts.conf")
endif()
