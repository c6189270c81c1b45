// DekTec ports as the plug-in lists them: the scan's hardware functions
// that drive the matrix interface, their display names, the capture's
// input line selector, and the claim an output takes on its port.
#pragma once

#include <atlbase.h>

#include <cstdint>
#include <string>
#include <vector>

#include <dektec/dtapi.h>
#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>

namespace dt {

inline constexpr int kPortsScanned = 30;
inline constexpr int kKindCapture = 1;  // channel-type flags of the scan
inline constexpr int kKindOutput = 2;

// What a device keeps of its port.
struct PortDescription {
  std::u16string name;
  int64_t serial = 0;
  int port = 0;   // 1-based, for the port calls
  int index = 0;  // on its card
};

// The display name of the function at `index` for a kind ("DekTec %s-%d%s%sCh %d":
// prefix, type number, sub-type letter, "(n) " for the n-th other card of
// that model listed before it or a blank, index on the card); false when
// the function is of the other direction or lacks the second-generation
// matrix capability.
bool DTPortDisplayName(std::u16string* out, const Dtapi::DtHwFuncDesc* funcs, int count, int index, int kind);
// The usable ports of a kind, in scan order (the first 30 functions);
// false when the scan fails.
bool DTPortsScan(int kind, std::vector<PortDescription>* ports);
// Declares the capture's "line-in" with its one value "sdi" ("SDI Input A"
// for index 0 on the card, else "SDI Input B").
void DTLineSelectorDefine(XMLParse::CoXMLNode* props, int indexOnCard);

// The claim of an output port: a named event whose existence means "in
// use", held while the object lives.
class DTLocker : public AutoObjBase<DTLocker, IUnknown> {
 public:
  explicit DTLocker(HANDLE event) : event_(event) {}
  ~DTLocker() override;

 private:
  HANDLE event_ = nullptr;
  HANDLE second_ = nullptr;  // unused for DekTec ports
};

// "DT %lld" of a serial number: the lock text of a card.
std::string DTLockText(int64_t serial);
// The name of a port's claim: "_DTLock_<lock text>-Ch<index on the card>".
std::u16string DTLockName(const std::string& lockText, int indexOnCard);
// Takes the claim: 0x80070964 when another holder exists; S_OK with a lock
// (without an event when the system refused to make one).
HRESULT DTLockTake(const std::string& lockText, int indexOnCard, CComPtr<DTLocker>* out);

}  // namespace dt
