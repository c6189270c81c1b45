# Writes the source file of one resource table for caldre_add_resources:
#   cmake -DLIST=<list> -DOUTPUT=<file.cpp> -P embed_resources.cmake
# The list holds three lines per resource: id, type, absolute file name.
file(STRINGS "${LIST}" items)
list(LENGTH items n)
math(EXPR last "${n} - 1")

# An integer ("123" or "#123") becomes {nullptr, 123}, a name {u"NAME", 0}.
function(_resource_key value out)
  if(value MATCHES "^#?([0-9]+)$")
    math(EXPR number "${CMAKE_MATCH_1}")
    set(${out} "nullptr, ${number}" PARENT_SCOPE)
  else()
    set(${out} "u\"${value}\", 0" PARENT_SCOPE)
  endif()
endfunction()

set(data "")
set(entries "")
set(index 0)
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET items ${i} id)
  list(GET items ${j} type)
  list(GET items ${k} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND data "// ${file}\nalignas(16) const unsigned char kData${index}[] = {\n${bytes}};\n\n")
  _resource_key("${type}" typeKey)
  _resource_key("${id}" nameKey)
  string(APPEND entries "    {${typeKey}, ${nameKey}, kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Module resources, written by caldre_add_resources; do not edit.
#include <win32/resource.h>

namespace {

${data}const CaldreResourceEntry kEntries[] = {
${entries}};

// Registers the table with the module's base when the module is loaded and
// takes it back when the module is unloaded.
struct ResourceTable {
  ResourceTable() { CaldreResourceTableRegister(kEntries, sizeof kEntries / sizeof kEntries[0]); }
  ~ResourceTable() { CaldreResourceTableUnregister(kEntries); }
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
};
const ResourceTable kTable;

}  // namespace
")
file(WRITE "${OUTPUT}" "${text}")
