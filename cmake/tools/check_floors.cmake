# Checks that no include runs up a floor (docs/architecture.md):
#
#   platform -> typelib -> framework -> modules -> host
#
# Run as a test: cmake -DROOT=<source folder> -P check_floors.cmake
#
# Every folder "<anything>/include/<name>/" of the tree is an include root
# "<name>/" of the floor its path starts with. A source file (under its
# floor's folder, tests included) may include roots of its own floor and the
# floors below; tests may also include the type library. Inside the framework, runtime/ comes first, then proptree/,
# then object/, then every other framework library. A module may include the
# include roots of no other module. Includes without a folder ("windows.h",
# "atlbase.h", a file's own neighbours) are not looked at: the build's
# include paths already keep them to the target's own and lower libraries.
# The host's own files are checked against their rows (below).
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_floors.cmake")
endif()

set(module_folders outside composer overlay overlayhost devices capture)

# The floor of a path relative to ROOT (empty when it belongs to none), and
# for modules the module it lies in ("outside/runtime", "devices/framework").
function(floor_of path out_floor out_module)
  string(REGEX MATCH "^[^/]+" top "${path}")
  set(module "")
  if(top STREQUAL "platform")
    set(floor 0)
  elseif(top STREQUAL "typelib")
    set(floor 10)
  elseif(top STREQUAL "framework")
    string(REGEX MATCH "^framework/([^/]+)" unused "${path}")
    set(library "${CMAKE_MATCH_1}")
    if(library STREQUAL "runtime")
      set(floor 20)
    elseif(library STREQUAL "proptree")
      set(floor 21)
    elseif(library STREQUAL "object")
      set(floor 22)
    else()
      set(floor 23)
    endif()
  elseif(top IN_LIST module_folders)
    set(floor 30)
    string(REGEX MATCH "^[^/]+/[^/]+" module "${path}")
    # One module each, whatever their inner folders (the composer module is
    # built from composer/sources, composer/output and the parts to come).
    if(top STREQUAL "overlay" OR top STREQUAL "overlayhost" OR top STREQUAL "composer")
      set(module "${top}")
    endif()
  elseif(top STREQUAL "host")
    set(floor 40)
  else()
    set(floor "")
  endif()
  set(${out_floor} "${floor}" PARENT_SCOPE)
  set(${out_module} "${module}" PARENT_SCOPE)
endfunction()

# The sources of the floors.
include("${CMAKE_CURRENT_LIST_DIR}/tree_sources.cmake")
tree_sources(sources platform typelib framework ${module_folders} host)

# Include roots and where they live.
set(roots "")
foreach(header IN LISTS sources)
  if(NOT header MATCHES "^(.*)/include/([^/]+)/")
    continue()
  endif()
  set(owner "${CMAKE_MATCH_1}")
  set(root "${CMAKE_MATCH_2}")
  if(NOT root IN_LIST roots)
    list(APPEND roots "${root}")
    floor_of("${owner}" floor module)
    set(root_floor_${root} "${floor}")
    set(root_module_${root} "${module}")
    set(root_owner_${root} "${owner}")
  endif()
endforeach()

set(violations "")
set(checked 0)
foreach(source IN LISTS sources)
  floor_of("${source}" floor module)
  if(floor STREQUAL "")
    continue()
  endif()
  # Tests may also include the type library (header-only; the header tests
  # of the platform compile it beside the system's headers).
  if(source MATCHES "/tests/" AND floor LESS 10)
    set(floor 10)
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^/>\"]+/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^/>\"]+)/")
      continue()
    endif()
    set(root "${CMAKE_MATCH_1}")
    if(NOT root IN_LIST roots OR "${root_floor_${root}}" STREQUAL "")
      continue()
    endif()
    set(to "${root_floor_${root}}")
    if(to GREATER floor)
      list(APPEND violations "${source}: ${line}  (${root}/ belongs to ${root_owner_${root}}, a higher floor)")
    # The device framework is compiled into every device plug-in: the card
    # plug-ins and the screen capture may include it.
    elseif(to EQUAL 30 AND NOT module STREQUAL root_module_${root}
           AND NOT (root_module_${root} STREQUAL "devices/framework" AND source MATCHES "^(devices|capture)/"))
      list(APPEND violations "${source}: ${line}  (${root}/ belongs to another module, ${root_owner_${root}})")
    endif()
  endforeach()
endforeach()

# Inside the host: a file includes files of its own row or below
# (docs/architecture.md, "Inside the host"). Files not listed are not looked at.
set(host_rows
  "errors unique_fd"
  "host_ui host_services host_waits"
  "logger platform_glue cmdline"
  "framework_binding libs object_tables event_sinks"
  "timing clients line_server request family_helpers"
  "engine_server families status_text object_steps playlist renderer chargen overlayhtml preview live mixer writer"
  "engine_host"
  "ui main")
set(rank 0)
foreach(row IN LISTS host_rows)
  string(REPLACE " " ";" stems "${row}")
  foreach(stem IN LISTS stems)
    set(host_rank_${stem} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
foreach(source IN LISTS sources)
  if(NOT source MATCHES "^host/(src|app)/")
    continue()
  endif()
  get_filename_component(stem "${source}" NAME_WE)
  if(NOT DEFINED host_rank_${stem})
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"/]+)\"" unused "${line}")
    get_filename_component(included "${CMAKE_MATCH_1}" NAME_WE)
    if(DEFINED host_rank_${included} AND host_rank_${included} GREATER host_rank_${stem})
      list(APPEND violations "${source}: ${line}  (${included} is on a higher row of the host)")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes that run up a floor or into another module:\n  ${text}")
endif()
list(LENGTH roots root_count)
message(STATUS "${checked} files, ${root_count} include roots: no include runs up a floor")
