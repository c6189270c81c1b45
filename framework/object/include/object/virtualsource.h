// Virtual capture sources: registry entries under the current user that
// make the system's device enumeration list an object's output as a video
// or audio capture device.
//
// An entry is the key "Software\Classes\CLSID\{category}\Instance\<name>"
// (characters \ / ? * | < > " ' : of the name as "_") with the values
// "CLSID" (the framework's virtual-source filter), "FilterData" (the
// filter description, 104 bytes), "FriendlyName", "KV_PID" (the registering
// process) and one text value per attribute of the source's property node.
//
// Registry views: 1 the 32-bit view, 2 the 64-bit view, another
// non-negative view the default one; a negative view ("both") acts once,
// in the default view: this registry has one view (docs/registry.md), and
// acting twice would report the second delete's not-found as a failure.
#pragma once

#include <string>

#include <windows.h>

#include <proptree/xmlnode.h>

// The filter class the entries name (outside this system).
extern const CLSID kVirtualSourceFilterClsid;
// The device categories.
extern const GUID kVideoInputDeviceCategory;
extern const GUID kAudioInputDeviceCategory;

// The key name of a friendly name.
std::u16string VirtualSourceKeyName(const OLECHAR* name);
// The 104-byte filter description of an audio or a video source.
void VirtualSourceFilterData(bool audio, BYTE (&data)[104]);
inline void FilterDataBuild(BYTE (&data)[104], bool audio) { VirtualSourceFilterData(audio, data); }

HRESULT VirtualSourceRegister(const OLECHAR* name, bool audio, REFCLSID filter, XMLParse::CoXMLNode* extra,
                              int view);
// Whether the entry of that friendly name (looked up by its key name)
// exists in the default view.
bool VirtualSourceExists(const OLECHAR* name, bool audio);
// Removes the entry of that friendly name (by its key name).
HRESULT VirtualSourceUnregister(const OLECHAR* name, bool audio, int view);
// Removes entries that carry "KV_PID": all of them when processId is 0,
// else those of that process, and those of processes that have ended.
// With `check`, an entry stays when its filter can be made from its
// moniker and added to a test graph. which: 0
// video, 1 audio, negative both. S_OK.
HRESULT VirtualSourcesCleanup(int which, DWORD processId, bool check, int view);
inline HRESULT VirtualSourcesPurge(int which, DWORD processId, bool check, int view) {
  return VirtualSourcesCleanup(which, processId, check, view);
}

// The object's own sources (ObjectClose, a new create): unregisters the
// names held by "virtual_video" and "virtual_audio" (both views) and
// deletes both properties.
void VirtualSourcesForget(XMLParse::CoXMLNode* root);
// ObjectVirtualSourceCreate after its redirect (and, when creating, after
// VirtualSourcesForget): purges stale entries, then registers or removes
// as the parameter says. `objectName`: the object's current name.
void VirtualSourcesUpdate(XMLParse::CoXMLNode* root, bool create, const OLECHAR* name, const OLECHAR* param,
                          const OLECHAR* objectName);

// Whether a process still runs (true when that cannot be told).
bool ProcessIsRunning(DWORD processId);
