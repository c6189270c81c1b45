# Checks that every class is registered in one place (docs/architecture.md,
# docs/com.md "One place to register a class"): its registration macro
# (DECLARE_REGISTRY_CLASS, DECLARE_REGISTRY_CLASS_EX, DECLARE_REGISTRY_KEYS,
# DECLARE_NO_REGISTRY) beside its module's OBJECT_ENTRY line. A source that
# writes a class's UpdateRegistry or kClassRegistration by hand says the
# class's registration texts a second time, and fails with its file and line.
# The macros' own home, platform/com, is not looked at.
#
# Run as a test: cmake -DROOT=<source folder> -P check_registration.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_registration.cmake")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/tree_sources.cmake")
tree_sources(sources platform typelib framework outside composer overlay overlayhost devices capture host tests bench)

set(violations "")
set(checked 0)
foreach(source IN LISTS sources)
  if(source MATCHES "^platform/com/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${ROOT}/${source}" lines REGEX "(UpdateRegistry[ \t]*\\(|kClassRegistration)")
  if(NOT lines)
    continue()
  endif()
  # The line numbers, for the message (semicolons left out: lines become
  # list items).
  file(READ "${ROOT}/${source}" text)
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "\n" ";" all "${text}")
  set(number 0)
  foreach(line IN LISTS all)
    math(EXPR number "${number} + 1")
    if(line MATCHES "(UpdateRegistry[ \t]*\\(|kClassRegistration)")
      string(STRIP "${line}" shown)
      list(APPEND violations "${source}:${number}: ${shown}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Registration written by hand (use the class's registration macro):\n  ${text}")
endif()
message(STATUS "${checked} files: every class is registered by its registration macro")
