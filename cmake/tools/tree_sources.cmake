# tree_sources(<out> <top folder>...): the C++ sources (.h .hpp .cpp .inc)
# below the given top folders of ROOT, relative to ROOT. For the checks run
# with -P; the build folders are never looked at.
function(tree_sources out)
  set(sources "")
  foreach(top IN LISTS ARGN)
    if(IS_DIRECTORY "${ROOT}/${top}")
      file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${ROOT}"
        "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.hpp" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.inc")
      list(APPEND sources ${found})
    endif()
  endforeach()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()
