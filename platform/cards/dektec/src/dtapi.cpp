// The DekTec library's scan, standards, devices and ports.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>

#include "library.h"
#include "simcard/process.h"

namespace Dtapi {
namespace lib {

namespace {

// clang-format off
struct StandardRow {
  int vidStd;
  int format;  // the engine's format number of the picture
  int ioValue;
  bool psf;
  bool levelB;
};
constexpr StandardRow kStandards[] = {
    {DTAPI_VIDSTD_1080P50, 17, DTAPI_IOCONFIG_3GSDI, false, false},
    {DTAPI_VIDSTD_1080P50B, 17, DTAPI_IOCONFIG_3GSDI, false, true},
    {DTAPI_VIDSTD_1080P59_94, 18, DTAPI_IOCONFIG_3GSDI, false, false},
    {DTAPI_VIDSTD_1080P59_94B, 18, DTAPI_IOCONFIG_3GSDI, false, true},
    {DTAPI_VIDSTD_1080P60, 19, DTAPI_IOCONFIG_3GSDI, false, false},
    {DTAPI_VIDSTD_1080P60B, 19, DTAPI_IOCONFIG_3GSDI, false, true},
    {DTAPI_VIDSTD_1080I50, 14, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080I59_94, 15, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080I60, 16, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080P23_98, 9, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080P24, 10, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080P25, 11, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080P29_97, 12, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080P30, 13, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_1080PSF25, 11, DTAPI_IOCONFIG_HDSDI, true, false},
    {DTAPI_VIDSTD_1080PSF29_97, 12, DTAPI_IOCONFIG_HDSDI, true, false},
    {DTAPI_VIDSTD_1080PSF30, 13, DTAPI_IOCONFIG_HDSDI, true, false},
    {DTAPI_VIDSTD_720P50, 6, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_720P59_94, 7, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_720P60, 8, DTAPI_IOCONFIG_HDSDI, false, false},
    {DTAPI_VIDSTD_525I59_94, 1, DTAPI_IOCONFIG_SDI, false, false},
    {DTAPI_VIDSTD_625I50, 4, DTAPI_IOCONFIG_SDI, false, false},
};
// clang-format on

const StandardRow* RowOf(int vidStd) {
  for (const StandardRow& r : kStandards)
    if (r.vidStd == vidStd) return &r;
  return nullptr;
}

bool IsSdi(simcard::ConnectorKind k) { return k == simcard::ConnectorKind::SdiIn || k == simcard::ConnectorKind::SdiOut; }

// A whole decimal number of at most 18 digits.
bool DecimalParse(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::string PortKey(int port) { return "port" + std::to_string(port) + ".io_std"; }

}  // namespace

int64_t CardNumber(simcard::Card& card, const std::string& key, int64_t fallback) {
  int64_t v = 0;
  return card.PropertyGet(key, &v) ? v : fallback;
}

bool CardDescribe(simcard::Card& card, DtDeviceDesc* desc, DtCaps* caps) {
  if (card.vendor() != "dektec") return false;
  DtDeviceDesc d;
  if (!DecimalParse(card.serial(), &d.m_Serial)) return false;
  // The model: prefix, "-", type number, optional capital letter.
  const std::string& model = card.model();
  const size_t dash = model.find('-');
  const std::string prefix = model.substr(0, dash);
  d.m_Category = prefix == "DTA" ? DTAPI_CAT_PCI : prefix == "DTU" ? DTAPI_CAT_USB : prefix == "DTE" ? DTAPI_CAT_NW : -1;
  if (dash != std::string::npos) {
    size_t i = dash + 1;
    int type = 0;
    while (i < model.size() && std::isdigit(static_cast<unsigned char>(model[i])) && type < 100000000)
      type = type * 10 + (model[i++] - '0');
    d.m_TypeNumber = type;
    if (i + 1 == model.size() && model[i] >= 'A' && model[i] <= 'Z') d.m_SubType = model[i] - 'A' + 1;
  }
  d.m_Category = static_cast<int>(CardNumber(card, "category", d.m_Category));
  d.m_TypeNumber = static_cast<int>(CardNumber(card, "type", d.m_TypeNumber));
  d.m_SubType = static_cast<int>(CardNumber(card, "subtype", d.m_SubType));
  if (desc) *desc = d;
  if (caps) {
    *caps = DtCaps();
    if (CardNumber(card, "matrix", 1) != 0) *caps |= DTAPI_CAP_MATRIX;
    if (CardNumber(card, "matrix2", 1) != 0) *caps |= DTAPI_CAP_MATRIX2;
  }
  return true;
}

std::vector<Function> Functions(simcard::Rig& rig) {
  std::vector<Function> out;
  for (simcard::Card* card : rig.Cards()) {
    if (card->vendor() != "dektec") continue;
    DtDeviceDesc desc;
    DtCaps caps;
    if (!CardDescribe(*card, &desc, &caps)) {
      OutputDebugStringA(("DekTec: card \"" + card->serial() + "\" left out: its serial is not a decimal number").c_str());
      continue;
    }
    const std::vector<simcard::Connector*> connectors = card->Connectors();
    for (size_t i = 0; i < connectors.size(); ++i) {
      if (!IsSdi(connectors[i]->kind())) continue;
      Function f;
      f.card = card;
      f.connector = connectors[i];
      f.desc.m_DvcDesc = desc;
      f.desc.m_ChanType = connectors[i]->IsInput() ? DTAPI_CHAN_INPUT : DTAPI_CHAN_OUTPUT;
      f.desc.m_Flags = caps;
      f.desc.m_IndexOnDvc = static_cast<int>(i);
      f.desc.m_Port = static_cast<int>(i) + 1;
      out.push_back(f);
    }
  }
  return out;
}

Function CardPort(simcard::Card& card, int port) {
  Function f;
  const std::vector<simcard::Connector*> connectors = card.Connectors();
  if (port < 1 || port > static_cast<int>(connectors.size()) || !IsSdi(connectors[port - 1]->kind())) return f;
  f.card = &card;
  f.connector = connectors[port - 1];
  CardDescribe(card, &f.desc.m_DvcDesc, &f.desc.m_Flags);
  f.desc.m_ChanType = f.connector->IsInput() ? DTAPI_CHAN_INPUT : DTAPI_CHAN_OUTPUT;
  f.desc.m_IndexOnDvc = port - 1;
  f.desc.m_Port = port;
  return f;
}

const simcard::Raster* StandardRaster(int vidStd) {
  const StandardRow* r = RowOf(vidStd);
  return r ? simcard::RasterFind(r->format) : nullptr;
}

int RasterStandard(const simcard::Raster& raster, bool psf, bool levelB) {
  int plain = -1;
  for (const StandardRow& r : kStandards) {
    if (r.format != raster.format) continue;
    if ((r.psf && psf) || (r.levelB && levelB)) return r.vidStd;
    if (!r.psf && !r.levelB) plain = r.vidStd;
  }
  return plain;
}

DTAPI_RESULT CardGone(simcard::Card* card) { return card && card->Present() ? DTAPI_OK : DTAPI_E_DEVICE; }

int PortStandardGet(simcard::Card& card, int port) { return static_cast<int>(CardNumber(card, PortKey(port), -1)); }

}  // namespace lib

using lib::DeviceState;
using lib::PortState;

// --- scan and standards ------------------------------------------------------------------

DTAPI_RESULT DtapiHwFuncScan(int numEntries, int& numEntriesResult, DtHwFuncDesc* hwFuncs, bool, int) {
  numEntriesResult = 0;
  if (numEntries < 0 || (numEntries > 0 && !hwFuncs)) return DTAPI_E_INVALID_ARG;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  if (!rig) return DTAPI_OK;
  const std::vector<lib::Function> functions = lib::Functions(*rig);
  for (const lib::Function& f : functions) {
    if (numEntriesResult >= numEntries) break;
    hwFuncs[numEntriesResult++] = f.desc;
  }
  return DTAPI_OK;
}

DTAPI_RESULT DtapiVidStd2IoStd(int vidStd, int& value, int& subValue) {
  const lib::StandardRow* r = lib::RowOf(vidStd);
  if (!r) return DTAPI_E_INVALID_ARG;
  value = r->ioValue;
  subValue = r->vidStd;
  return DTAPI_OK;
}

DTAPI_RESULT DtapiIoStd2VidStd(int value, int subValue, int& vidStd) {
  const lib::StandardRow* r = lib::RowOf(subValue);
  if (!r || r->ioValue != value) return DTAPI_E_INVALID_ARG;
  vidStd = r->vidStd;
  return DTAPI_OK;
}

// --- devices -------------------------------------------------------------------------------

DtDevice::DtDevice() : impl_(std::make_shared<DeviceState>()) {}

DtDevice::~DtDevice() { Detach(); }

DTAPI_RESULT DtDevice::AttachToSerial(int64_t serial) {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->attached) return DTAPI_E_ATTACHED;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  if (!rig) return DTAPI_E_NO_SUCH_DEVICE;
  for (simcard::Card* card : rig->Cards()) {
    DtDeviceDesc desc;
    if (!lib::CardDescribe(*card, &desc, nullptr) || desc.m_Serial != serial) continue;
    if (!card->Present()) return DTAPI_E_NO_SUCH_DEVICE;
    impl_->rig = rig;
    impl_->card = card;
    impl_->attached = true;
    return DTAPI_OK;
  }
  return DTAPI_E_NO_SUCH_DEVICE;
}

DTAPI_RESULT DtDevice::Detach() {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (!impl_->attached) return DTAPI_E_NOT_ATTACHED;
  impl_->attached = false;
  impl_->card = nullptr;
  impl_->rig.reset();
  return DTAPI_OK;
}

bool DtDevice::IsAttached() {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->attached;
}

namespace {

// The attached card and a port of it, or the reason there is none.
DTAPI_RESULT PortOf(DeviceState& d, int port, lib::Function* out, std::shared_ptr<simcard::Rig>* rig) {
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.attached) return DTAPI_E_NOT_ATTACHED;
  if (DTAPI_RESULT r = lib::CardGone(d.card)) return r;
  *out = lib::CardPort(*d.card, port);
  if (!out->connector) return DTAPI_E_NO_SUCH_PORT;
  if (rig) *rig = d.rig;
  return DTAPI_OK;
}

}  // namespace

