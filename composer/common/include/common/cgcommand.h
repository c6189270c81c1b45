// The "cg" command of the composer module's objects: its parameters (a
// property node) become calls on the character generator of the object's
// plug-in chain: load a project, show or hide an item now or on a
// schedule, change an item's properties and text, load and start a
// timeline.
#pragma once

#include <proptree/xmlnode.h>
#include <typelib/chargen.h>

// E_ACCESSDENIED (nothing called) without a character generator or one
// without the schedule interface; S_OK otherwise (the plug-in's own results
// are not returned). `baseFolder`: prefix of relative paths (empty here).
HRESULT CgCommand(IKVCharGen* cg, const OLECHAR* baseFolder, XMLParse::CoXMLNode* params);
