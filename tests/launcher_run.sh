# shellcheck shell=bash disable=SC2154  # wine64 comes from tools/lib.sh
# Runs a built launcher under Wine in the caller's prefix with the product
# recorded as installed, the demo log named, and a time limit (a launcher
# that refuses its archive waits on a box that nobody answers here): sourced
# by the scripts that check a launcher together with its archive. The log is
# named in the prefix's machine environment: the launcher hands its children
# none of its own but who the user is.
# Needs SOURCE_DIR's tools/lib.sh sourced (for $wine64) and WINEPREFIX set.

readonly launcher_time_limit=120
readonly machine_environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

# Starts LAUNCHER (with its varnholt.exe beside it), the demo log going to
# LOG; returns non-zero, saying why, when it did not end by itself with 0.
# Usage: run_launcher SOURCE_DIR LAUNCHER LOG
run_launcher() {
  local source_dir=$1 launcher=$2 log=$3 status=0 log_variable
  local product_key='HKLM\SOFTWARE\VarnholtLab\Installedproducts\Varnholt Anti-Virus Personal'
  local maker_key='HKLM\SOFTWARE\VarnholtLab' required_version=5.0.388
  log_variable=$(sed -n 's/.* kVariable\[\] = "\(.*\)";$/\1/p' "$source_dir/support/demo_log.h")
  "$wine64" reg add "$product_key" /v version /t REG_SZ /d "$required_version" /f /reg:32 \
    >/dev/null
  "$wine64" reg add "$machine_environment_key" /v "$log_variable" /t REG_SZ \
    /d "$("$wine64" winepath -w "$log" 2>/dev/null)" /f >/dev/null
  forget_launcher_home
  timeout "$launcher_time_limit" "$wine64" "$launcher" >/dev/null 2>&1 || status=$?
  "$wine64" reg delete "$machine_environment_key" /v "$log_variable" /f >/dev/null 2>&1 || true
  "$wine64" reg delete "$maker_key" /f /reg:32 >/dev/null 2>&1 || true
  if ((status == 124)); then
    "$wine64" taskkill /f /im "$(basename "$launcher")" >/dev/null 2>&1 || true
    echo "the launcher did not end within $launcher_time_limit s (a box waiting?)"
    return 1
  elif ((status != 0)); then
    echo "the launcher ended with $status"
    return 1
  fi
}
