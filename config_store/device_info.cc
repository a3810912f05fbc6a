#include "config_store/device_info.h"

#include <cstring>

#include "config_store/trace_log.h"

namespace tessera {
namespace {

// The traces show each byte as the signed char it is, widened to int, so a
// byte from 0x80 up prints as eight hex digits (FFFFFF80).
unsigned AsTraced(char byte) {
  return static_cast<unsigned>(static_cast<int>(static_cast<signed char>(byte)));
}

void TraceTenBytes(const char* bytes) {
  TraceLog("*** %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X ", AsTraced(bytes[0]),
           AsTraced(bytes[1]), AsTraced(bytes[2]), AsTraced(bytes[3]), AsTraced(bytes[4]),
           AsTraced(bytes[5]), AsTraced(bytes[6]), AsTraced(bytes[7]), AsTraced(bytes[8]),
           AsTraced(bytes[9]));
}

}  // namespace

std::uint32_t MakeVirtualSerialNumber(std::uint32_t n, char* serial) {
  constexpr std::size_t kSize = sizeof(TesseraDeviceInfo::SerialNumber);
  if (serial == nullptr) return 12;  // ERROR_INVALID_ACCESS

  char made[kSize];
  made[0] = '0';
  made[1] = static_cast<char>(0x30 + (n & 0xFF));
  std::memcpy(made + 2, serial, kSize - 2);
  std::memcpy(serial, made, kSize);

  TraceTenBytes(serial);
  TraceTenBytes(serial + 16);
  return 0;
}

}  // namespace tessera
