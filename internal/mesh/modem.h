// What the engine needs of a radio. Radio (radio.h) drives a real one over its serial port;
// modemtest offers in-memory ones joined into a mesh for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/message.h"

namespace kestle::mesh {

struct RadioInfo {
  std::string Serial;
  std::string Firmware;  // "major.minor.patch"
  int Queued = 0;        // mesh messages waiting inside the radio
};

// The radio refused a command. Kept as the detail of the returned Error (Error::As<CommandError>()).
struct CommandError {
  uint8_t Opcode = 0;
  uint8_t Status = 0;
  Bytes Data;
  std::string Text() const;  // "radio rejected command %02x: %02x %x"
};
Error MakeCommandError(CommandError e);

// Receives one capture log line at a time; an error leaves the message in the radio.
using ByteSink = std::function<Error(ByteView)>;

// One thread drives a modem at a time (the engine's radio loop).
class Modem {
 public:
  virtual ~Modem() = default;
  virtual Error Close() = 0;
  // Sets the node's group identity (48 bits).
  virtual Error Configure(uint64_t gid) = 0;
  virtual Result<RadioInfo> Info() = 0;
  // An empty Message when nothing is waiting. A message that does not decode fails with ErrPacket
  // and the partly decoded Message (raw bytes included) as the error's detail.
  virtual Result<Message> Receive() = 0;
  virtual Error Send(ByteView data, uint64_t destination, uint8_t hop_limit) = 0;
  // The context that bounds the next commands (a command on an ended context fails with its error).
  virtual void SetContext(Context ctx) = 0;
  // Where received messages are logged, one line each; empty: no log.
  virtual void SetLog(ByteSink log) = 0;
};

}  // namespace kestle::mesh
