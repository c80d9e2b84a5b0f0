/*
 * Simulates one radio's firmware on its serial side. Feed buffers incoming bytes and cuts out
 * request frames: 0x7E, a two-byte big-endian length, the opcode, the payload, and a Crc16Xmodem
 * checksum over everything before it. Each frame goes to handle, which logs the opcode and lets
 * the first matching scripted Fault replace or decorate the reply; otherwise answer serves the
 * info, settings, identity, send, read and remove commands. The partial input, the inbox, the
 * identity and the fault list persist between calls, and PowerCycle clears the first three.
 */
#include "internal/radiosim/firmware.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace radiosim {

using kestle::AppendBE;
using kestle::Crc16Xmodem;
using kestle::LoadBE;

namespace {
constexpr uint8_t kStart = 0x7E;
constexpr uint8_t kOK = 0x40;
constexpr uint8_t kRefused = 0xC0;
}  // namespace

std::optional<Fault::Kind> ParseFaultKind(const std::string& name) {
  static const std::map<std::string, Fault::Kind> names = {
      {"garbage", Fault::Kind::Garbage},      {"foreign", Fault::Kind::Foreign},    {"length", Fault::Kind::Length},
      {"refuse", Fault::Kind::Refuse},        {"silence", Fault::Kind::Silence},    {"hangup", Fault::Kind::Hangup},
      {"short-info", Fault::Kind::ShortInfo}, {"no-region", Fault::Kind::NoRegion}, {"delay", Fault::Kind::Delay},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

Firmware::Firmware(std::string serial, std::string firmware_version, uint8_t region)
    : serial_(std::move(serial)), version_(std::move(firmware_version)), region_(region) {}

void Firmware::PowerCycle() {
  // The hook hears 0 only when an identity was actually lost, so repeated power cycles report
  // nothing; faults, stats and history survive.
  bool had = identity_ != 0;
  identity_ = 0;
  inbox_.clear();
  input_.clear();
  if (had && identity_hook_) identity_hook_(0);
}

void Firmware::SetPowered(bool on) {
  // Switching on only sets the flag, so the radio comes back with no identity and an empty inbox.
  if (!on) PowerCycle();
  powered_ = on;
}

bool Firmware::Enqueue(Bytes raw) {
  // A capacity of 0 means unbounded; a refused message is counted, not kept.
  if (!powered_ || (inbox_capacity_ > 0 && inbox_.size() >= inbox_capacity_)) {
    ++stats_.inbox_full;
    return false;
  }
  inbox_.push_back(std::move(raw));
  return true;
}

Bytes Firmware::ReplyFrame(uint8_t code, ByteView data) {
  // The length counts the code byte, the unused byte and the data, so an empty reply says 2; no
  // checksum follows.
  Bytes f = {kStart};
  AppendBE(f, data.size() + 2, 2);
  f.push_back(code);
  f.push_back(0x00);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes Firmware::Feed(ByteView in, Effects& fx) {
  // fx is reset once per call, so delays from several frames in one call add up.
  fx = {};
  input_.insert(input_.end(), in.begin(), in.end());
  Bytes out;
  for (;;) {
    auto start = std::find(input_.begin(), input_.end(), kStart);
    input_.erase(input_.begin(), start);
    // Fewer than three bytes cannot hold the length; they wait for the next Feed.
    if (input_.size() < 3) break;
    size_t len = static_cast<size_t>(LoadBE(ByteView(input_).subspan(1, 2)));
    // The length counts opcode, payload and the two checksum bytes, so 3 means an empty payload.
    // Dropping only this 0x7E lets the scan find a real start further on.
    if (len < 3 || len > 252) {  // not a frame start after all
      ++stats_.bad_frames;
      input_.erase(input_.begin());
      continue;
    }
    // Example: opcode 0x04 with no payload has len 3, a 6-byte frame.
    size_t total = len + 3;
    if (input_.size() < total) break;
    ByteView frame(input_.data(), total);
    // A checksum mismatch resynchronises the same way as a bad length.
    if (Crc16Xmodem(frame.first(total - 2)) != LoadBE(frame.subspan(total - 2))) {
      ++stats_.bad_frames;
      input_.erase(input_.begin());
      continue;
    }
    // frame points into input_, so opcode and payload are copied out before the frame is erased.
    uint8_t op = frame[3];
    Bytes payload(frame.begin() + 4, frame.end() - 2);
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
    Bytes reply = handle(op, payload, fx);
    out.insert(out.end(), reply.begin(), reply.end());
    // After a hangup, bytes of later frames stay in input_ unprocessed.
    if (fx.hangup) break;
  }
  return out;
}

std::optional<Fault> Firmware::takeFault(uint8_t op) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Faults are tried in the order added; one without an opcode matches any command.
    if (it->opcode && *it->opcode != op) continue;
    Fault f = *it;
    // A fault with times 3 serves three matching commands; times 0 or less is removed after its
    // first use.
    if (--it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

Bytes Firmware::handle(uint8_t op, ByteView payload, Effects& fx) {
  ++stats_.commands;
  // Every well-formed frame is counted and logged before faults apply, even one a fault silences.
  history_.push_back(op);
  if (history_.size() > 1024) history_.pop_front();
  auto fault = takeFault(op);
  if (!fault) return answer(op, payload, false, false);
  switch (fault->kind) {
    case Fault::Kind::Garbage: {
      // The junk length comes from value, at least one byte.
      Bytes g(static_cast<size_t>(std::max(fault->value, 1)));
      kestle::RandomBytes(g);
      for (auto& b : g)
        if (b == kStart) b = 0x00;
      Bytes real = answer(op, payload, false, false);
      g.insert(g.end(), real.begin(), real.end());
      return g;
    }
    case Fault::Kind::Foreign: {
      // The stray reply answers 0x06 when the real command is 0x04, else 0x04.
      uint8_t other = op == 0x04 ? 0x06 : 0x04;
      Bytes late = ReplyFrame(kOK | other, Bytes(8, 0xAA));
      Bytes real = answer(op, payload, false, false);
      late.insert(late.end(), real.begin(), real.end());
      return late;
    }
    case Fault::Kind::Length: {
      // Only four bytes go out, whatever length they claim.
      Bytes f = {kStart};
      AppendBE(f, static_cast<uint64_t>(fault->value), 2);
      f.push_back(kOK | op);
      return f;
    }
    // The code is value cut to a byte and sent as is, not combined with the opcode.
    case Fault::Kind::Refuse: return ReplyFrame(static_cast<uint8_t>(fault->value), fault->data);
    case Fault::Kind::Silence: return {};
    case Fault::Kind::Hangup: fx.hangup = true; return {};
    case Fault::Kind::Delay: fx.delay_ms += fault->value; return answer(op, payload, false, false);
    case Fault::Kind::ShortInfo: return answer(op, payload, true, false);
    case Fault::Kind::NoRegion: return answer(op, payload, false, true);
  }
  return {};
}

Bytes Firmware::info(bool short_form) const {
  // Layout: bytes 0-1 the inbox count, 7-9 the version, the serial from 13, five 0x5A bytes last,
  // zero elsewhere.
  Bytes b(short_form ? 28 : 30, 0);
  kestle::StoreBE(std::span(b).first(2), std::min<size_t>(inbox_.size(), 0xFFFF));
  int major = 0, minor = 0, patch = 0;
  char dot;
  // Any single separator works; parts that fail to parse stay 0 and each is cut to a byte.
  // Example: "1.1.12" gives 1, 1, 12.
  std::istringstream(version_) >> major >> dot >> minor >> dot >> patch;
  b[7] = static_cast<uint8_t>(major);
  b[8] = static_cast<uint8_t>(minor);
  b[9] = static_cast<uint8_t>(patch);
  // The serial gets 12 bytes in the long form, 10 in the short one; longer serials are cut.
  size_t room = b.size() - 13 - 5;
  std::copy_n(serial_.begin(), std::min(room, serial_.size()), b.begin() + 13);
  std::fill(b.end() - 5, b.end(), 0x5A);  // trailing bytes the driver ignores
  return b;
}

Bytes Firmware::answer(uint8_t op, ByteView payload, bool short_info, bool no_region) {
  switch (op) {
    case 0x04: return ReplyFrame(kOK | op, info(short_info));
    case 0x22: {
      Bytes list = {0x01, 0x02, 0x00, 0x05};  // an unrelated setting first
      if (!no_region) list.insert(list.end(), {0x1F, 0x01, region_});
      return ReplyFrame(kOK | op, list);
    }
    case 0x01:
      // Bytes 3-8 hold the big-endian identity, the same address layout ParseSend reads.
      if (payload.size() != 10 || payload[0] != 0x00 || LoadBE(payload.subspan(1, 2)) != 0x7358)
        return ReplyFrame(kRefused | op, Bytes{0x01});
      identity_ = LoadBE(payload.subspan(3, 6));
      // The hook runs on every accepted identity command, even when the value is unchanged.
      if (identity_hook_) identity_hook_(identity_);
      return ReplyFrame(kOK | op, {});
    case 0x03: {
      // A refusal is sent with the hook's own code; only 0xC3 counts as busy.
      SendAnswer a = send_hook_ ? send_hook_(payload) : SendAnswer::Accepted();
      if (!a.Ok()) {
        ++(a.code == 0xC3 ? stats_.busy : stats_.refused);
        return ReplyFrame(a.code, a.data);
      }
      ++stats_.sent;
      return ReplyFrame(kOK | op, {});
    }
    case 0x06:
      // Reading does not remove: 0x06 returns the same front message, counting each read, until
      // 0x07 drops it.
      if (inbox_.empty()) return ReplyFrame(kRefused | op, Bytes{0xFE});
      ++stats_.read;
      return ReplyFrame(kOK | op, inbox_.front());
    case 0x07:
      // Remove answers OK even when the inbox is empty.
      if (!inbox_.empty()) inbox_.pop_front();
      return ReplyFrame(kOK | op, {});
    // Example: unknown opcode 0x45 is refused with code 0xC5.
    default: return ReplyFrame(kRefused | (op & 0x3F), Bytes{0xFF});
  }
}

}  // namespace radiosim
