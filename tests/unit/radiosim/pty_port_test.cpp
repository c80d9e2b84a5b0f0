// The simulated radio's serial port as drivers and control clients meet it: its by-id link, plugging
// from several clients at once, and delayed replies across driver sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/mesh/radio.h"
#include "internal/mesh/serial_linux.h"
#include "internal/radiosim/pty_port.h"
#include "internal/radiosim/simulator.h"
#include "tests/unit/tempdir.h"

using namespace std::chrono_literals;
using namespace kestle;
using namespace kestle::mesh;
using radiosim::Fault;
using radiosim::Firmware;
using radiosim::PtyPort;
using radiosim::Simulator;
namespace fs = std::filesystem;

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }

  std::unique_ptr<Simulator> Sim(size_t radios) {
    radiosim::Scenario s;
    s.radios = radios;
    s.seed = 1;
    return std::make_unique<Simulator>(s, Simulator::Options{dir_.string(), true, "LNK"});
  }
  fs::path Link(int n) const { return dir_ / ("usb-GOTENNA_Mesh_LNK00000" + std::to_string(n) + "-if00"); }

  kestle::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path;
};

TEST_F(LinkTest, LiveLinksAreRefusedAndKept) {
  auto first = Sim(2);
  ASSERT_EQ(first->Start(), "");
  const fs::path pty1 = fs::read_symlink(Link(1)), pty2 = fs::read_symlink(Link(2));
  {
    auto second = Sim(2);
    std::string err = second->Start();
    EXPECT_EQ(err, "link " + Link(1).string() + ": in use by a live radio (" + pty1.string() + ")");
  }
  // The refused simulator is gone; the first one's links are untouched and still lead to its radios.
  EXPECT_EQ(fs::read_symlink(Link(1)), pty1);
  EXPECT_EQ(fs::read_symlink(Link(2)), pty2);
  EXPECT_EQ(first->Describe(0)["pty"], pty1.string());
  first.reset();
  EXPECT_FALSE(fs::is_symlink(Link(1)));
  EXPECT_FALSE(fs::is_symlink(Link(2)));
}

TEST_F(LinkTest, StaleLinksAreReplacedOthersRefused) {
  int foreign = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);  // a live terminal that is no radio of ours
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::grantpt(foreign), 0);
  ASSERT_EQ(::unlockpt(foreign), 0);
  const std::string foreign_name = ::ptsname(foreign);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: the link is taken over
  };
  const Case cases[] = {
      {"dangling (its simulator died)", [](const fs::path& p) { fs::create_symlink("/dev/pts/999999", p); }, ""},
      {"live terminal", [&](const fs::path& p) { fs::create_symlink(foreign_name, p); },
       ": in use by a live radio (" + foreign_name + ")"},
      {"plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }, ": exists and is not a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(Link(1));
    {
      auto sim = Sim(1);
      std::string err = sim->Start();
      if (c.error.empty()) {
        ASSERT_EQ(err, "");
        EXPECT_EQ(fs::read_symlink(Link(1)).string(), sim->Describe(0)["pty"].get<std::string>());
      } else {
        EXPECT_EQ(err, "link " + Link(1).string() + c.error);
      }
    }
    // A refused name is left as it was; a taken-over one goes with its simulator.
    EXPECT_EQ(fs::exists(fs::symlink_status(Link(1))), !c.error.empty());
    fs::remove(Link(1));
  }
  ::close(foreign);
}

TEST_F(LinkTest, PlugAndUnplugFromTwoClientsAtOnce) {
  auto sim = Sim(1);
  ASSERT_EQ(sim->Start(), "");
  auto hammer = [&](const char* first, const char* second) {
    for (int i = 0; i < 100; ++i)
      for (const char* cmd : {first, second}) {
        auto r = sim->Control({{"cmd", cmd}, {"radio", 0}});
        EXPECT_EQ(r, nlohmann::ordered_json({{"ok", true}})) << cmd;
      }
  };
  std::thread a(hammer, "unplug", "replug");
  std::thread b(hammer, "replug", "unplug");
  a.join();
  b.join();
  ASSERT_EQ(sim->Control({{"cmd", "replug"}, {"radio", 0}}), nlohmann::ordered_json({{"ok", true}}));
  EXPECT_EQ(fs::read_symlink(Link(1)).string(), sim->Describe(0)["pty"].get<std::string>());
  auto radio = OpenRadio(Context::Background(), Link(1).string());
  ASSERT_TRUE(radio) << radio.error().Text();
  auto info = (*radio)->Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Serial, "LNK000001");
}

class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_unique<PtyPort>(std::make_unique<Firmware>("SIM000007"), "");
    ASSERT_EQ(port_->Plug(), "");
  }
  void DelayNextInfo(std::chrono::milliseconds ms) {
    port_->WithFirmware([&](Firmware& fw) { fw.AddFault(Fault{Fault::Kind::Delay, opcode::kInfo, int(ms.count())}); });
  }
  std::unique_ptr<Radio> Open() {
    auto r = OpenRadio(Context::Background(), port_->Path());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  size_t Commands() {
    return port_->WithFirmware([](Firmware& fw) { return fw.History().size(); });
  }
  std::unique_ptr<PtyPort> port_;
};

TEST_F(DelayTest, ReplyOfAGivenUpCommandDoesNotReachTheNextSession) {
  DelayNextInfo(2s);
  {
    auto radio = Open();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    radio->SetContext(ctx);
    EXPECT_FALSE(radio->Info()) << "the driver gives up before the reply comes";
  }
  // The next session's info must report the message queued now; the given-up reply would say 0.
  port_->WithFirmware([](Firmware& fw) { fw.Enqueue(Bytes{1}); });
  auto radio = Open();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  radio->SetContext(ctx);
  auto info = radio->Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Queued, 1);
}

TEST_F(DelayTest, ReplyReachesTheDriverThatWaitsDespiteARefusedSecondOpen) {
  auto radio = Open();
  DelayNextInfo(500ms);
  const size_t before = Commands();
  std::thread asker([&] {
    auto info = radio->Info();
    EXPECT_TRUE(info) << info.error().Text();
  });
  // Once the command is in, another process tries the port and is refused (its open and close are
  // seen by the port), which must not end the first driver's session.
  for (int i = 0; i < 1000 && Commands() == before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(serial::Open(port_->Path()));
  asker.join();
}

}  // namespace
