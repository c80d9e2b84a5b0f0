// Mesh messages: what the radio carries between nodes, as a tag-length-value list.
#pragma once

#include <cstdint>
#include <map>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestle::mesh {

// "invalid IP packet or compressed radio frame": every format check of packets, compressed packets,
// fragments, radio replies and mesh messages returns this one value; compare with Is().
extern const Error ErrPacket;

// A GID is a 48-bit radio identity in a 64-bit integer; 0 means none (or broadcast).
inline constexpr uint64_t kMaxGID = (uint64_t{1} << 48) - 1;

inline constexpr uint16_t kAppNumber = 0x7358;
inline constexpr size_t kMaxMessagePayload = 203;

struct Message {
  uint64_t Sender = 0;
  uint64_t Destination = 0;  // 0: broadcast
  uint16_t App = 0;
  Bytes Data;
  Bytes Raw;
  uint8_t Hops = 0;

  bool Empty() const { return Sender == 0 && Destination == 0 && App == 0 && Data.empty() && Raw.empty() && Hops == 0; }
};

// Tag-length-value list: records of one tag byte, one length byte and the value. The input must be
// used up exactly; a repeated tag keeps its last value.
Result<std::map<uint8_t, Bytes>> ParseTLV(ByteView b);
void AppendTLV(Bytes& out, uint8_t tag, ByteView value);

Result<Bytes> EncodeMessage(ByteView payload, uint64_t sender, uint64_t destination, uint16_t sequence,
                            uint8_t hop_limit, uint32_t unix_time);

// Always returns a message whose Raw is the input; on a format violation the error is ErrPacket and
// the message holds the fields found so far.
std::pair<Message, Error> DecodeMessage(ByteView raw);

}  // namespace kestle::mesh
