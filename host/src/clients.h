// The client list: one record per client connection with its request
// statistics and the IDs of the objects it created. It feeds the status window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace caldre::host {

using WallClock = std::chrono::system_clock;

struct TClientListType {
  uint64_t Connection = 0;  // the connection's serial: the key of the record
  int32_t Handle = 0;       // low 32 bits of the socket handle (shown as the client's ID)
  std::string Host;         // parameter "Host" of the request that made the record
  std::string IP;           // local address of the connection's socket
  WallClock::time_point RuntimeStart{};  // first request; epoch until then
  WallClock::time_point RuntimeStep{};   // start of the current rate window
  int32_t Runtime = 0;                   // ms from RuntimeStart to the latest request
  int32_t Requests = 0;
  int32_t RequestsStep = 0;
  double RequestsPerSecond = 0;
  std::string RequestLast;
  bool Connected = true;
  std::vector<int32_t> PlaylistIDs, RendererIDs, CharGenIDs, CharGenItemsIDs, PreviewIDs, LiveIDs, MixerIDs,
      MixerLayerIDs, WriterIDs;
};

// Not locked: the server guards it with its lock.
class ClientList {
 public:
  // Records of ended connections kept for the status window; the oldest go first.
  static constexpr size_t kEndedKept = 64;

  // The record of a connection; made when there is none, with `host` and `ip`.
  TClientListType& GetClient(uint64_t connection, int64_t socket, const std::string& host, const std::string& ip);
  TClientListType* Find(uint64_t connection);
  // Marks the connection's record as ended and drops the oldest ended records
  // beyond kEndedKept.
  void Ended(uint64_t connection);

  // Statistics of one request at `now`.
  static void UpdateClientStats(TClientListType& client, std::string_view subCommand, WallClock::time_point now);
  // Appends `id` to the array that `subCommand` names; other sub-commands do nothing.
  static void AddClientObject(TClientListType& client, int32_t id, std::string_view subCommand);

  // Records in order of first appearance.
  const std::deque<TClientListType>& Records() const { return records_; }
  // Number of records ever made ("Clients served").
  uint64_t Served() const { return served_; }

 private:
  std::deque<TClientListType> records_;
  uint64_t served_ = 0;
};

}  // namespace caldre::host
