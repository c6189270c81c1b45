// Kernel-streaming media names the audio code uses: the wave sub-formats
// live with the wave-format descriptors (mmreg.h).
#pragma once

#include "mmreg.h"
