// The simulated firmware's answers to send commands and its receive queue, without a terminal.
#include "internal/radiosim/firmware.h"

#include <gtest/gtest.h>

#include "internal/base/bytes.h"

using kestle::Bytes;
using kestle::ByteView;
using kestle::Crc16Xmodem;
using radiosim::Firmware;
using radiosim::SendAnswer;

namespace {

// Builds a request frame: 0x7E, a two-byte big-endian length equal to the payload size plus 3 (4
// for a one-byte payload), the op, the payload, then a big-endian CRC16-XMODEM.
Bytes Request(uint8_t op, Bytes payload) {
  Bytes f = {0x7E};
  kestle::AppendBE(f, payload.size() + 3, 2);
  f.push_back(op);
  f.insert(f.end(), payload.begin(), payload.end());
  // The checksum covers every byte appended so far, the 0x7E start byte included.
  kestle::AppendBE(f, Crc16Xmodem(f), 2);
  return f;
}

// The effects that Feed reports are thrown away; only the reply bytes come back.
Bytes Exchange(Firmware& fw, uint8_t op, Bytes payload = {}) {
  Firmware::Effects fx;
  return fw.Feed(Request(op, std::move(payload)), fx);
}

}  // namespace

TEST(Firmware, SendAnswersComeFromTheHook) {
  Firmware fw("SIM1");
  EXPECT_EQ(Exchange(fw, 0x03, {1}), Firmware::ReplyFrame(0x43, {})) << "no hook: accepted";
  const std::vector<std::pair<SendAnswer, Bytes>> cases = {
      {SendAnswer::Accepted(), Firmware::ReplyFrame(0x43, {})},
      {SendAnswer::Busy(), Firmware::ReplyFrame(0xC3, {})},
      {false, Firmware::ReplyFrame(0xC3, {})},
      {SendAnswer(uint8_t{0x83}, Bytes{0x01}), Firmware::ReplyFrame(0x83, Bytes{0x01})},
  };
  for (const auto& [answer, reply] : cases) {
    // The hook captures answer by reference; the reference stays valid because the hook only runs
    // inside this iteration's Exchange.
    fw.SetSendHook([&](ByteView) { return answer; });
    EXPECT_EQ(Exchange(fw, 0x03, {1}), reply);
  }
  // The five exchanges tally as two sent (no hook, Accepted), two busy (Busy, false) and one
  // refused (the 0x83 answer).
  EXPECT_EQ(fw.Stats().busy, 2u);
  EXPECT_EQ(fw.Stats().refused, 1u);
  EXPECT_EQ(fw.Stats().sent, 2u);
}

TEST(Firmware, IdentityPowerAndInbox) {
  Firmware fw("SIM1");
  std::vector<uint64_t> seen;
  fw.SetIdentityHook([&](uint64_t gid) { seen.push_back(gid); });
  // Op 0x01 with this payload sets the identity, and the identity hook sees it too.
  Exchange(fw, 0x01, {0x00, 0x73, 0x58, 0, 0, 0, 0, 0xAB, 0xCD, 0x00});
  EXPECT_EQ(fw.Identity(), 0xABCDu);

  fw.SetInboxCapacity(2);
  EXPECT_TRUE(fw.Enqueue({1}));
  EXPECT_TRUE(fw.Enqueue({2}));
  EXPECT_FALSE(fw.Enqueue({3})) << "a full receive queue drops";
  EXPECT_EQ(fw.Waiting(), 2u);

  // Powering off clears the identity and the receive queue, and the identity hook is called with
  // 0.
  fw.SetPowered(false);
  EXPECT_EQ(fw.Identity(), 0u);
  EXPECT_EQ(fw.Waiting(), 0u);
  EXPECT_FALSE(fw.Enqueue({4})) << "a radio that is off receives nothing";
  fw.SetPowered(true);
  EXPECT_TRUE(fw.Enqueue({5}));
  // One drop came from the full queue and one from the radio being off.
  EXPECT_EQ(fw.Stats().inbox_full, 2u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0xABCD, 0}));
}
