// Starting the Nibwork scripts (fire and forget) and asking the service manager to reload the daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "rmt/hotkey_config.h"

namespace rmt::hotkeys {

inline constexpr const char* launcher = "/home/root/.local/share/nibwork/current/shortcut-launch.sh";
inline constexpr const char* power_control = "/home/root/.local/share/nibwork/current/power-control.sh";
inline constexpr const char* icon_script = "/home/root/.local/share/nibwork/current/icon/enable.sh";
inline constexpr const char* service_manager = "/usr/bin/systemctl";

// Starts argv[0] (a path, no search) with argv and the inherited environment; standard streams go
// to /dev/null. Returns the child's id, or -1 for an empty vector or a failed fork. Never waits.
pid_t spawn(const std::vector<std::string>& argv);
void redirect_to_null();
// Runs argv and returns its wait status, or -1 when it cannot start or outlives timeout_seconds
// (it is then killed).
int run_wait(const std::vector<std::string>& argv, int timeout_seconds);
// Asks the running daemon to reload, unless the shortcut directory is a custom one.
void notify_daemon(bool custom);

pid_t launch_terminal();
pid_t launch_binding(const Binding& binding);
pid_t emergency_recover();

}  // namespace rmt::hotkeys
