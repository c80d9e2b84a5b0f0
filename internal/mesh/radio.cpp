/*
 * Speaks to one radio through a RadioPort: each Radio method builds a request frame with
 * BuildRequestFrame, Command sends it through the port with a deadline, and ReadReply (used by
 * SerialPort) reads the matching reply back. Command latches failed_ after any error that is not a
 * CommandError, so a link that lost step refuses every later command. Receive chains three
 * commands (info, read, discard) and logs the raw message before discarding it. OpenRadio wraps a
 * serial descriptor in SerialPort, and NewRadio gives every Radio a random starting message
 * sequence.
 */
#include "internal/mesh/radio.h"

#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/mesh/serial_linux.h"

namespace kestle::mesh {

namespace {

// Upper bound on one exchange; Command uses the context's deadline instead when that comes sooner.
constexpr auto kCommandTimeout = std::chrono::seconds(5);
constexpr uint8_t kStart = 0x7E;
constexpr uint8_t kRegionTag = 0x1F;

const Error ErrLostSync("radio connection lost synchronization");
const Error ErrRequestTooLong("USB request exceeds conservative 255-byte cap");
const Error ErrNoRegion("radio has no readable RF region");

// Reply codes carry the opcode in the low six bits, and only top bits 01 mean acceptance: 0x44
// accepts an info request, while 0xC4 or 0x04 refuse it.
bool IsRefusal(uint8_t code) { return (code & 0xC0) != 0x40; }

}  // namespace

Bytes BuildRequestFrame(uint8_t op, ByteView payload) {
  Bytes f = {kStart};
  // The length counts the opcode and the two CRC bytes besides the payload: a 2-byte payload gives
  // 5.
  AppendBE(f, payload.size() + 3, 2);
  f.push_back(op);
  f.insert(f.end(), payload.begin(), payload.end());
  // The CRC covers the start byte and the length as well as opcode and payload.
  AppendBE(f, Crc16Xmodem(f), 2);
  return f;
}

Result<RadioInfo> ParseInfo(ByteView b) {
  // Only the two info reply sizes pass; the serial runs from byte 13 to five bytes before the end,
  // so 10 or 12 bytes before trailing zeros are trimmed.
  if (b.size() != 28 && b.size() != 30) return Fail(ErrPacket);
  RadioInfo info;
  info.Queued = static_cast<int>(LoadBE(b.subspan(0, 2)));
  info.Firmware = fmt::format("{}.{}.{}", b[7], b[8], b[9]);
  ByteView serial = b.subspan(13, b.size() - 13 - 5);
  while (!serial.empty() && serial.back() == 0) serial = serial.first(serial.size() - 1);
  info.Serial.assign(serial.begin(), serial.end());
  return info;
}

namespace {

// The radio's USB serial port.
class SerialPort final : public RadioPort {
 public:
  explicit SerialPort(int fd) : fd_(fd) {}
  ~SerialPort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<Bytes> Exchange(uint8_t op, ByteView frame, TimePoint deadline) override {
    if (Error e = serial::WriteAll(fd_, frame, deadline)) return Fail(e);
    return ReadReply(op, [&](std::span<uint8_t> out) { return serial::ReadExact(fd_, out, deadline); });
  }
  Error Close() override {
    int fd = fd_;
    // Marked closed before ::close, so the destructor never closes the descriptor a second time,
    // even when this close fails.
    fd_ = -1;
    if (::close(fd) != 0) return SystemError(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Radio> NewRadio(std::unique_ptr<RadioPort> port, const Context& ctx) {
  uint8_t seq[2];
  RandomBytes(seq);
  // The two random bytes form the 16-bit starting sequence, first byte high.
  return std::unique_ptr<Radio>(new Radio(std::move(port), ctx, static_cast<uint16_t>(seq[0] << 8 | seq[1])));
}

Result<std::unique_ptr<Radio>> OpenRadio(const Context& ctx, const std::string& path) {
  auto fd = serial::Open(path);
  if (!fd) return Fail(fd.error());
  return NewRadio(std::make_unique<SerialPort>(*fd), ctx);
}

Radio::~Radio() = default;

Error Radio::Close() {
  if (!port_) return Error("close: file already closed");
  // Moving the port out leaves port_ null, so later commands fail with EBADF and a second Close
  // fails.
  auto port = std::move(port_);
  return port->Close();
}

Result<Bytes> Radio::Command(uint8_t op, ByteView payload) {
  // After a non-refusal failure the link may be mid-reply, so every later command is refused until
  // the radio is reopened.
  if (failed_) return Fail(ErrLostSync);
  if (Error e = ctx_.Err()) return Fail(e);
  // Six bytes of frame overhead (start, two length bytes, opcode, two CRC bytes) leave at most 249
  // bytes of payload.
  if (payload.size() + 6 > kMaxRequestFrame) return Fail(ErrRequestTooLong);
  Bytes frame = BuildRequestFrame(op, payload);

  TimePoint deadline = ctx_.Time().Monotonic() + kCommandTimeout;
  if (auto d = ctx_.Deadline(); d && *d < deadline) deadline = *d;
  if (!port_) return Fail(SystemError(EBADF));
  auto reply = port_->Exchange(op, frame, deadline);
  // A refusal leaves the link in step; any other failure, such as a timeout or bad length, may
  // leave reply bytes unread, so the radio is marked failed.
  if (!reply && !reply.error().As<CommandError>()) failed_ = true;
  return reply;
}

Result<Bytes> ReadReply(uint8_t op, const ReadExactFunc& read_exact) {
  for (;;) {
    uint8_t b = 0;
    // Bytes before a start byte are dropped one at a time, so the reader resynchronizes after
    // noise.
    do {
      if (Error e = read_exact({&b, 1})) return Fail(e);
    } while (b != kStart);
    uint8_t len[2];
    if (Error e = read_exact(len)) return Fail(e);
    size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    // The body needs at least the code byte and the byte after it; the data starts two bytes in.
    if (n < 2 || n > kMaxReplyBody) return Fail(ErrPacket);
    Bytes body(n);
    if (Error e = read_exact(body)) return Fail(e);
    uint8_t code = body[0];
    if ((code & 0x3F) != (op & 0x3F)) continue;  // a late reply to something else
    Bytes data(body.begin() + 2, body.end());
    if (IsRefusal(code)) return Fail(MakeCommandError({op, code, std::move(data)}));
    return data;
  }
}

Result<RadioInfo> Radio::Info() {
  auto data = Command(opcode::kInfo, {});
  if (!data) return Fail(data.error());
  return ParseInfo(*data);
}

Error Radio::Configure(uint64_t gid) {
  // A gid of 0 or above kMaxGID is rejected before anything is sent.
  if (gid == 0 || gid > kMaxGID) return ErrPacket;
  auto settings = Command(opcode::kSettings, {});
  if (!settings) return settings.error();
  // The settings must hold a one-byte region entry under tag 0x1F; without it the identity is
  // never set.
  auto tlv = ParseTLV(*settings);
  if (!tlv) return ErrNoRegion;
  auto region = tlv->find(kRegionTag);
  if (region == tlv->end() || region->second.size() != 1) return ErrNoRegion;

  // Ten-byte identity payload: a zero byte, the two-byte application number, the six-byte gid and
  // a closing zero byte.
  Bytes identity = {0x00};
  AppendBE(identity, kAppNumber, 2);
  AppendBE(identity, gid, 6);
  identity.push_back(0x00);
  if (auto r = Command(opcode::kSetIdentity, identity); !r) return r.error();
  // gid_ changes only after the radio accepted the identity.
  gid_ = gid;
  return {};
}

Error Radio::Send(ByteView data, uint64_t destination, uint8_t hop_limit) {
  auto msg = EncodeMessage(data, gid_, destination, sequence_, hop_limit, static_cast<uint32_t>(std::time(nullptr)));
  if (!msg) return msg.error();
  // The sequence advances once the message encodes, even if the send below then fails.
  ++sequence_;
  if (auto r = Command(opcode::kSend, *msg); !r) return r.error();
  return {};
}

Result<Message> Radio::Receive() {
  auto info = Info();
  if (!info) return Fail(info.error());
  // An empty queue gives an empty Message rather than an error.
  if (info->Queued == 0) return Message{};

  auto raw = Command(opcode::kRead, {});
  if (!raw) {
    const CommandError* ce = raw.error().As<CommandError>();
    // A read refused with status 0xC6 and data FE is treated like an empty queue.
    if (ce && ce->Status == 0xC6 && ce->Data == Bytes{0xFE}) return Message{};
    return Fail(raw.error());
  }
  // Logging comes before the discard, so a log failure returns with the message still on the
  // radio.
  if (log_) {
    nlohmann::ordered_json line;
    line["time"] = static_cast<int64_t>(std::time(nullptr));
    line["gid"] = gid_;
    line["raw"] = Hex(*raw);
    if (Error e = log_(View(JSONLine(line)))) return Fail(e);
  }
  // The message is discarded before decoding, so one that fails to decode is not read again.
  if (auto r = Command(opcode::kDiscard, {}); !r) return Fail(r.error());
  auto [msg, err] = DecodeMessage(*raw);
  // A message that does not decode is gone from the radio; the error carries what was read of it.
  if (err) return Fail(Error::Wrap(err.Text(), err, std::move(msg)));
  return msg;
}

std::vector<std::string> Devices() {
  std::vector<std::string> out;
  // Patterns are globbed in this order; one with no match adds nothing, and globfree runs either
  // way on the zeroed glob_t.
  for (const char* pattern : {"/dev/serial/by-id/usb-GOTENNA*", "/dev/cu.usbmodem*", "/dev/ttyACM*"}) {
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
  }
  return out;
}

}  // namespace kestle::mesh
