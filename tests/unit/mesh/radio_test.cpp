// The radio link through the real serial code path, against a simulated radio on a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/mesh/radio.h"
#include "internal/radiosim/pty_port.h"

using namespace kestle;
using namespace kestle::mesh;
using radiosim::Fault;
using radiosim::Firmware;

namespace {

// Each test gets a firmware with serial "SIM000042" behind a pseudo-terminal, opened through
// OpenRadio; the helpers reach the firmware only through WithFirmware, which runs the function on
// the port's side.
class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_unique<radiosim::PtyPort>(std::make_unique<Firmware>("SIM000042"), "");
    ASSERT_EQ(port_->Plug(), "");
    auto r = OpenRadio(Context::Background(), port_->Path());
    ASSERT_TRUE(r) << r.error().Text();
    radio_ = std::move(*r);
  }

  void AddFault(Fault::Kind kind, std::optional<uint8_t> op = std::nullopt, int value = 0, Bytes data = {}) {
    port_->WithFirmware([&](Firmware& fw) { fw.AddFault(Fault{kind, op, value, std::move(data)}); });
  }
  std::vector<uint8_t> History() {
    return port_->WithFirmware(
        [](Firmware& fw) { return std::vector<uint8_t>(fw.History().begin(), fw.History().end()); });
  }
  // Opcodes received since the history had `from` entries.
  std::vector<uint8_t> Since(size_t from) {
    auto h = History();
    // from must not exceed the current history size.
    return std::vector<uint8_t>(h.begin() + static_cast<long>(from), h.end());
  }
  size_t Waiting() {
    return port_->WithFirmware([](Firmware& fw) { return fw.Waiting(); });
  }
  void Enqueue(Bytes raw) {
    port_->WithFirmware([&](Firmware& fw) { fw.Enqueue(std::move(raw)); });
  }

  std::unique_ptr<radiosim::PtyPort> port_;
  std::unique_ptr<Radio> radio_;
};

}  // namespace

TEST_F(RadioTest, InfoReportsSerialFirmwareAndQueue) {
  // Two messages waiting in the firmware show up as Queued 2.
  Enqueue(Bytes{1});
  Enqueue(Bytes{2});
  auto info = radio_->Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Serial, "SIM000042");
  EXPECT_EQ(info->Firmware, "1.1.12");
  EXPECT_EQ(info->Queued, 2);

  AddFault(Fault::Kind::ShortInfo);  // 28 bytes: the serial field is two bytes shorter
  EXPECT_EQ(radio_->Info()->Serial, "SIM000042");

  // A 30-byte info block: firmware version in bytes 7..9, printed as dotted decimals, and the
  // serial from byte 13, with the trailing zero bytes dropped.
  Bytes b(30, 0);
  b[13] = 'A', b[14] = 'B', b[15] = 'C';
  b[7] = 2, b[8] = 10, b[9] = 255;
  auto parsed = ParseInfo(b);
  EXPECT_EQ(parsed->Serial, "ABC");
  EXPECT_EQ(parsed->Firmware, "2.10.255");
  // Of the lengths tried, only 28 and 30 are accepted.
  for (size_t n : {0, 27, 29, 31}) EXPECT_TRUE(ParseInfo(Bytes(n)).error().Is(ErrPacket)) << n;
}

TEST_F(RadioTest, RequestCapIsCheckedBeforeWriting) {
  // 249 payload bytes make a 255-byte request, so framing adds 6 bytes; one byte more is refused
  // before anything reaches the port, and the radio stays usable.
  EXPECT_TRUE(radio_->Command(opcode::kSend, Bytes(249, 0x7E))) << "a 255-byte frame goes out";
  auto before = History().size();
  auto r = radio_->Command(opcode::kSend, Bytes(250));
  EXPECT_EQ(TextOf(r), "USB request exceeds conservative 255-byte cap");
  EXPECT_FALSE(radio_->Failed());
  EXPECT_EQ(History().size(), before) << "nothing was written";
  EXPECT_TRUE(radio_->Info());
}

TEST_F(RadioTest, ToleratedReplyNoise) {
  // 40 bytes of garbage come before the reply's start byte.
  AddFault(Fault::Kind::Garbage, opcode::kInfo, 40);
  EXPECT_TRUE(radio_->Info()) << "garbage before the start byte is skipped";
  AddFault(Fault::Kind::Foreign, opcode::kInfo);
  EXPECT_TRUE(radio_->Info()) << "a reply to another opcode is dropped";
  EXPECT_FALSE(radio_->Failed());
}

