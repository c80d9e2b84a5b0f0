#!/usr/bin/env bash
# Start-up time of `nibwork-battery --prompt` (run at every shell prompt) against a minimal C program
# that reads the same files, side by side in one hyperfine run over the same fixture tree.
# Usage: bench/battery/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
tool=$build/src/nibwork-battery
baseline=$build/bench/battery/battery_prompt_baseline
runs=${RUNS:-500}
ninja -C "$build" nibwork-battery battery_prompt_baseline >/dev/null
command -v hyperfine >/dev/null || { echo "battery bench: hyperfine is not installed (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/nibwork-battery-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A tablet-like power-supply class: mains first, then the battery, as on the device.
mkdir -p "$work/power_supply/max77818-charger" "$work/power_supply/max77818_battery"
printf 'Mains\n' >"$work/power_supply/max77818-charger/type"
printf '1\n' >"$work/power_supply/max77818-charger/present"
printf 'Battery\n' >"$work/power_supply/max77818_battery/type"
printf '1\n' >"$work/power_supply/max77818_battery/present"
printf '87\n' >"$work/power_supply/max77818_battery/capacity"
printf 'Discharging\n' >"$work/power_supply/max77818_battery/status"
printf '{"number":"*99#","idle_seconds":300}\n' >"$work/modem.json"
printf '{"selected":true,"sharing":false,"policy":"auto","state":"idle","number":"#777","message":"","connections":0,"connected_seconds":0,"idle_remaining":-1}\n' >"$work/modem-status.json"
printf '{"sharing_active":false,"wifi_ip":"192.168.4.1","sharing_message":"","proxy_port":1080}\n' >"$work/proxy-status.json"

export NIBWORK_BATTERY_ROOT=$work/power_supply
export NIBWORK_MODEM_SETTINGS=$work/modem.json
export NIBWORK_MODEM_STATUS=$work/modem-status.json
export NIBWORK_PROXY_STATUS=$work/proxy-status.json

echo "nibwork-battery --prompt: $("$tool" --prompt)"
echo "C baseline:               $("$baseline")"

hyperfine -N --warmup 50 --runs "$runs" --export-json "$work/result.json" \
  -n "nibwork-battery --prompt" "$tool --prompt" \
  -n "C baseline" "$baseline" >"$work/hyperfine.txt"
cat "$work/hyperfine.txt"

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
tool, base = r["nibwork-battery --prompt"], r["C baseline"]
ms = lambda s: s * 1000
print(f"battery prompt start-up: nibwork-battery {ms(tool['mean']):.2f} ms ± {ms(tool['stddev']):.2f} "
      f"(median {ms(tool['median']):.2f}), C baseline {ms(base['mean']):.2f} ms ± {ms(base['stddev']):.2f} "
      f"(median {ms(base['median']):.2f}), ratio {tool['mean'] / base['mean']:.1f}x")
PY
