// nibwork-battery's status files: the first input byte (mod 8) picks the file that holds the rest of
// the input, the others keeping fixed, well-formed contents: a power supply's capacity, status, type
// or present file, the modem status, modem settings or proxy status JSON, or the radio status JSON.
// Every reader falls back to defaults on anything; the display texts are made from what was read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "rmt/battery.h"
#include "tests/fuzz/fuzz_io.h"

namespace {

struct Tree {
  std::string dir;
  std::string root;
  std::string files[8];
  Tree() {
    dir = "/dev/shm/nibwork-fuzz-battery-XXXXXX";
    if (!::mkdtemp(dir.data())) {
      dir = "/tmp/nibwork-fuzz-battery-XXXXXX";
      if (!::mkdtemp(dir.data())) std::abort();
    }
    root = dir + "/supply";
    if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir((root + "/BAT0").c_str(), 0700) != 0) std::abort();
    const char* names[8] = {"supply/BAT0/capacity", "supply/BAT0/status", "supply/BAT0/type",  "supply/BAT0/present",
                            "modem-status.json",    "modem.json",         "proxy-status.json", "gotenna-status.json"};
    for (int i = 0; i < 8; ++i) files[i] = dir + "/" + names[i];
    ::setenv("NIBWORK_MODEM_STATUS", files[4].c_str(), 1);
    ::setenv("NIBWORK_MODEM_SETTINGS", files[5].c_str(), 1);
    ::setenv("NIBWORK_PROXY_STATUS", files[6].c_str(), 1);
    ::setenv("NIBWORK_GOTENNA_STATUS", files[7].c_str(), 1);
    ::setenv("NIBWORK_GOTENNA_SETTINGS", files[5].c_str(), 1);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Write(const std::string& path, std::string_view text) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  if (size == 0) return 0;
  const std::string_view defaults[8] = {"87\n",
                                        "Charging\n",
                                        "Battery\n",
                                        "1\n",
                                        R"({"state":"online","connections":2})",
                                        R"({"selected":true,"policy":"auto","number":"#777"})",
                                        R"({"sharing":true,"proxy_port":1080})",
                                        R"({"state":"up","name":"tablet","peers":[]})"};
  const int pick = data[0] % 8;
  for (int i = 0; i < 8; ++i) {
    tree.Write(tree.files[i],
               i == pick ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1) : defaults[i]);
  }
  rmt::BatteryInfo b = rmt::read_battery(QString::fromStdString(tree.root));
  if (b.percent < -1 || b.percent > 100) std::abort();
  (void)b.compact();
  (void)b.report();
  (void)rmt::read_modem({}, {}).compact();
  rmt::RadioInfo r = rmt::read_radio();
  (void)r.peers.size();
  return 0;
}
