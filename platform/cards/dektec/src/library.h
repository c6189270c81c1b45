// What the DekTec library's parts share: the rig's cards as hardware
// functions, the standards, and the state behind devices and ports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dektec/dtapi.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace Dtapi {
namespace lib {

// --- cards and ports ---------------------------------------------------------------

// One hardware function of a card.
struct Function {
  simcard::Card* card = nullptr;
  simcard::Connector* connector = nullptr;
  DtHwFuncDesc desc;
};

// The card's description (false for a card that is not a DekTec card or
// whose serial is not a decimal number); its functions' capabilities.
bool CardDescribe(simcard::Card& card, DtDeviceDesc* desc, DtCaps* caps);
// Every function of the rig's DekTec cards, in rig order; a card left out
// for its serial is said in the debugger output.
std::vector<Function> Functions(simcard::Rig& rig);
// The function of a card by port number (null connector when none).
Function CardPort(simcard::Card& card, int port);
// A card's integer property, `fallback` when it has none.
int64_t CardNumber(simcard::Card& card, const std::string& key, int64_t fallback);

// --- standards ----------------------------------------------------------------------

// The picture of a video standard code (null for codes the library does
// not know).
const simcard::Raster* StandardRaster(int vidStd);
// The code of a picture as a card reports it (segmented frames and level B
// when the card says so); -1 for pictures without one.
int RasterStandard(const simcard::Raster& raster, bool psf, bool levelB);
// The code of a picture for a port that plays it (level A, progressive);
// -1 for pictures without one.
inline int RasterStandard(const simcard::Raster& raster) { return RasterStandard(raster, false, false); }

// --- devices and ports ---------------------------------------------------------------

struct DeviceState {
  std::mutex lock;  // guards what follows
  std::shared_ptr<simcard::Rig> rig;
  simcard::Card* card = nullptr;
  bool attached = false;
};

struct PortState {
  std::shared_ptr<DeviceState> device;
  std::shared_ptr<simcard::Rig> rig;  // keeps the card
  simcard::Card* card = nullptr;
  simcard::Connector* connector = nullptr;
  int port = 0;
  bool input = false;
};

// The result for a card that is gone.
DTAPI_RESULT CardGone(simcard::Card* card);

// The port's I/O standard as set (its video standard code; -1 when never set).
int PortStandardGet(simcard::Card& card, int port);

}  // namespace lib
}  // namespace Dtapi
