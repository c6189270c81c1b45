// COM identity of two interface pointers.
#include "runtime/pairlist.h"

bool UnknownPtrIsEqualObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  const bool asked = SUCCEEDED(a->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&ua))) &&
                     SUCCEEDED(b->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&ub)));
  const bool same = asked && ua && ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}
