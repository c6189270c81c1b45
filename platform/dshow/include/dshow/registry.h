// The filter registry of the subset, as engine code may ask it: whether a
// class identifier names a filter (one of the subset's own filters, or a
// class registered as an instance of a filter category under
// Software\Classes\CLSID\{category}\Instance). Class identifiers that come
// from data (decoder tables, graph files) are created only when this says
// yes.
#pragma once

#include <strmif.h>

STDAPI_(BOOL) DshowFilterClassRegistered(REFCLSID clsid);
