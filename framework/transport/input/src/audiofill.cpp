// The audio part of the A/V packer, made for the packer.
#include "transport/audiofill_impl.h"
#include "transport/avpacker.h"

template class KAudioFill<KXPacker2>;
