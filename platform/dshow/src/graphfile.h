// Graph files: the filters of a graph (class, name, the file a source
// reads, the filter's own saved state) and its connections (pin ids and
// media types), in the stream "ActiveMovieGraph" of a compound file.
#pragma once

#include <string>
#include <vector>

#include "internal.h"

namespace caldre::dshow {

struct GraphFileFilter {
  CComPtr<IBaseFilter> filter;
  std::u16string name;
};

// Limits of what a graph file may hold (a file over them is refused).
inline constexpr uint32_t kGraphFileMaxFilters = 256;
inline constexpr uint32_t kGraphFileMaxConnections = 1024;
inline constexpr uint32_t kGraphFileMaxText = 4096;       // characters
inline constexpr uint32_t kGraphFileMaxBlock = 1u << 20;  // bytes of a filter's data or a format block

HRESULT GraphFileSave(IStream* stream, const std::vector<GraphFileFilter>& filters);
// Adds the file's filters to the graph and connects them; `added` lists
// what was added (the caller removes it on failure).
HRESULT GraphFileLoad(IStream* stream, IFilterGraph* graph, std::vector<CComPtr<IBaseFilter>>* added);

}  // namespace caldre::dshow
