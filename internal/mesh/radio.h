// The radio link: one goTenna Mesh radio on a USB serial port, spoken to with framed commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/message.h"
#include "internal/mesh/modem.h"

namespace kestle::mesh {

inline constexpr size_t kMaxRequestFrame = 255;
inline constexpr size_t kMaxReplyBody = 4096;

namespace opcode {
inline constexpr uint8_t kSetIdentity = 0x01;
inline constexpr uint8_t kSend = 0x03;
inline constexpr uint8_t kInfo = 0x04;
inline constexpr uint8_t kRead = 0x06;
inline constexpr uint8_t kDiscard = 0x07;
inline constexpr uint8_t kSettings = 0x22;
}  // namespace opcode

// Request frame: 0x7E, length (payload + 3), opcode, payload, CRC-16/XMODEM over all of that.
Bytes BuildRequestFrame(uint8_t op, ByteView payload);

// Reads the reply to `op` through `read_exact` (which fills its whole buffer or fails): hunts for the
// start byte, checks the length, skips replies to other opcodes. Returns the reply data, a
// CommandError for a refusal, ErrPacket for a bad length, or the reader's error.
using ReadExactFunc = std::function<Error(std::span<uint8_t>)>;
Result<Bytes> ReadReply(uint8_t op, const ReadExactFunc& read_exact);

// Parses the data of an info reply (28 or 30 bytes).
Result<RadioInfo> ParseInfo(ByteView b);

// Carries command frames to a radio and its replies back: the serial port (OpenRadio), or the
// in-memory radios of modemtest.
class RadioPort {
 public:
  virtual ~RadioPort() = default;
  // Writes `frame` and reads the reply to `op` (as ReadReply does) by `deadline`.
  virtual Result<Bytes> Exchange(uint8_t op, ByteView frame, TimePoint deadline) = 0;
  virtual Error Close() = 0;
};

class Radio : public Modem {
 public:
  ~Radio() override;
  Radio(const Radio&) = delete;
  Radio& operator=(const Radio&) = delete;

  Error Close() override;
  Error Configure(uint64_t gid) override;
  Result<RadioInfo> Info() override;
  Result<Message> Receive() override;
  Error Send(ByteView data, uint64_t destination, uint8_t hop_limit) override;

  // One request/reply exchange; the reply data, or a CommandError for a refusal.
  Result<Bytes> Command(uint8_t op, ByteView payload);

  void SetContext(Context ctx) override { ctx_ = std::move(ctx); }
  void SetLog(ByteSink log) override { log_ = std::move(log); }

  uint64_t GID() const { return gid_; }
  uint16_t Sequence() const { return sequence_; }
  bool Failed() const { return failed_; }

 private:
  friend std::unique_ptr<Radio> NewRadio(std::unique_ptr<RadioPort> port, const Context& ctx);
  Radio(std::unique_ptr<RadioPort> port, Context ctx, uint16_t sequence)
      : port_(std::move(port)), sequence_(sequence), ctx_(std::move(ctx)) {}

  std::unique_ptr<RadioPort> port_;  // null once closed
  uint64_t gid_ = 0;
  uint16_t sequence_;
  Context ctx_;
  ByteSink log_;
  bool failed_ = false;
};

// Opens and sets up the serial line (exclusive lock, exclusive terminal mode, raw 115200 8N1). It does
// not talk to the radio.
Result<std::unique_ptr<Radio>> OpenRadio(const Context& ctx, const std::string& path);

// A radio spoken to through `port`; its message sequence numbers start at a random value.
std::unique_ptr<Radio> NewRadio(std::unique_ptr<RadioPort> port, const Context& ctx);

// Candidate radio devices, by pattern order; a path matching two patterns is listed twice.
std::vector<std::string> Devices();

}  // namespace kestle::mesh
