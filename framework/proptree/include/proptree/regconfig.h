// Configuration from the settings store and the registry: a class sets its
// defaults into its configuration tree, and LoadFromRegistry overlays them
// with the stored settings and (with write-back) stores the result again.
//
// Precedence: the settings store first; when it has nothing for the key (or
// there is no store), the registry key under the given root.
#pragma once

#include <string>

#include <windows.h>

#include "proptree/xmlnode.h"

namespace XMLParse {

// The runtime's settings store: an attribute list per key name.
class ConfigSettingsStore {
 public:
  virtual ~ConfigSettingsStore() = default;
  // S_OK with a list when the store knows the key; S_FALSE when it holds
  // nothing for it (a list, if any, is applied after the registry); a
  // failure otherwise.
  virtual HRESULT LoadSettings(const OLECHAR* key, std::u16string* list) = 0;
  virtual HRESULT SaveSettings(const OLECHAR* key, const OLECHAR* list) = 0;
};

// The runtime object's settings store (IKXConfig of KXFactoryGet); its calls
// answer E_NOINTERFACE when there is no runtime object or no IKXConfig.
ConfigSettingsStore* RuntimeSettingsStore();
// IKXConfig::SaveSettings of the runtime object; E_NOINTERFACE without it.
HRESULT ConfigSettingsSave(const OLECHAR* key, const OLECHAR* list);

// Overlays the node with stored settings and writes them back when asked.
// `store` null: there is no settings store (the registry is used). Path
// mode flattens the tree into value names with "." between levels. Never
// fails. A store that fails to read leaves the node and every stored setting
// as they are.
HRESULT LoadFromRegistry(CoXMLNode* node, HKEY root, const OLECHAR* key, bool writeBack, bool pathMode,
                         ConfigSettingsStore* store = RuntimeSettingsStore());
// Writes the node's attributes (and with a prefix, also an empty one, the
// whole tree flattened) into the key. A value that exists keeps its type
// (a number keeps REG_DWORD or REG_QWORD while its text reads as such a
// number; a string stays a string); new values are typed by their text.
HRESULT RegistryWriteBack(CoXMLNode* node, HKEY root, const OLECHAR* key, const OLECHAR* prefix);

// Reads the resource `id` of type `type` ("XML") of this module (the module
// this library is compiled into) into the node, which is cleared first. The
// bytes may be 8-bit text (a declaration or a byte-order mark names UTF-8 or
// UTF-7, else UTF-8 when they are valid UTF-8, else Windows-1252) or UTF-16.
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such resource,
// E_FAIL when it cannot be loaded, HRESULT_FROM_WIN32(ERROR_FILE_INVALID)
// when it cannot be locked or is empty, E_INVALIDARG when no text decodes,
// E_POINTER for a null node; else the result of NodeParseText.
HRESULT NodeLoadFromResource(CoXMLNode* node, UINT id, const OLECHAR* type);

}  // namespace XMLParse
