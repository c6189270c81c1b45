// Objects published by name in the process's running-object table: the
// senders and sources of the framework register themselves under an item
// moniker ("!" followed by their name) so that other objects find them.
#pragma once

#include <objbase.h>
#include <windows.h>

// The object registered under `name`, with a reference for the caller. The
// failure of any step (table, moniker, lookup) is returned; MK_E_UNAVAILABLE
// when nothing is registered under the name.
HRESULT ObjectTableLookup(const OLECHAR* name, IUnknown** out);

// Registers `object` under `name` with the table's flags (1,
// ROTFLAGS_REGISTRATIONKEEPSALIVE, keeps the object alive while it is
// registered) and gives the registration's cookie (for Revoke). The
// failure of any step is returned.
HRESULT ObjectTableAdd(const OLECHAR* name, IUnknown* object, DWORD* cookieOut, DWORD flags);
