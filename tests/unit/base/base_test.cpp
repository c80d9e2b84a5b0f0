/*
 * Unit tests for the base library: errors with sentinels, causes and attached details, digests and
 * checksums, compact JSON output, IP address parsing, formatting and classification, port parsing,
 * and contexts that end by cancellation or deadline. Each test builds values through the public
 * API and compares them with fixed text or numbers. The context tests run once on the system clock
 * and once on a ManualTime. On the manual clock, time moves only through Advance. Its deadlines
 * are noticed when a context is inspected or when a waiter has registered on the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/clocktest.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/netaddr.h"

using namespace kestle;

TEST(Error, SentinelIdentityCauseAndDetail) {
  static const Error sentinel("boom");
  const Error same_text("boom");
  struct Detail {
    int code;
  };
  // Wrap records the sentinel as the cause and attaches a Detail value. The Detail can still be
  // found by As from a further wrapper around it.
  Error wrapped = Error::Wrap("reading: boom", sentinel, Detail{7});
  Error outer = Error::Wrap("outer: reading: boom", wrapped);

  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_FALSE(outer.Is(same_text)) << "sentinels compare by identity, not text";
  // Cause steps in only one level: the outer error's cause is the wrapped error, not the sentinel
  // beneath it.
  EXPECT_EQ(outer.Cause().Text(), "reading: boom");
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 7);
  // As gives null when no attached value has the requested type.
  EXPECT_EQ(outer.As<int>(), nullptr);
  // A default-constructed Error tests false.
  EXPECT_FALSE(Error());
  // SystemError joins the operation, the path and the errno's text, in lower case.
  EXPECT_EQ(SystemError("open", "/x", EAGAIN).Text(), "open /x: resource temporarily unavailable");
  // The errno also travels as a SysError detail, so callers can match on the code instead of the
  // text.
  EXPECT_EQ(SystemError(EBUSY).As<SysError>()->code, EBUSY);
}

// FIPS 180-2 and RFC 4231 vectors; an empty HMAC key is the network key of an unset channel.
TEST(Crypto, DigestsAndComparison) {
  // The expected digests are fixed known answers, so any change in hashing or in HMAC key handling
  // shows as different hex.
  EXPECT_EQ(Hex(Sha256(View("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(HmacSha256(View("Jefe"), View("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_TRUE(ConstantTimeEqual(View("token"), View("token")));
  EXPECT_FALSE(ConstantTimeEqual(View("token"), View("tokem")));
  // Unequal lengths compare unequal as well as a differing byte; two empty views compare equal.
  EXPECT_FALSE(ConstantTimeEqual(View("token"), View("token2")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(Bytes, ChecksumsHexAndBigEndian) {
  // These are the standard check values over the digits one to nine. CRC-16/XMODEM starts from
  // zero, so empty input gives 0.
  EXPECT_EQ(Crc16Xmodem(View("123456789")), 0x31C3);
  EXPECT_EQ(Crc16Xmodem({}), 0);
  EXPECT_EQ(Crc32(View("123456789")), 0xCBF43926u);
  EXPECT_EQ(Hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  // Unhex takes either letter case; Hex always writes lower case.
  EXPECT_EQ(*Unhex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits and non-hex characters are both refused.
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
  Bytes b;
  // AppendBE writes exactly the given width with zeros at the top, so 0x0102030405 in six bytes is
  // 00 01 02 03 04 05. LoadBE reads those bytes back as one big-endian number.
  AppendBE(b, 0x0102030405, 6);
  EXPECT_EQ(b, (Bytes{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(LoadBE(b), 0x0102030405u);
}

TEST(JSON, OneCompactLineWithHTMLEscapes) {
  nlohmann::ordered_json rec;
  rec["z"] = "<a href='x'>&amp;</a>";
  rec["a"] = 1;
  EXPECT_EQ(JSONLine(rec), "{\"z\":\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\",\"a\":1}\n");
  nlohmann::json map;  // map-built: sorted members
  map["b"] = true;
  map["a"] = nullptr;
  // JSONString gives the same compact form without the trailing newline.
  EXPECT_EQ(JSONString(map), "{\"a\":null,\"b\":true}");
  // The invalid byte 0xff becomes U+FFFD, written as raw UTF-8, while U+2028 is written escaped.
  EXPECT_EQ(JSONString(nlohmann::json("\xff\u2028")), "\"\xef\xbf\xbd\\u2028\"");
  EXPECT_EQ(JSONLine(nlohmann::json::array()), "[]\n");
}

TEST(NetAddr, FormatsAsGoDoes) {
  // Expected forms: lower case, the longest run of zero groups written as ::, and the first run
  // when two are equally long, as in 2001:db8::1:0:0:1. A lone zero group stays. IPv4-mapped
  // addresses keep a dotted tail.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.77.0.1", "10.77.0.1"},
      {"FD12:3456:0:0:0:0:0:1", "fd12:3456::1"},
      {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::ffff:10.77.1.2", "::ffff:10.77.1.2"},
      {"::", "::"},
  };
  for (auto c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out);
  }
  // Unmap turns an IPv4-mapped address into the plain IPv4 address, which compares equal to one
  // parsed directly.
  EXPECT_EQ(IPAddr::Parse("::ffff:10.77.1.2")->Unmap(), *IPAddr::Parse("10.77.1.2"));
  // Three parts are not an IPv4 address. A NUL inside or at the end fails the parse rather than
  // cutting the text short.
  EXPECT_FALSE(IPAddr::Parse("10.77.1"));
  EXPECT_FALSE(IPAddr::Parse(std::string_view("10.77.1.1\0x", 11)));
  EXPECT_FALSE(IPAddr::Parse(std::string_view("::1\0", 4)));
  // IPv6 hosts are bracketed so that the port's colon cannot be read as part of the address.
  EXPECT_EQ((AddrPort{*IPAddr::Parse("::1"), 80}).String(), "[::1]:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:1080")->port, 1080);
  // Without brackets an IPv6 host with a port is refused, and any port above 65535 is rejected.
  EXPECT_FALSE(AddrPort::Parse("::1:1080"));
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
  // SplitHostPort strips the brackets from the host it returns.
  auto hp = SplitHostPort("[fe80::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "fe80::1");
  EXPECT_EQ(TextOf(SplitHostPort("a:b:c")), "address a:b:c: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

// Address classes as Go's netip has them: IPv4-mapped forms count as their IPv4 address, except for
// the unspecified address.
TEST(NetAddr, ClassesAsGoNetip) {
  struct Case {
    const char* ip;
    bool loopback, unspecified, multicast, linkLocal, isPrivate;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"::2", false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false},
      {"::", false, true, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"::ffff:239.1.2.3", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"::ffff:169.254.0.1", false, false, false, true, false},
      {"10.1.2.3", false, false, false, false, true},
      {"172.16.0.1", false, false, false, false, true},
      {"172.31.255.255", false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.9.9", false, false, false, false, true},
      {"::ffff:192.168.0.1", false, false, false, false, true},
      {"fd12::1", false, false, false, false, true},
      {"fc00::1", false, false, false, false, true},
      {"fe00::1", false, false, false, false, false},
      {"100.64.0.1", false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false},
  };
  // Each address is checked against all five predicates, so every row also asserts the classes the
  // address is not in.
  for (const Case& c : cases) {
    IPAddr ip = *IPAddr::Parse(c.ip);
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.isPrivate) << c.ip;
  }
  // A default-constructed IPAddr is in none of these classes.
  EXPECT_FALSE(IPAddr().IsLoopback() || IPAddr().IsUnspecified() || IPAddr().IsPrivate());

  // Port 0 is accepted, and leading zeros are allowed, so 065535 parses as 65535.
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("065535"), 65535);
  // Only plain decimal digits within range are accepted: no sign, space, trailing letter or hex
  // prefix.
  for (const char* bad : {"", "65536", "-1", "+1", "8 0", "80a", "0x50"})
    EXPECT_EQ(ParsePort(bad), std::nullopt) << bad;
}

TEST(Context, CancelPropagatesAndDeadlinesFire) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // The child's one-hour timeout cannot fire during the test, so only the parent's cancel can end
  // it here.
  auto [child, cancel_child] = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  bool hook = false;
  // The hook has run by the time cancel_parent returns, which shows that cancellation reaches the
  // child synchronously through its token.
  std::stop_callback cb(child.Token(), [&] { hook = true; });
  cancel_parent();
  EXPECT_TRUE(hook);
  EXPECT_TRUE(child.Err().Is(ErrCanceled));

  // A deadline on the system's time ends a wait on its own.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto start = Clock::now();
  // WaitUntil returns true when the context ends before the given time. With a 5 s limit, a
  // deadline that never fires makes the check fail instead of hanging.
  EXPECT_TRUE(timed.WaitUntil(start + std::chrono::seconds(5))) << "the deadline wakes waiters";
  EXPECT_TRUE(timed.Err().Is(ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // A child never outlives its parent's deadline.
  auto [late, cancel_late] = Context::WithTimeout(timed, std::chrono::hours(1));
  // A child made from an already ended parent is done at once, whatever its own timeout.
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ManualTimeDrivesDeadlinesWithoutATimer) {
  using namespace std::chrono_literals;
  ManualTime time;
  auto root = Context::Background(time);
  auto [timed, cancel_timed] = Context::WithTimeout(root, 10s);
  // The deadline is the clock's monotonic reading plus the timeout.
  EXPECT_EQ(*timed.Deadline(), time.Monotonic() + 10s);
  EXPECT_FALSE(timed.Done());
  time.Advance(10s - 1ns);
  EXPECT_FALSE(timed.Done()) << "not a moment early";

  // A wait on the context ends when the clock is moved past the deadline, not before.
  std::atomic<bool> woke = false;
  // The waiter holds its own copy of the context. AwaitWatchers(1) blocks until that wait has
  // registered on the clock, so the Advance below cannot come before the wait starts.
  std::thread waiter([&, timed = timed] {
    EXPECT_TRUE(timed.WaitUntil(time.Monotonic() + 1h));
    woke = true;
  });
  time.AwaitWatchers(1);
  EXPECT_FALSE(woke);
  // 10s - 1ns + 1ns reaches the deadline exactly, and a deadline equal to the current time counts
  // as passed.
  time.Advance(1ns);
  waiter.join();
  EXPECT_TRUE(timed.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(time.Watchers(), 0u) << "a finished wait leaves no watch behind";

  // Scopes nobody waits on cost the clock nothing.
  for (int i = 0; i < 1000; ++i) Context::WithTimeout(root, 1h);
  EXPECT_EQ(time.Watchers(), 0u);

  // Noticing a deadline below the scope that set it ends that scope too and runs its hooks, even a
  // hook that drops the last handle of it.
  auto holder = std::make_shared<std::optional<Context>>(Context::WithTimeout(root, 20ms).first);
  auto below = Context::WithCancel(**holder).first;
  std::atomic<bool> fired = false;
  std::stop_callback cb((*holder)->Token(), [&] {
    holder->reset();
    fired = true;
  });
  time.Advance(20ms);
  EXPECT_FALSE(fired) << "no timer: the deadline is noticed when someone looks";
  // Asking below for its error is what notices the deadline. It ends the 20 ms scope above, whose
  // hook then runs and destroys that scope, and below still reports ErrDeadlineExceeded.
  EXPECT_TRUE(below.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(fired);
}