TEST_F(RadioTest, RefusalLeavesTheRadioUsable) {
  // The firmware answers with status 0x84 and data AB 01. The error text shows the opcode as two
  // hex digits, then the status, then the data as hex.
  AddFault(Fault::Kind::Refuse, opcode::kInfo, 0x84, Bytes{0xAB, 0x01});
  auto r = radio_->Info();
  ASSERT_FALSE(r);
  const CommandError* ce = r.error().As<CommandError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Opcode, 0x04);
  EXPECT_EQ(ce->Status, 0x84);
  EXPECT_EQ(r.error().Text(), "radio rejected command 04: 84 ab01");
  // With empty data the text ends in a space.
  EXPECT_EQ(MakeCommandError({0x03, 0xC3, {}}).Text(), "radio rejected command 03: c3 ");
  EXPECT_FALSE(radio_->Failed());
  EXPECT_TRUE(radio_->Info());
}

TEST_F(RadioTest, BadReplyLengthsLoseSynchronization) {
  // Reply lengths of 1 and 4097 are both rejected, and the radio is marked Failed, so every later
  // command reports lost synchronization.
  for (int len : {1, 4097}) {
    // SetUp replaces port_ and radio_, so each length starts from a fresh radio.
    SetUp();  // a fresh radio for each case
    AddFault(Fault::Kind::Length, opcode::kInfo, len);
    EXPECT_TRUE(radio_->Info().error().Is(ErrPacket)) << len;
    EXPECT_TRUE(radio_->Failed());
    EXPECT_EQ(TextOf(radio_->Info()), "radio connection lost synchronization");
  }
}

TEST_F(RadioTest, SilenceTimesOutAtTheContextDeadline) {
  // The deadline is 400 ms from now, and the silent firmware never answers.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(400));
  radio_->SetContext(ctx);
  AddFault(Fault::Kind::Silence, opcode::kInfo);
  auto r = radio_->Info();
  // Measured from the deadline itself: the set-up before the command (slow under sanitizers) is no
  // part of what is measured.
  auto late = Clock::now() - *ctx.Deadline();
  EXPECT_EQ(TextOf(r), "radio USB command timed out; reconnect before issuing another command");
  EXPECT_GE(late, Duration::zero()) << "not given up before the deadline";
  EXPECT_LT(late, std::chrono::milliseconds(150)) << "noticed within about 100 ms";
  EXPECT_TRUE(radio_->Failed());
  // Once the context has ended no command starts; the error is the context's.
  radio_->SetContext(ctx);
  auto fresh = std::make_unique<radiosim::PtyPort>(std::make_unique<Firmware>("X"), "");
  ASSERT_EQ(fresh->Plug(), "");
  auto other = OpenRadio(ctx, fresh->Path());
  ASSERT_TRUE(other);
  EXPECT_EQ(TextOf((*other)->Info()), "context deadline exceeded");
  EXPECT_FALSE((*other)->Failed());
}

TEST_F(RadioTest, UnpluggedRadioIsDisconnected) {
  AddFault(Fault::Kind::Hangup, opcode::kInfo);
  EXPECT_EQ(TextOf(radio_->Info()), "radio disconnected");
  // After the hangup the radio counts as out of sync, so the next command does not try the port
  // again.
  EXPECT_EQ(TextOf(radio_->Info()), "radio connection lost synchronization");
}

TEST_F(RadioTest, ConfigureReadsRegionThenSetsIdentity) {
  // GID 0 and GIDs of 2^48 or more are refused before any command is written.
  EXPECT_TRUE(radio_->Configure(0).Is(ErrPacket));
  EXPECT_TRUE(radio_->Configure(uint64_t{1} << 48).Is(ErrPacket));
  EXPECT_TRUE(History().empty()) << "bad GIDs are refused before any command";

  AddFault(Fault::Kind::NoRegion, opcode::kSettings);
  EXPECT_EQ(TextOf(radio_->Configure(0xABCDEF)), "radio has no readable RF region");
  EXPECT_EQ(radio_->GID(), 0u);

  AddFault(Fault::Kind::Refuse, opcode::kSetIdentity, 0xC1);
  EXPECT_EQ(TextOf(radio_->Configure(0xABCDEF)), "radio rejected command 01: c1 ");
  EXPECT_EQ(radio_->GID(), 0u);

  EXPECT_FALSE(radio_->Configure(0xABCDEF));
  EXPECT_EQ(radio_->GID(), 0xABCDEFu);
  EXPECT_EQ(port_->WithFirmware([](Firmware& fw) { return fw.Identity(); }), 0xABCDEFu);
  // The first call reads settings (0x22) and stops; the second reads settings and then gets a
  // refused 0x01; the third does both and succeeds.
  EXPECT_EQ(History(), (std::vector<uint8_t>{0x22, 0x22, 0x01, 0x22, 0x01}));
}

