// The list operations of the Tellwick output properties.
#include "props.h"

namespace tellwick {

std::vector<std::u16string> PropList::NamesGet() const {
  std::vector<std::u16string> names;
  for (const auto& p : props_) names.push_back(p->NameGet());
  return names;
}

PropInterface* PropList::Find(const char16_t* name) const {
  if (!name) return nullptr;
  for (const auto& p : props_)
    if (p->NameGet() == name) return p.get();
  return nullptr;
}

const char16_t* PropList::ValueGet(const char16_t* name) const {
  PropInterface* p = Find(name);
  return p ? p->ValueGet() : nullptr;
}

bool PropList::ValueSet(const char16_t* name, const char16_t* text) {
  PropInterface* p = Find(name);
  return p && p->ValueSet(text);
}

bool OutputPropsMake(int deviceType, const QzOutputInfo& info, std::unique_ptr<QzVideoOutputProps>* video,
                     std::unique_ptr<QzAudioOutputProps>* audio) {
  if (deviceType == kQzDeviceType4) {
    *video = std::make_unique<TQzVideoOutputProps<TDevice<4>>>();
    *audio = std::make_unique<TQzAudioOutputProps<TDevice<4>>>();
  } else if (deviceType == kQzDeviceType3333) {
    *video = std::make_unique<TQzVideoOutputProps<TDevice<3333>>>();
    *audio = std::make_unique<TQzAudioOutputProps<TDevice<3333>>>();
  } else {
    return false;
  }
  (*video)->info = info;
  (*audio)->info = info;
  (*video)->Reset();
  (*audio)->Reset();
  return true;
}

}  // namespace tellwick
