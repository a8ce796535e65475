# Shared by tools/test.sh and tools/demo.sh.

# Debian packages the build and the tests need.
readonly required_packages=(
  cmake g++ googletest libgtest-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64
  wine wine64 xvfb x11-utils
  nsis
  osslsigncode openssl
  clang libclang-rt-14-dev clang-tidy cppcheck
)

# Installs what is missing, quietly, asking nothing: the packages above and
# any named as arguments.
ensure_packages() {
  local missing=()
  for p in "${required_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With the recommended packages: Wine draws text and icons through them
  # (fonts, X rendering extensions), and the tests were proven with them.
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A private Wine prefix inside the build tree (build/wineprefix, or the
# folder given), on a virtual display of its own. The display must exist
# before the prefix's first Wine command: Wine's desktop keeps the display it
# started with.
start_wine_session() {
  export WINEPREFIX="${1:-$root/build/wineprefix}" WINEDEBUG=-all
  mkdir -p "$root/build"
  wine_display_file="$WINEPREFIX.xvfb-display"
  rm -f "$wine_display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$wine_display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  local n=0
  until [[ -s $wine_display_file ]]; do
    ((n++ < 100)) || { echo "Xvfb did not start" >&2; return 1; }
    sleep 0.1
  done
  export DISPLAY=":$(head -n 1 "$wine_display_file")"
  # One wineserver for the whole run instead of one per program.
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver64 -p
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
}

stop_wine_session() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  /usr/lib/wine/wineserver64 -w 2>/dev/null || true
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -f "${wine_display_file:-}"
  return 0
}
