#include "clients.h"

#include <algorithm>

namespace caldre::host {

TClientListType& ClientList::GetClient(uint64_t connection, int64_t socket, const std::string& host,
                                       const std::string& ip) {
  if (TClientListType* found = Find(connection)) return *found;
  TClientListType rec;
  rec.Connection = connection;
  rec.Handle = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(socket) & 0xFFFFFFFFu));
  rec.Host = host;
  rec.IP = ip;
  records_.push_back(std::move(rec));
  ++served_;
  return records_.back();
}

TClientListType* ClientList::Find(uint64_t connection) {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->Connection == connection) return &*it;
  return nullptr;
}

void ClientList::Ended(uint64_t connection) {
  if (TClientListType* rec = Find(connection)) rec->Connected = false;
  size_t ended = static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                                   [](const TClientListType& r) { return !r.Connected; }));
  for (auto it = records_.begin(); ended > kEndedKept && it != records_.end();) {
    if (!it->Connected) {
      it = records_.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

void ClientList::UpdateClientStats(TClientListType& c, std::string_view subCommand, WallClock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (c.RuntimeStart == WallClock::time_point{}) {
    c.RuntimeStart = now;
    c.RuntimeStep = now;
  }
  c.Runtime = static_cast<int32_t>(duration_cast<milliseconds>(now - c.RuntimeStart).count());
  int64_t w = duration_cast<milliseconds>(now - c.RuntimeStep).count();
  if (w >= 1000) {
    c.RuntimeStep = now;
    c.RequestsPerSecond = static_cast<double>(c.RequestsStep) / static_cast<double>(w) * 1000.0;
    c.RequestsStep = 0;
  }
  ++c.Requests;
  ++c.RequestsStep;
  c.RequestLast = subCommand;
}

void ClientList::AddClientObject(TClientListType& c, int32_t id, std::string_view sub) {
  std::vector<int32_t>* list = nullptr;
  if (sub == "PlaylistCreate") list = &c.PlaylistIDs;
  else if (sub == "RendererCreate") list = &c.RendererIDs;
  else if (sub == "CharGenCreate") list = &c.CharGenIDs;
  else if (sub == "CharGenItemAdd" || sub == "CharGenItemAddText") list = &c.CharGenItemsIDs;
  else if (sub == "PreviewCreate") list = &c.PreviewIDs;
  else if (sub == "LiveCreate") list = &c.LiveIDs;
  else if (sub == "MixerCreate") list = &c.MixerIDs;
  else if (sub == "MixerLayerAddLive") list = &c.MixerLayerIDs;
  else if (sub == "WriterCreate") list = &c.WriterIDs;
  if (list) list->push_back(id);
}

}  // namespace caldre::host
