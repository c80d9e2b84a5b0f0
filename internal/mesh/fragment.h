// Fragmentation of compressed packets into radio frames ("GI" frames) and their reassembly, with
// duplicate suppression. Times come from the caller, so expiry follows the engine's clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/codec.h"

namespace kestle::mesh {

inline constexpr size_t kMinFrameSize = 16;
inline constexpr size_t kMaxFrameSize = 231;
inline constexpr size_t kMaxMeshFrameSize = 197;  // mesh mode puts a 3-byte wrapper before each frame
inline constexpr size_t kWholeHeader = 11;        // version 3: a whole packet in one frame
inline constexpr size_t kChunkHeader = 15;        // versions 1 and 2: one chunk of a packet
inline constexpr size_t kMaxPending = 32;
inline constexpr size_t kMaxDone = 256;
inline constexpr Duration kReassemblyLifetime = std::chrono::seconds(180);

struct Fragmenter {
  mesh::Codec Codec;  // its Legacy selects the frame versions
  uint32_t ID = 0;    // of the last packet encoded; incremented before each packet
  size_t FrameSize = 0;

  // One IP packet to the frames that carry it, in ascending offset order; ErrPacket on failure.
  Result<std::vector<Bytes>> Encode(ByteView packet);
};

// A fragmenter whose first packet identifier follows a random one.
Fragmenter NewFragmenter(const Codec& codec, size_t frame_size);

// One packet being collected.
struct partial {
  TimePoint At;  // first frame; never refreshed
  size_t Size = 0;
  uint32_t CRC = 0;
  std::map<uint16_t, Bytes> Parts;  // by offset
};

struct completed {
  uint32_t ID = 0;
  uint32_t CRC = 0;
  friend auto operator<=>(const completed&, const completed&) = default;
};

struct Reassembler {
  mesh::Codec Codec;
  std::map<uint32_t, partial> Pending;
  std::map<completed, TimePoint> Done;

  // Absorbs one frame received at `now`. Returns the IP packet when this frame completed one, nothing
  // when the packet is still incomplete or was already delivered, ErrPacket for a bad or conflicting
  // frame.
  Result<std::optional<Bytes>> Feed(ByteView frame, TimePoint now);
};

Reassembler NewReassembler(const Codec& codec);

}  // namespace kestle::mesh
