// The whole shared type library: records and enumerations, frame, transport
// and device interfaces, the framework's internal interfaces, object-level
// interfaces, the composer's and the
// overlay browser's interfaces, the character generator's interfaces, and the
// class identifiers.
#pragma once

#include "typelib/types.h"

#include "typelib/devices.h"
#include "typelib/frames.h"
#include "typelib/internal.h"
#include "typelib/transport.h"

#include "typelib/browser.h"
#include "typelib/chargen.h"
#include "typelib/classes.h"
#include "typelib/composer.h"
#include "typelib/events.h"
#include "typelib/nodes.h"
#include "typelib/objects.h"
#include "typelib/playlist.h"
#include "typelib/plugins.h"
