// radiosim: simulated goTenna Mesh radios on pseudo-terminals, for tests and the demo.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "tools/radiosim/control.h"
#include "tools/radiosim/pty_port.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char kUsage[] =
    "usage: radiosim [--radios N] [--link-dir DIR | --no-link] [--serial-prefix TEXT] [--control SOCKET]\n"
    "Simulates N radios, each on a pseudo-terminal linked as DIR/usb-GOTENNA_Mesh_<serial>-if00\n"
    "(DIR defaults to /dev/serial/by-id). Prints one JSON line per radio, then {\"ready\":true};\n"
    "runs until SIGINT or SIGTERM and removes its links.\n";

struct Options {
  int radios = 1;
  std::string link_dir = "/dev/serial/by-id";
  bool link = true;
  std::string prefix = "SIM";
  std::string control;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--radios" && (v = value())) {
      o.radios = std::atoi(v);
      if (o.radios < 1 || o.radios > 256) return false;
    } else if (a == "--link-dir" && (v = value())) {
      o.link_dir = v;
    } else if (a == "--no-link") {
      o.link = false;
    } else if (a == "--serial-prefix" && (v = value())) {
      o.prefix = v;
    } else if (a == "--control" && (v = value())) {
      o.control = v;
    } else {
      return false;
    }
  }
  return true;
}

ordered_json Describe(int i, radiosim::PtyPort& p) {
  ordered_json j;
  j["radio"] = i;
  j["serial"] = p.WithFirmware([](radiosim::Firmware& f) { return f.Serial(); });
  j["path"] = p.Path();
  j["pty"] = p.PtyName();
  j["plugged"] = p.Plugged();
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // threads inherit the mask; main waits below

  std::vector<std::unique_ptr<radiosim::PtyPort>> ports;
  for (int i = 0; i < opt.radios; ++i) {
    std::string serial = fmt::format("{}{:06d}", opt.prefix, i + 1);
    std::string link = opt.link ? fmt::format("{}/usb-GOTENNA_Mesh_{}-if00", opt.link_dir, serial) : "";
    auto port = std::make_unique<radiosim::PtyPort>(std::make_unique<radiosim::Firmware>(serial), link);
    if (std::string err = port->Plug(); !err.empty()) {
      std::fprintf(stderr, "radiosim: %s\n", err.c_str());
      return 1;
    }
    ports.push_back(std::move(port));
  }

  auto radio = [&](const json& req) -> radiosim::PtyPort& {
    int i = req.value("radio", 0);
    if (i < 0 || i >= static_cast<int>(ports.size())) throw std::runtime_error("no such radio");
    return *ports[static_cast<size_t>(i)];
  };
  radiosim::ControlServer control(opt.control, [&](const json& req) -> ordered_json {
    std::string cmd = req.value("cmd", "");
    if (cmd == "radios") {
      ordered_json list = ordered_json::array();
      for (size_t i = 0; i < ports.size(); ++i) list.push_back(Describe(static_cast<int>(i), *ports[i]));
      return {{"radios", list}};
    }
    if (cmd == "fault") {
      auto kind = radiosim::ParseFaultKind(req.value("kind", ""));
      if (!kind) return {{"error", "unknown fault kind"}};
      radiosim::Fault f;
      f.kind = *kind;
      if (req.contains("opcode")) f.opcode = req["opcode"].get<uint8_t>();
      f.value = req.value("value", f.kind == radiosim::Fault::Kind::Garbage ? 16 : 0);
      f.times = req.value("times", 1);
      if (auto d = kestle::Unhex(req.value("data", ""))) f.data = *d;
      radio(req).WithFirmware([&](radiosim::Firmware& fw) { fw.AddFault(f); });
      return {{"ok", true}};
    }
    if (cmd == "clear") {
      radio(req).WithFirmware([](radiosim::Firmware& fw) { fw.ClearFaults(); });
      return {{"ok", true}};
    }
    if (cmd == "inject") {
      auto raw = kestle::Unhex(req.value("raw", ""));
      if (!raw) return {{"error", raw.error().Text()}};
      radio(req).WithFirmware([&](radiosim::Firmware& fw) { fw.Enqueue(*raw); });
      return {{"ok", true}};
    }
    if (cmd == "unplug") {
      radio(req).Unplug();
      return {{"ok", true}};
    }
    if (cmd == "replug") {
      if (std::string err = radio(req).Plug(); !err.empty()) return {{"error", err}};
      return {{"ok", true}};
    }
    if (cmd == "stats") {
      ordered_json list = ordered_json::array();
      for (auto& p : ports) {
        list.push_back(p->WithFirmware([](radiosim::Firmware& fw) {
          const auto& s = fw.Stats();
          return ordered_json{{"serial", fw.Serial()}, {"identity", fw.Identity()},
                              {"waiting", fw.Waiting()}, {"commands", s.commands},
                              {"badFrames", s.bad_frames}, {"sent", s.sent},
                              {"busy", s.busy}, {"read", s.read}};
        }));
      }
      return {{"radios", list}};
    }
    return {{"error", "unknown command"}};
  });
  if (!opt.control.empty()) {
    if (std::string err = control.Start(); !err.empty()) {
      std::fprintf(stderr, "radiosim: %s\n", err.c_str());
      return 1;
    }
  }

  for (size_t i = 0; i < ports.size(); ++i) std::fputs(kestle::JSONLine(Describe(static_cast<int>(i), *ports[i])).c_str(), stdout);
  std::fputs("{\"ready\":true}\n", stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;  // ports unplug and remove their links as they are destroyed
}