TEST_F(RadioTest, SendUsesConsecutiveSequenceNumbers) {
  // recorded is read only inside WithFirmware, so the test never touches it while the port's
  // thread writes.
  std::vector<Bytes> recorded;  // written by the port's thread under its lock
  port_->WithFirmware([&](Firmware& fw) {
    fw.SetSendHook([&](ByteView m) {
      recorded.emplace_back(m.begin(), m.end());
      return true;
    });
  });
  ASSERT_FALSE(radio_->Configure(0x42));
  uint16_t first = radio_->Sequence();
  ASSERT_FALSE(radio_->Send(Bytes{1, 2, 3}, 0x99, 3));
  // A 204-byte payload fails encoding before anything is sent.
  EXPECT_TRUE(radio_->Send(Bytes(204), 0x99, 3).Is(ErrPacket));
  ASSERT_FALSE(radio_->Send(Bytes{4}, 0, 3));
  auto sent = port_->WithFirmware([&](Firmware&) { return recorded; });
  ASSERT_EQ(sent.size(), 2u);
  auto seq = [](const Bytes& m) {
    // The sequence number is the big-endian pair at offsets 15..16 of the 0x05 record's value.
    return static_cast<uint16_t>(LoadBE(ByteView(ParseTLV(m)->at(0x05)).subspan(15, 2)));
  };
  EXPECT_EQ(seq(sent[0]), first);
  EXPECT_EQ(seq(sent[1]), static_cast<uint16_t>(first + 1)) << "a failed encoding consumes no number";
  auto [m, err] = DecodeMessage(sent[0]);
  EXPECT_EQ(m.Sender, 0x42u);
  EXPECT_EQ(m.Destination, 0x99u);

  // A refused send still consumed its number.
  port_->WithFirmware([&](Firmware& fw) { fw.SetSendHook([](ByteView) { return false; }); });
  // The hook returning false makes the firmware refuse the send with status 0xC3.
  auto busy = radio_->Send(Bytes{5}, 0x99, 3);
  ASSERT_NE(busy.As<CommandError>(), nullptr);
  EXPECT_EQ(busy.As<CommandError>()->Status, 0xC3);
  // Sequence() gives the next number to use: first and first+1 went out, and the refused send took
  // first+2.
  EXPECT_EQ(radio_->Sequence(), static_cast<uint16_t>(first + 3));
}

TEST_F(RadioTest, ReceiveCommandSequences) {
  ASSERT_FALSE(radio_->Configure(0x77));
  auto base = History().size();
  auto none = radio_->Receive();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  // With nothing queued, Receive sends only 0x04 and returns an empty message.
  EXPECT_EQ(History().size(), base + 1) << "nothing queued: only 0x04";

  Bytes raw = *EncodeMessage(Bytes{9, 8, 7}, 0x55, 0x77, 1, 3, 100);
  raw.insert(raw.end(), {0x20, 0x02, 0x02, 0x00});
  Enqueue(raw);

  // Nothing to give after all: empty message, no discard.
  AddFault(Fault::Kind::Refuse, opcode::kRead, 0xC6, Bytes{0xFE});
  base = History().size();
  EXPECT_TRUE(radio_->Receive()->Empty());
  EXPECT_EQ(Since(base), (std::vector<uint8_t>{0x04, 0x06}));
  EXPECT_EQ(Waiting(), 1u);

  // A capture log that fails keeps the message in the radio.
  radio_->SetLog([](ByteView) { return Error("disk full"); });
  EXPECT_EQ(TextOf(radio_->Receive()), "disk full");
  EXPECT_EQ(Waiting(), 1u);

  std::string log;
  radio_->SetLog([&](ByteView line) {
    log.append(line.begin(), line.end());
    return Error();
  });
  base = History().size();
  auto got = radio_->Receive();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Sender, 0x55u);
  EXPECT_EQ(got->Data, (Bytes{9, 8, 7}));
  EXPECT_EQ(got->Hops, 2);
  // On success the order is 0x04, 0x06 and then 0x07, after which the firmware holds nothing.
  EXPECT_EQ(Since(base), (std::vector<uint8_t>{0x04, 0x06, 0x07}));
  EXPECT_EQ(Waiting(), 0u);
  auto line = nlohmann::ordered_json::parse(log);
  EXPECT_EQ(log.back(), '\n');
  // The log line is compact JSON ending in a newline, with "time" as its first key.
  EXPECT_EQ(log.find(' '), std::string::npos);
  EXPECT_EQ(line.begin().key(), "time");
  EXPECT_EQ(line["gid"], 0x77);
  EXPECT_EQ(line["raw"], Hex(raw));

  // A message that does not decode is removed and reported with its raw bytes.
  Bytes broken = {0x05, 0x02, 0xFB, 0x10};
  Enqueue(broken);
  auto bad = radio_->Receive();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrPacket));
  // The error carries the Message, so the raw bytes of the broken input can be read from it.
  EXPECT_EQ(bad.error().As<Message>()->Raw, broken);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(RadioTest, SecondOpenIsRefusedAtOnce) {
  auto start = Clock::now();
  auto second = OpenRadio(Context::Background(), port_->Path());
  ASSERT_FALSE(second);
  int code = second.error().As<SysError>()->code;
  // The port is held by the fixture's radio, so the second open fails with EWOULDBLOCK or EBUSY
  // instead of waiting.
  EXPECT_TRUE(code == EWOULDBLOCK || code == EBUSY) << second.error().Text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(radio_->Info()) << "the first user is undisturbed";
}
