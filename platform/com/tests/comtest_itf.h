// Interfaces and classes of the test server module (comtest_server.cpp),
// shared by the module and the tests that load it.
#pragma once

#include <oaidl.h>
#include <objbase.h>

// A widget: arithmetic, a name, and events to its connection point.
struct ITestWidget : public IUnknown {
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) = 0;
  STDMETHOD(SetName)(BSTR name) = 0;
  STDMETHOD(GetName)(BSTR* name) = 0;
  // Fires OnEvent(channel, name, param, this) and OnFrame(channel, this) to
  // every connected ITestEvents sink through IDispatch::Invoke.
  STDMETHOD(Fire)(BSTR channel, BSTR name, BSTR param) = 0;

 protected:
  ~ITestWidget() = default;
};
CALDRE_DEFINE_UUID(ITestWidget, 0x1DD23190, 0xFCDD, 0x49E8, 0x9A, 0xF2, 0x24, 0xE4, 0x56, 0xF2, 0x49, 0x69);

struct ITestCounter : public IUnknown {
  STDMETHOD(Increment)(LONG* value) = 0;

 protected:
  ~ITestCounter() = default;
};
CALDRE_DEFINE_UUID(ITestCounter, 0x9125CD77, 0x6313, 0x4C71, 0x8B, 0x38, 0xEC, 0xCD, 0x5C, 0xA0, 0x90, 0xF0);

// Dispatch sink of the widget's events: member 1 OnEvent(channel, name,
// param, object), member 2 OnFrame(channel, frame).
struct ITestEvents : public IDispatch {
 protected:
  ~ITestEvents() = default;
};
CALDRE_DEFINE_UUID(ITestEvents, 0xF3308949, 0x37FA, 0x4069, 0x8E, 0x11, 0xBE, 0x3C, 0xBD, 0x5C, 0x58, 0x0D);

constexpr DISPID kDispIdOnEvent = 1;
constexpr DISPID kDispIdOnFrame = 2;

// Free-threaded, aggregatable, "Caldre.TestWidget.1" / "Caldre.TestWidget".
inline constexpr CLSID CLSID_TestWidget = {0xF0893937, 0x863E, 0x483F, {0xBE, 0xF9, 0xC6, 0x31, 0x84, 0x9D, 0x1F, 0x04}};
// Both-threaded, not aggregatable, "Caldre.TestCounter.1" only.
inline constexpr CLSID CLSID_TestCounter = {0x827B7467, 0xB2FC, 0x4FB9, {0x80, 0x7D, 0xAA, 0x40, 0x5F, 0xB0, 0xC0, 0x9D}};
// The classes of the second test module (comtest_mapped.cpp): one listed in
// a manifest ("Neutral", no program identifier), one served without
// registration.
inline constexpr CLSID CLSID_TestMappedListed = {0xF21893C9, 0xFDA9, 0x404D, {0xB4, 0x36, 0xAF, 0x08, 0x5D, 0x11, 0x9F, 0x8C}};
inline constexpr CLSID CLSID_TestMappedUnlisted = {0x68ED721F, 0x073F, 0x4B1C, {0x83, 0xA5, 0x7B, 0xC0, 0xA5, 0x49, 0x8A, 0x51}};
// Listed by test manifests for modules that cannot serve it.
inline constexpr CLSID CLSID_TestNowhere = {0x90DA710C, 0xAA92, 0x47EC, {0x82, 0xB3, 0xD5, 0xBB, 0xA3, 0x89, 0xC0, 0x03}};
