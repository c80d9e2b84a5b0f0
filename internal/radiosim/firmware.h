// One simulated radio's firmware: it reads request frames from the serial byte stream and answers
// them as the radio does. Pure logic: bytes in, bytes out; the port and the mesh live elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/bytes.h"

namespace radiosim {

using kestle::Bytes;
using kestle::ByteView;

// A scripted misbehaviour, applied to the next command whose opcode matches (any when unset).
struct Fault {
  enum class Kind {
    Garbage,    // `count` random bytes before the reply (never 0x7E)
    Foreign,    // a well-formed reply to another opcode before the real one
    Length,     // a reply whose length field is `value` (1 or 4097, say) and nothing else
    Refuse,     // a refusal with result code `value` and data `data`
    Silence,    // no reply at all
    Hangup,     // the port is unplugged instead of replying
    ShortInfo,  // a 28-byte info reply
    NoRegion,   // a settings list without the RF region
    Delay,      // the real reply, `value` milliseconds late
  };
  Kind kind = Kind::Garbage;
  std::optional<uint8_t> opcode;
  int value = 0;
  Bytes data;
  int times = 1;  // how many commands it applies to
};

// Parses fault names as the control channel spells them ("garbage", "foreign", ...).
std::optional<Fault::Kind> ParseFaultKind(const std::string& name);

// The answer to a send command: accepted, or refused with a result code and data. A hook may simply
// return a bool: false is the busy refusal 0xC3 (transmit queue full) that the driver retries.
struct SendAnswer {
  uint8_t code = 0;  // 0: accepted; else the refusal's result code
  Bytes data;
  SendAnswer(bool accepted) : code(accepted ? 0 : 0xC3) {}  // NOLINT: plain bools are the common case
  SendAnswer(uint8_t refusal, Bytes d) : code(refusal), data(std::move(d)) {}
  static SendAnswer Accepted() { return SendAnswer(true); }
  static SendAnswer Busy() { return SendAnswer(false); }
  bool Ok() const { return code == 0; }
};

struct FirmwareStats {
  uint64_t commands = 0;
  uint64_t bad_frames = 0;  // start byte found but the length or checksum was wrong
  uint64_t sent = 0;        // messages accepted for sending
  uint64_t busy = 0;        // sends refused because the transmit queue was full
  uint64_t refused = 0;     // sends refused for another reason (a malformed message)
  uint64_t read = 0;        // messages handed to the driver
  uint64_t inbox_full = 0;  // received messages lost because the receive queue was full or the radio off
};

class Firmware {
 public:
  // Called for a send command with the encoded message; returns the answer (false: the transmit
  // queue is full and the radio answers 0xC3).
  using SendHook = std::function<SendAnswer(ByteView message)>;
  // Called whenever the radio's identity changes (0 after a power cycle).
  using IdentityHook = std::function<void(uint64_t gid)>;

  Firmware(std::string serial, std::string firmware_version = "1.1.12", uint8_t region = 1);

  // What the port must do besides writing the reply.
  struct Effects {
    bool hangup = false;  // unplug instead of answering
    int delay_ms = 0;     // wait this long before writing
  };
  // Feeds bytes from the driver; returns the bytes to write back.
  Bytes Feed(ByteView in, Effects& fx);

  void AddFault(Fault f) { faults_.push_back(std::move(f)); }
  void ClearFaults() { faults_.clear(); }
  void SetSendHook(SendHook h) { send_hook_ = std::move(h); }
  void SetIdentityHook(IdentityHook h) { identity_hook_ = std::move(h); }
  // A message for the driver to read (the raw bytes of a received mesh message). Returns false, and
  // drops it, when the radio is off or its receive queue is full.
  bool Enqueue(Bytes raw);
  // How many received messages the radio keeps for the driver (0: no limit).
  void SetInboxCapacity(size_t n) { inbox_capacity_ = n; }
  // An unplugged radio is off: it forgets its identity and queue and receives nothing.
  void SetPowered(bool on);
  bool Powered() const { return powered_; }

  uint64_t Identity() const { return identity_; }
  size_t Waiting() const { return inbox_.size(); }
  const std::string& Serial() const { return serial_; }
  const FirmwareStats& Stats() const { return stats_; }
  // Opcodes of every well-formed command received, oldest first (bounded).
  const std::deque<uint8_t>& History() const { return history_; }
  // Forget identity and queue, as a radio does when it is unplugged.
  void PowerCycle();

  // A reply frame: 0x7E, length, result code, one unused byte, data.
  static Bytes ReplyFrame(uint8_t code, ByteView data);

 private:
  Bytes handle(uint8_t op, ByteView payload, Effects& fx);
  Bytes answer(uint8_t op, ByteView payload, bool short_info, bool no_region);
  Bytes info(bool short_form) const;
  std::optional<Fault> takeFault(uint8_t op);

  std::string serial_, version_;
  uint8_t region_;
  Bytes input_;
  uint64_t identity_ = 0;
  std::deque<Bytes> inbox_;
  std::deque<Fault> faults_;
  SendHook send_hook_;
  IdentityHook identity_hook_;
  size_t inbox_capacity_ = 0;
  bool powered_ = true;
  FirmwareStats stats_;
  std::deque<uint8_t> history_;
};

}  // namespace radiosim
