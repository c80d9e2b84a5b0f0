// Any byte stream from the radio gives reply data or one of the link's errors, never a crash.
#include <cstring>

#include "internal/mesh/radio.h"

using namespace kestle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t op = data[0];
  ByteView stream(data + 1, size - 1);
  auto reader = [&](std::span<uint8_t> out) -> Error {
    if (stream.size() < out.size()) return ErrEOF;
    std::memcpy(out.data(), stream.data(), out.size());
    stream = stream.subspan(out.size());
    return {};
  };
  auto r = mesh::ReadReply(op, reader);
  if (r) (void)mesh::ParseInfo(*r);
  return 0;
}
