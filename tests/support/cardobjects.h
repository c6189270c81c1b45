// What the module tests of card plug-ins share beyond the rig (cardrig.h):
// the multithreaded apartment entered once, the fixture that enters it
// before each test, and the text of a BSTR and of an object's property.
#pragma once

#include <string>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/objects.h>

#include "cardrig.h"

namespace caldre::test {

inline void ComEnterOnce() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

// CardRigTest in the multithreaded apartment.
class CardModuleTest : public CardRigTest {
 protected:
  void SetUp() override { ComEnterOnce(); }
};

inline std::u16string BstrText(const CComBSTR& b) {
  return b.m_str ? std::u16string(b.m_str, b.Length()) : std::u16string();
}

// The value text of a property (empty when it has none).
inline std::u16string PropText(IKXProps* props, const OLECHAR* name) {
  CComBSTR v;
  props->PropsGet(CComBSTR(name), &v);
  return BstrText(v);
}

}  // namespace caldre::test
