// Test helper: holds a transaction on a reader's card through the reader
// module until a line arrives on standard input, then sends one command and
// ends. Prints "begun", then "<status word> ended". It disconnects only when
// its standard input closes: its disconnect resets the card, which must not
// land inside the other process's transaction.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vendor/reader.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  void* bx = dlopen((dir / "BXCommand.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!bx) return 1;
  auto connect = reinterpret_cast<PFN_BXConnectDev>(dlsym(bx, "BXConnectDev"));
  auto begin = reinterpret_cast<PFN_BXBeginTransaction>(dlsym(bx, "BXBeginTransaction"));
  auto transmit = reinterpret_cast<PFN_BXTransmit>(dlsym(bx, "BXTransmit"));
  auto end = reinterpret_cast<PFN_BXEndTransaction>(dlsym(bx, "BXEndTransaction"));
  auto disconnect = reinterpret_cast<PFN_BXDisconnectDev>(dlsym(bx, "BXDisconnectDev"));
  BXHANDLE h = nullptr;
  if (connect(argv[1], &h) != VR_OK || begin(h) != VR_OK) return 1;
  std::printf("begun\n");
  std::fflush(stdout);
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
  const uint8_t apdu[] = {0x80, 0xCA, 0x00, 0x02, 0x00};
  uint8_t response[256];
  uint32_t length = sizeof response;
  uint16_t sw = 0;
  const VRESULT r = transmit(h, apdu, sizeof apdu, response, &length, &sw);
  end(h);
  std::printf("%04X ended\n", r == VR_OK ? sw : 0);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  disconnect(h);
  return 0;
}
