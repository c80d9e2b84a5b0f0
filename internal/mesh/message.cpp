/*
 * Builds and parses mesh messages as tag-length-value records. EncodeMessage wraps the payload in
 * a body of a fixed three-byte prefix, the 8-byte sender, 4-byte time, sequence, the four marker
 * bytes, the payload and a CRC-16/XMODEM over marker and payload, then emits the address,
 * unicast-flags (unicast only), body and hop-limit records. DecodeMessage reads the same layout
 * leniently, filling whatever fields it finds.
 */
#include "internal/mesh/message.h"

namespace kestle::mesh {

const Error ErrPacket("invalid IP packet or compressed radio frame");

namespace {

constexpr uint8_t kTagAddress = 0x06;
constexpr uint8_t kTagUnicastFlags = 0x04;
constexpr uint8_t kTagPayload = 0x05;
constexpr uint8_t kTagHopLimit = 0x22;
constexpr uint8_t kTagHopCount = 0x20;
constexpr uint8_t kBodyMarker[4] = {'G', 'I', 'P', 0x01};

}  // namespace

// Each record's length is checked against the remaining bytes: 05 02 AA BB gives tag 5 the value
// AA BB, while 05 03 AA fails.
Result<std::map<uint8_t, Bytes>> ParseTLV(ByteView b) {
  std::map<uint8_t, Bytes> out;
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 2) return Fail(ErrPacket);
    uint8_t tag = b[i], len = b[i + 1];
    i += 2;
    if (b.size() - i < len) return Fail(ErrPacket);
    out[tag] = Bytes(b.begin() + i, b.begin() + i + len);
    i += len;
  }
  return out;
}

// EncodeMessage's largest value, the body with a 203-byte payload, is 227 bytes, within the
// one-byte length.
void AppendTLV(Bytes& out, uint8_t tag, ByteView value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

Result<Bytes> EncodeMessage(ByteView payload, uint64_t sender, uint64_t destination, uint16_t sequence,
                            uint8_t hop_limit, uint32_t unix_time) {
  if (payload.size() > kMaxMessagePayload || hop_limit < 1 || hop_limit > 15 || sender > kMaxGID ||
      destination > kMaxGID)
    return Fail(ErrPacket);
  const bool broadcast = destination == 0;

  // Broadcast: flag 0x02 and the app number (3 bytes); unicast: 0x00, app number, 6-byte
  // destination and 0x00, the 10 bytes DecodeMessage requires.
  Bytes address = {broadcast ? uint8_t{0x02} : uint8_t{0x00}};
  AppendBE(address, kAppNumber, 2);
  if (!broadcast) {
    AppendBE(address, destination, 6);
    address.push_back(0x00);
  }

  Bytes body = {0xFB, 0x10, 0x00};
  AppendBE(body, sender, 8);
  AppendBE(body, unix_time, 4);
  AppendBE(body, sequence, 2);
  // The sequence's low byte follows it again.
  body.push_back(static_cast<uint8_t>(sequence));
  size_t marker = body.size();
  body.insert(body.end(), std::begin(kBodyMarker), std::end(kBodyMarker));
  body.insert(body.end(), payload.begin(), payload.end());
  // Covers marker and payload only, the span DecodeMessage checks from offset 18.
  AppendBE(body, Crc16Xmodem(ByteView(body).subspan(marker)), 2);

  Bytes out;
  // 46 is the largest overhead: address 12, flags 5, body 26 and hop limit 3.
  out.reserve(payload.size() + 46);
  AppendTLV(out, kTagAddress, address);
  if (!broadcast) AppendTLV(out, kTagUnicastFlags, Bytes{0xFF, 0x00, 0x00});
  AppendTLV(out, kTagPayload, body);
  // Broadcasts always carry hop limit 1, whatever was asked.
  AppendTLV(out, kTagHopLimit, Bytes{broadcast ? uint8_t{1} : hop_limit});
  return out;
}

std::pair<Message, Error> DecodeMessage(ByteView raw) {
  Message m;
  m.Raw.assign(raw.begin(), raw.end());
  auto tlv = ParseTLV(raw);
  if (!tlv) return {std::move(m), ErrPacket};

  if (auto it = tlv->find(kTagAddress); it != tlv->end()) {
    const Bytes& a = it->second;
    if (a.size() > 2) m.App = static_cast<uint16_t>(LoadBE(ByteView(a).subspan(1, 2)));
    // First byte 0 or 1 means a destination follows; other values, such as broadcast 0x02, leave
    // Destination 0.
    if (!a.empty() && (a[0] == 0 || a[0] == 1)) {
      if (a.size() != 10) return {std::move(m), ErrPacket};
      m.Destination = LoadBE(ByteView(a).subspan(3, 6));
    }
  }
  // The hop count is the first of its two bytes.
  if (auto it = tlv->find(kTagHopCount); it != tlv->end() && it->second.size() == 2) m.Hops = it->second[0];

  if (auto it = tlv->find(kTagPayload); it != tlv->end() && !it->second.empty()) {
    ByteView p = it->second;
    if (p.size() < 18 || p[0] != 0xFB || p[1] != 0x10) return {std::move(m), ErrPacket};
    m.Sender = LoadBE(p.subspan(3, 8));
    // Without the zero third byte or the marker at 18, the message keeps its Sender but no Data,
    // and no error.
    if (p[2] == 0 && p.size() >= 24 && std::equal(std::begin(kBodyMarker), std::end(kBodyMarker), p.begin() + 18)) {
      ByteView covered = p.subspan(18, p.size() - 20);
      if (Crc16Xmodem(covered) != LoadBE(p.subspan(p.size() - 2))) return {std::move(m), ErrPacket};
      m.Data.assign(p.begin() + 22, p.end() - 2);
    }
  }
  return {std::move(m), Error()};
}

}  // namespace kestle::mesh
