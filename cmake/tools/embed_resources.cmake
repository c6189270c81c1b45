# Writes the source file of one resource table for caldre_add_resources:
#   cmake -DLIST=<list> -DOUTPUT=<file.cpp> -P embed_resources.cmake
# The list holds three lines per resource: id, type, absolute file name.
#
# The bytes are taken in by the assembler (.incbin), so a file of megabytes
# costs no more to build than a small one. The source names each file's
# SHA-256 in a string that the compiler sees: a changed file changes the
# source, so the object is built again (also through ccache, which cannot see
# into .incbin).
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
set(hashes "")
set(index 0)
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET items ${i} id)
  list(GET items ${j} type)
  list(GET items ${k} file)
  file(SIZE "${file}" size)
  file(SHA256 "${file}" sha)
  string(REPLACE "\\" "\\\\\\\\" path "${file}")
  string(REPLACE "\"" "\\\\\"" path "${path}")
  set(symbol "caldre_resource_data_${index}")
  string(APPEND data "// ${file}
extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${symbol}[];
__asm__(\".pushsection .rodata.${symbol}, \\\"a\\\"\\n\"
        \".balign 16\\n\"
        \".local ${symbol}\\n\"
        \".type ${symbol}, @object\\n\"
        \"${symbol}:\\n\"
        \".incbin \\\"${path}\\\"\\n\"
        \".byte 0\\n\"
        \".size ${symbol}, . - ${symbol}\\n\"
        \".popsection\\n\");
")
  string(APPEND hashes "    \"${sha} ${size} ${file}\\n\"\n")
  _resource_key("${type}" typeKey)
  _resource_key("${id}" nameKey)
  string(APPEND entries "    {${typeKey}, ${nameKey}, ${symbol}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Module resources, written by caldre_add_resources; do not edit.
#include <win32/resource.h>

${data}
namespace {

// The contents embedded above (SHA-256, size, file).
[[maybe_unused]] const char kContents[] =
${hashes}    \"\";

const CaldreResourceEntry kEntries[] = {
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
