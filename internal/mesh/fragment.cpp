/*
 * Turns an IP packet into "GI" radio frames and rebuilds it from them. Fragmenter::Encode
 * compresses the packet, takes the next identifier and emits either one whole frame (version 3,
 * mesh mode, when it fits) or chunk frames, each carrying its offset, the compressed total and the
 * CRC-32 of the uncompressed packet. Reassembler::Feed checks each frame, collects chunks per
 * identifier in Pending and, once they cover the total, joins, decompresses and checks the CRC.
 * The (identifier, CRC) pair then goes to Done so that late copies are swallowed. Both maps expire
 * entries after kReassemblyLifetime and evict their oldest entry when full.
 */
#include "internal/mesh/fragment.h"

#include <algorithm>

#include "internal/mesh/message.h"

namespace kestle::mesh {

namespace {

constexpr uint8_t kLegacyChunk = 1;
constexpr uint8_t kChunk = 2;
constexpr uint8_t kWhole = 3;

// Legacy frames may use up to kMaxFrameSize; mesh mode must also stay within kMaxMeshFrameSize.
bool FrameSizeOK(size_t size, bool legacy) {
  return size >= kMinFrameSize && size <= kMaxFrameSize && (legacy || size <= kMaxMeshFrameSize);
}

// Seven bytes: 'G', 'I', version and a 4-byte big-endian identifier. The whole header adds a
// 4-byte CRC (11); the chunk header adds offset, total and CRC (15).
void AppendHeader(Bytes& f, uint8_t version, uint32_t id) {
  f.push_back('G');
  f.push_back('I');
  f.push_back(version);
  AppendBE(f, id, 4);
}

// Callers use this only when the map holds its cap, so it is never empty.
template <class M, class Time>
typename M::iterator Oldest(M& m, Time at) {
  return std::min_element(m.begin(), m.end(), [&](const auto& a, const auto& b) { return at(a) < at(b); });
}

}  // namespace

// A random start makes it unlikely that a restarted sender reuses identifiers still held in its
// receivers' Done maps.
Fragmenter NewFragmenter(const Codec& codec, size_t frame_size) {
  uint8_t b[4];
  RandomBytes(b);
  return Fragmenter{codec, static_cast<uint32_t>(LoadBE(b)), frame_size};
}

Result<std::vector<Bytes>> Fragmenter::Encode(ByteView packet) {
  if (!FrameSizeOK(FrameSize, Codec.Legacy)) return Fail(ErrPacket);
  auto compressed = Codec.Compress(packet);
  if (!compressed) return Fail(compressed.error());
  // Incremented only after compression succeeds; wraps at 2^32.
  const uint32_t id = ++ID;
  // Over the uncompressed packet, since Feed checks it after decompressing.
  const uint32_t crc = Crc32(packet);
  const Bytes& c = *compressed;

  std::vector<Bytes> frames;
  // With FrameSize 197, compressed packets of up to 186 bytes go as one frame.
  if (!Codec.Legacy && c.size() <= FrameSize - kWholeHeader) {
    Bytes f;
    f.reserve(kWholeHeader + c.size());
    AppendHeader(f, kWhole, id);
    AppendBE(f, crc, 4);
    f.insert(f.end(), c.begin(), c.end());
    frames.push_back(std::move(f));
    return frames;
  }
  // With FrameSize 197, chunks hold 182 bytes: 400 compressed bytes become offsets 0, 182 and 364,
  // the last carrying 36.
  const size_t chunk = FrameSize - kChunkHeader;
  for (size_t off = 0; off < c.size(); off += chunk) {
    const size_t n = std::min(chunk, c.size() - off);
    Bytes f;
    f.reserve(kChunkHeader + n);
    AppendHeader(f, Codec.Legacy ? kLegacyChunk : kChunk, id);
    AppendBE(f, off, 2);
    AppendBE(f, c.size(), 2);
    AppendBE(f, crc, 4);
    f.insert(f.end(), c.begin() + static_cast<long>(off), c.begin() + static_cast<long>(off + n));
    frames.push_back(std::move(f));
  }
  return frames;
}

Reassembler NewReassembler(const Codec& codec) { return Reassembler{codec, {}, {}}; }

Result<std::optional<Bytes>> Reassembler::Feed(ByteView frame, TimePoint now) {
  // Ages count from a partial's first frame, so a packet gets 180 seconds in total to complete.
  std::erase_if(Pending, [&](const auto& e) { return now - e.second.At >= kReassemblyLifetime; });
  std::erase_if(Done, [&](const auto& e) { return now - e.second >= kReassemblyLifetime; });

  // The frame on its own.
  const size_t n = frame.size();
  // 12 is the smallest whole frame (11-byte header plus one byte); chunk frames are checked for 16
  // below.
  if (n < 12 || n > kMaxFrameSize || (!Codec.Legacy && n > kMaxMeshFrameSize)) return Fail(ErrPacket);
  if (frame[0] != 'G' || frame[1] != 'I') return Fail(ErrPacket);
  const uint8_t version = frame[2];
  // Legacy receivers accept only version 1 and mesh-mode receivers only 2 and 3.
  if (Codec.Legacy ? version != kLegacyChunk : (version != kWhole && version != kChunk)) return Fail(ErrPacket);
  const uint32_t id = static_cast<uint32_t>(LoadBE(frame.subspan(3, 4)));
  size_t offset, total;
  uint32_t crc;
  ByteView chunk;
  if (version == kWhole) {
    offset = 0;
    total = n - kWholeHeader;
    crc = static_cast<uint32_t>(LoadBE(frame.subspan(7, 4)));
    chunk = frame.subspan(kWholeHeader);
  } else {
    if (n < kChunkHeader + 1) return Fail(ErrPacket);
    offset = LoadBE(frame.subspan(7, 2));
    total = LoadBE(frame.subspan(9, 2));
    crc = static_cast<uint32_t>(LoadBE(frame.subspan(11, 4)));
    chunk = frame.subspan(kChunkHeader);
  }
  // Keeping every chunk within total is what lets the byte count below prove completeness.
  if (total < 1 || total > kMaxCompressed || offset + chunk.size() > total) return Fail(ErrPacket);

  // Already delivered: nothing, not an error.
  if (Done.contains(completed{id, crc})) return std::optional<Bytes>();

  auto it = Pending.find(id);
  if (it == Pending.end()) {
    if (Pending.size() >= kMaxPending) Pending.erase(Oldest(Pending, [](const auto& e) { return e.second.At; }));
    it = Pending.emplace(id, partial{now, total, crc, {}}).first;
  }
  partial& p = it->second;
  // A frame disagreeing with earlier ones of the same identifier discards the whole partial.
  if (p.Size != total || p.CRC != crc) {
    Pending.erase(it);
    return Fail(ErrPacket);
  }

  const size_t end = offset + chunk.size();
  size_t have = 0;
  for (const auto& [o, stored] : p.Parts) {
    const size_t stored_end = o + stored.size();
    if (o == offset && std::equal(stored.begin(), stored.end(), chunk.begin(), chunk.end()))
      return std::optional<Bytes>();  // the same frame again
    // A different chunk at the same offset counts as an overlap.
    if (o < end && offset < stored_end) {
      Pending.erase(it);
      return Fail(ErrPacket);
    }
    have += stored.size();
  }
  p.Parts.emplace(static_cast<uint16_t>(offset), Bytes(chunk.begin(), chunk.end()));
  have += chunk.size();
  // Without overlaps, have equals Size only when the parts tile it, e.g. 182 + 182 + 36 = 400.
  if (have < p.Size) return std::optional<Bytes>();

  // Complete: the chunks tile the packet, since overlaps were refused and each ends within Size.
  partial done = std::move(p);
  Pending.erase(it);
  Bytes joined;
  joined.reserve(done.Size);
  for (const auto& [o, part] : done.Parts) joined.insert(joined.end(), part.begin(), part.end());
  auto packet = Codec.Decompress(joined);
  // The partial is already gone and nothing enters Done, so a resent packet starts over.
  if (!packet || Crc32(*packet) != done.CRC) return Fail(ErrPacket);

  if (Done.size() >= kMaxDone) Done.erase(Oldest(Done, [](const auto& e) { return e.second; }));
  Done.emplace(completed{id, done.CRC}, now);
  return std::optional<Bytes>(std::move(*packet));
}

}  // namespace kestle::mesh
