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

}  // namespace XMLParse
