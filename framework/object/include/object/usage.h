// Usage events: short text records of the features objects use, handed to
// the process-wide runtime object as the named string
// "__KV_ANALYTICS_EVENT__" of its side data.
#pragma once

#include <string>

#include <windows.h>

// The record: "action='<action>' " followed by "label='...' ", "value='...' ",
// "category='...' " when given and "sync='true' " with the flag. The action
// is the name, then "_" and the detail (one leading "." dropped, every "_"
// and blank removed); it stops at 1024 characters.
std::u16string UsageEventText(const OLECHAR* action, const OLECHAR* detail, const OLECHAR* category,
                              const OLECHAR* label, const OLECHAR* value, bool sync);
// Posts the record. E_NOINTERFACE when there is no runtime object or it has
// no side data (nothing posted); else the result of storing it.
HRESULT UsageEventPost(const OLECHAR* action, const OLECHAR* detail, const OLECHAR* category, const OLECHAR* label,
                       const OLECHAR* value, bool sync);
