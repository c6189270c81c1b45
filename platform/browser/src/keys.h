// Windows virtual-key codes to xkb keysyms (pure table, US layout for the
// shifted digits and punctuation when the event brings no character).
#pragma once

#include <cstdint>

namespace caldre::browser {

// The keysym a key gives with the modifiers: letters follow shift and caps
// lock, digits and punctuation shift; `right` picks the right-hand modifier
// keys. 0 for a code the table does not know.
uint32_t KeysymForVirtualKey(int vk, bool shift, bool capsLock, bool right);

}  // namespace caldre::browser
