// Second process of the claim test: loads the rig file given and answers
// through its exit code whether channel 0 of the first card is claimed
// (3), free (4), or whether it could take the claim itself (5 taken, 6 busy
// when asked with "take").
#include <cstring>
#include <string>

#include "simcard/rig.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string error;
  auto rig = simcard::Rig::LoadFile(argv[1], &error);
  if (!rig) return 2;
  simcard::Card* card = rig->Cards()[0];
  if (argc > 2 && std::strcmp(argv[2], "take") == 0) {
    HANDLE h = nullptr;
    simcard::Result r = card->Claim(0, &h);
    if (h) CloseHandle(h);
    return r == simcard::Result::Ok ? 5 : 6;
  }
  return card->ClaimTest(0) ? 3 : 4;
}