DTAPI_RESULT DtDevice::SetIoConfig(int port, int group, int value, int subValue, int64_t parXtra0, int64_t parXtra1) {
  lib::Function f;
  if (DTAPI_RESULT r = PortOf(*impl_, port, &f, nullptr)) return r;
  if (group != DTAPI_IOCONFIG_IOSTD) return DTAPI_E_NOT_SUPPORTED;
  if (parXtra0 != -1 || parXtra1 != -1) return DTAPI_E_INVALID_ARG;
  int vidStd = 0;
  if (DtapiIoStd2VidStd(value, subValue, vidStd) != DTAPI_OK) return DTAPI_E_INVALID_ARG;
  if (f.connector->Running()) return DTAPI_E_IN_USE;
  f.card->PropertySet(lib::PortKey(port), vidStd);
  return DTAPI_OK;
}

DTAPI_RESULT DtDevice::DetectIoStd(int port, int& value, int& subValue) {
  lib::Function f;
  if (DTAPI_RESULT r = PortOf(*impl_, port, &f, nullptr)) return r;
  if (!f.connector->IsInput()) return DTAPI_E_NOT_SUPPORTED;
  const simcard::Raster* raster = f.connector->DetectedRaster();
  if (!raster) return DTAPI_E_NO_SIGNAL;
  const int vidStd = lib::RasterStandard(*raster, lib::CardNumber(*f.card, "psf", 0) != 0,
                                         lib::CardNumber(*f.card, "level_b", 0) != 0);
  if (vidStd < 0) return DTAPI_E_NOT_SUPPORTED;
  return DtapiVidStd2IoStd(vidStd, value, subValue);
}

DTAPI_RESULT DtDevice::GetCaps(int port, DtCaps& caps) {
  lib::Function f;
  if (DTAPI_RESULT r = PortOf(*impl_, port, &f, nullptr)) return r;
  caps = f.desc.m_Flags;
  return DTAPI_OK;
}

// --- matrix ports ------------------------------------------------------------------------

DtMxPort::DtMxPort() = default;
DtMxPort::~DtMxPort() = default;

DTAPI_RESULT DtMxPort::AddPhysicalPort(DtDevice* device, int port, int split, int delay) {
  if (!device || split != 0 || delay != 0) return DTAPI_E_INVALID_ARG;
  lib::Function f;
  std::shared_ptr<simcard::Rig> rig;
  if (DTAPI_RESULT r = PortOf(*device->impl_, port, &f, &rig)) return r;
  auto state = std::make_shared<PortState>();
  state->device = device->impl_;
  state->rig = rig;
  state->card = f.card;
  state->connector = f.connector;
  state->port = port;
  state->input = f.connector->IsInput();
  impl_ = std::move(state);
  return DTAPI_OK;
}

}  // namespace Dtapi
