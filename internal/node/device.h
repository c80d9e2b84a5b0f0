// What the engine needs of a packet device: the node's native interface, which carries bare IP
// packets between this computer's own network stack and the mesh. Tunnel (tunnel.h) is the TUN
// device; devicetest.h has an in-memory one for tests.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestle::mesh {

// "file already closed": the cause of a read or write after Close, or of one that Close ended.
extern const Error ErrFileClosed;

// Threading: one thread may Read while another Writes; Close may come from any thread at any time and
// ends a waiting Read or Write with an error wrapping ErrFileClosed.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // The interface name, for example kestle0.
  virtual const std::string& Name() const = 0;
  // Waits for one packet and copies as much of it as fits into `p`. A packet that fails ValidateIP
  // gives ErrPacket and copies nothing; any other error ends the device.
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
  // Validates `p` (ErrPacket when it fails) and writes it whole; returns its length.
  virtual Result<size_t> Write(ByteView p) = 0;
  // The first call's error, no error afterwards.
  virtual Error Close() = 0;
};

}  // namespace kestle::mesh
