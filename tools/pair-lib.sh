# shellcheck shell=bash disable=SC2154,SC2034  # lib.sh defines what this uses, the commands use what this defines
# Shared by the commands that run a launcher with its archive under Wine as
# a user meets them (tools/demo.sh, tools/try.sh): the prefix, the product's
# record in the registry, the lines of the report, and the boxes,
# photographed and answered. Needs tools/lib.sh sourced.

# Where the launcher looks for the product: the 32-bit view of the registry,
# which is HKLM\SOFTWARE\WOW6432Node on a 64-bit Windows, whichever of the
# two builds reads it.
readonly product_key='HKLM\SOFTWARE\VarnholtLab\Installedproducts\Varnholt Anti-Virus Personal'
readonly product_maker_key='HKLM\SOFTWARE\VarnholtLab'
readonly product_key_32bit_on_64bit='HKLM\SOFTWARE\WOW6432Node\VarnholtLab\Installedproducts\Varnholt Anti-Virus Personal'
readonly version_value=version
readonly required_version=5.0.388
# Every prefix of a pair's run starts as a copy of this one, booted once:
# booting a prefix takes a minute, copying one seconds.
readonly pair_template_relative=build/pair-prefix-template
# A box paints a moment after it is mapped.
readonly paint_wait_seconds=1

step() { printf '  %-22s %s\n' "$1" "$2"; }
# A step that did not go as it should: shown, and counted in $problems.
problems=0
problem() {
  step "$1" "UNEXPECTED: $2"
  problems=$((problems + 1))
}

# The machine a Windows executable is built for, from its PE header: i386,
# amd64, or the header's own number; fails for a file that is no PE image.
readonly pe_offset_field=60 pe_signature=50450000 pe_machine_field=4
pe_machine() {
  local file=$1 pe machine
  [[ $(head -c 2 -- "$file" 2>/dev/null) == MZ ]] || return 1
  pe=$(od -An -tu4 -j "$pe_offset_field" -N 4 -- "$file" | tr -d ' ')
  [[ -n $pe && $(od -An -tx1 -j "$pe" -N 4 -- "$file" | tr -d ' ') == "$pe_signature" ]] ||
    return 1
  machine=$(od -An -tx2 -j $((pe + pe_machine_field)) -N 2 -- "$file" | tr -d ' ')
  case $machine in
    014c) echo i386 ;;
    8664) echo amd64 ;;
    *) echo "0x$machine" ;;
  esac
}

# Wine's reg with ARGUMENTS; what it printed, once it has ended. The first
# program of a Wine server starts the prefix's services, which hold on to
# the files that program was given for as long as the server runs: given a
# pipe, they would keep whoever reads it waiting (a command substitution of
# the caller's, say), so reg writes to a file.
wine_reg() {
  local output status=0
  output=$(mktemp)
  "$wine64" reg "$@" </dev/null >"$output" 2>&1 || status=$?
  tr -d '\r' <"$output"
  rm -f "$output"
  return "$status"
}

# A prefix of its own for a run, made afresh from the template (booted the
# first time, on the display of the run), on a virtual display of its own;
# without a window manager there, Wine draws the title bars itself only for
# windows it does not hand to one, so the boxes' pictures show them.
# stop_wine_session ends it. Usage: start_pair_session PREFIX
start_pair_session() {
  local prefix=$1 template=$root/$pair_template_relative booting
  mkdir -p "$root/build"
  start_virtual_display
  export DISPLAY=$started_display
  export_wine_environment
  if [[ ! -d $template ]]; then
    echo "Making the Wine prefix that each run starts from, once: ${template#"$root"/}" \
      "(about a minute)"
    # Booted under another name first: a boot cut short leaves no template.
    # What such boots left, a prefix's size each, goes before another starts.
    rm -rf "$template".*
    booting=$(mktemp -d "$template.XXXXXX")
    boot_wine_prefix "$booting"
    WINEPREFIX=$booting wine_reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N \
      /f >/dev/null
    WINEPREFIX=$booting "$wineserver" -w
    mv -T "$booting" "$template" 2>/dev/null || rm -rf "$booting"
  fi
  echo "Copying it afresh to ${prefix#"$root"/} ($(du -sh "$template" | cut -f 1)); the last" \
    "run's copy goes"
  rm -rf "$prefix"
  cp -a "$template" "$prefix"
  export WINEPREFIX=$prefix
  wine_session_prefixes=("$prefix")
  "$wineserver" -p
}

# Records the product as installed at VERSION, or with no VERSION as not
# installed, and shows the record as the registry gives it back; fails when
# it reads back otherwise. Usage: record_product [VERSION]
record_product() {
  local wanted=${1:-} recorded
  if [[ -z $wanted ]]; then
    wine_reg delete "$product_key" /f /reg:32 >/dev/null || true
    if wine_reg query "$product_key" /reg:32 >/dev/null; then
      problem "registry (32-bit view)" "$product_key is still there"
      return 1
    fi
    step "registry (32-bit view)" "$product_key: absent"
    return 0
  fi
  wine_reg add "$product_key" /v "$version_value" /t REG_SZ /d "$wanted" /f /reg:32 >/dev/null
  recorded=$(wine_reg query "$product_key" /v "$version_value" /reg:32 |
    sed -n "s/^ *$version_value *REG_SZ *//p")
  step "registry (32-bit view)" "$product_key\\$version_value = ${recorded:-(none)}"
  [[ $recorded == "$wanted" ]] ||
    { problem "registry (32-bit view)" "\"$wanted\" was written"; return 1; }
}

# Saves a picture of the window WINDOW to PICTURE once it has painted.
photograph_window() {
  local window=$1 picture=$2
  sleep "$paint_wait_seconds"
  import -window "$window" "$picture"
}

# Answers the window WINDOW with Return, as a user taking its default
# button. The box goes on the key press, so the release finds no window and
# xdotool complains; whether it closed shows in what happens next.
answer_window() {
  xdotool key --window "$1" Return >/dev/null 2>&1 || true
}

# Waits up to SECONDS for the process PID to end; fails if it has not.
wait_for_end() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}
