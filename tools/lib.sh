# Shared by the commands in tools/ and the Wine helper that ctest calls:
# the presets, the paths of Wine, the installs.

# The project's root, unless the script that sources this file named it.
: "${root:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

# Every build, in the order tools/test.sh builds and tests them, and the two
# Windows ones.
readonly presets=(host windows-x86 windows-x64)
readonly windows_presets=(windows-x86 windows-x64)

# Wine is called by its loaders' own paths, never through /usr/bin/wine:
# once the 32-bit loader is installed, that wrapper runs everything through
# it, 64-bit programs included. The 64-bit loader hands 32-bit programs to
# the 32-bit one, which it finds by that name beside itself.
readonly wine64=/usr/lib/wine/wine64
readonly wine32=/usr/lib/wine/wine
readonly wineserver=/usr/lib/wine/wineserver64
# The prefix of the tests, unless the caller names another.
readonly default_wineprefix_relative=build/wineprefix
# The launcher's home in a prefix's Windows folder. Wine keeps no security
# descriptor given to a folder: it names the Unix user as the owner of every
# one, so a launcher under Wine refuses a home that it did not make itself
# (docs/trust-and-pins.md, the launcher's home). Whatever runs a launcher
# more than once in a prefix forgets the home before each run, as on a
# machine where it is the first.
readonly launcher_home_relative=drive_c/windows/TQuillpak
# Where tools/wine-run.sh writes down each program that Wine failed to start
# and that it started again.
readonly wine_restarts_log_relative=build/wine-restarts.log

# Debian packages the build and the tests need; imagemagick and xdotool
# photograph and answer the boxes of a launcher run whole.
readonly required_packages=(
  cmake g++ googletest libgtest-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64
  wine wine64 xvfb x11-utils
  nsis
  osslsigncode openssl
  zip unzip jq
  imagemagick xdotool file
  clang libclang-rt-14-dev clang-tidy cppcheck
)

package_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *'install ok installed'* ]]
}

# Installs what is missing, quietly, asking nothing: the packages above and
# any named as arguments.
ensure_packages() {
  local missing=()
  for p in "${required_packages[@]}" "$@"; do
    package_installed "$p" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With the recommended packages: Wine draws text and icons through them
  # (fonts, X rendering extensions), and the tests were proven with them.
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The 32-bit release runs here through user-mode emulation: this kernel
# cannot execute 32-bit code, but binfmt_misc hands 32-bit Linux programs to
# qemu-i386, and the 32-bit Wine loader then runs 32-bit Windows programs in
# the same prefix as wine64. Sets that up where it is missing, as root, and
# proves it by running a 32-bit program; fails saying why when it cannot, so
# that a green run always means the shipped executable ran.
readonly binfmt_dir=/proc/sys/fs/binfmt_misc
readonly qemu_binfmt_name=qemu-i386
readonly qemu_binfmt_conf=/usr/share/qemu/binfmt.d/qemu-i386.conf
# The release's own qemu starts each 32-bit process in over a minute of
# processor time; the backports suite's starts it in well under a second.
readonly qemu_suite_suffix=-backports
readonly qemu_min_version=1:10
# What the 32-bit probe program exits with: neither 0 nor a shell's own codes.
readonly i386_probe_exit_code=42

i386_runtime_error() {
  echo "cannot set up the 32-bit runtime: $*" >&2
  return 1
}

# The archive of this system's main suite, for a further suite of the same.
main_suite_archive() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --no-release-info --format '$(REPO_URI)' "Release: $codename" \
    'Identifier: Packages' | sed -n '1p'
}

ensure_i386_packages() {
  local codename backports archive keyring qemu_version
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  backports=$codename$qemu_suite_suffix
  qemu_version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
  # Listings are read whole before grep looks at them: grep -q ends at the
  # first match, and under pipefail the writer's SIGPIPE would read as "no".
  local foreign_architectures suites
  foreign_architectures=$(dpkg --print-foreign-architectures)
  if grep -qx i386 <<<"$foreign_architectures" && package_installed wine32:i386 &&
    package_installed qemu-user && dpkg --compare-versions "$qemu_version" ge "$qemu_min_version"; then
    return 0
  fi
  echo "installing the 32-bit runtime: i386 packages, wine32, qemu-user from $backports"
  grep -qx i386 <<<"$foreign_architectures" || dpkg --add-architecture i386 ||
    i386_runtime_error "dpkg does not take the i386 architecture" || return 1
  suites=$(apt-get indextargets --no-release-info --format '$(RELEASE)')
  if ! grep -qx "$backports" <<<"$suites"; then
    archive=$(main_suite_archive)
    [[ -n $archive ]] || i386_runtime_error "no apt source for the $codename suite" || return 1
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      echo "Types: deb"
      echo "URIs: $archive"
      echo "Suites: $backports"
      echo "Components: main"
      [[ -f $keyring ]] && echo "Signed-By: $keyring"
    } >"/etc/apt/sources.list.d/$backports.sources"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || i386_runtime_error "apt-get update failed" || return 1
  apt-get install -y -qq -t "$backports" qemu-user >/dev/null ||
    i386_runtime_error "qemu-user from $backports did not install" || return 1
  # Without recommended packages: those would bring a second, 32-bit copy of
  # every desktop library; what the launcher needs, the dependencies carry.
  apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null ||
    i386_runtime_error "wine32:i386 did not install" || return 1
  qemu_version=$(dpkg-query -W -f='${Version}' qemu-user)
  dpkg --compare-versions "$qemu_version" ge "$qemu_min_version" ||
    i386_runtime_error "qemu-user $qemu_version is older than $qemu_min_version" || return 1
}

# binfmt_misc entries do not survive a reboot, and nothing registers this one
# on an amd64 host: checked and redone on every run.
ensure_i386_binfmt() {
  if [[ ! -e $binfmt_dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir" ||
      i386_runtime_error "cannot mount binfmt_misc on $binfmt_dir" || return 1
  fi
  if [[ ! -e $binfmt_dir/$qemu_binfmt_name ]]; then
    [[ -r $qemu_binfmt_conf ]] || i386_runtime_error "$qemu_binfmt_conf is missing" || return 1
    grep -v '^#' "$qemu_binfmt_conf" >"$binfmt_dir/register" ||
      i386_runtime_error "binfmt_misc refused the entry in $qemu_binfmt_conf" || return 1
  fi
  if ! head -n 1 "$binfmt_dir/$qemu_binfmt_name" | grep -qx enabled; then
    echo 1 >"$binfmt_dir/$qemu_binfmt_name" ||
      i386_runtime_error "cannot enable $binfmt_dir/$qemu_binfmt_name" || return 1
  fi
}

# A static 32-bit Linux program that only exits with a known code: it runs
# only if the kernel hands it to the emulator.
check_i386_execution() {
  local dir status=0
  dir=$(mktemp -d)
  cat >"$dir/probe.s" <<PROBE
.globl _start
_start:
  movl \$1, %eax
  movl \$$i386_probe_exit_code, %ebx
  int \$0x80
PROBE
  if ! { as --32 -o "$dir/probe.o" "$dir/probe.s" && ld -m elf_i386 -o "$dir/probe" "$dir/probe.o"; }; then
    rm -rf "$dir"
    i386_runtime_error "cannot assemble the 32-bit probe (as --32, ld -m elf_i386)"
    return 1
  fi
  "$dir/probe" 2>/dev/null || status=$?
  rm -rf "$dir"
  ((status == i386_probe_exit_code)) ||
    i386_runtime_error "a 32-bit program did not run (exit code $status, expected $i386_probe_exit_code)"
}

ensure_i386_runtime() {
  ensure_i386_packages && ensure_i386_binfmt && check_i386_execution || return 1
  [[ -x $wine32 ]] || i386_runtime_error "the 32-bit Wine loader $wine32 is missing"
}

# What a fresh machine lacks, installed and set up in one go: the packages
# above and any named as arguments, and the 32-bit runtime. Fails, saying
# why, when the 32-bit release cannot run here.
ensure_machine() {
  ensure_packages "$@" && ensure_i386_runtime
}

# Configures and builds one preset, of it only the targets named after the
# preset, if any; quiet unless it fails, its output kept in LOG.
# Usage: build_preset PRESET LOG [TARGET...]
build_preset() {
  local preset=$1 log=$2
  shift 2
  local targets=()
  (($# > 0)) && targets=(--target "$@")
  mkdir -p "$(dirname "$log")"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"; } \
    >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "the $preset build failed (log: $log)" >&2
    return 1
  fi
}

# The tests that need a prefix to themselves (its product key, its Windows
# folder, its event log) take one from a pool: CTest hands each of them a
# prefix of the tree's resource file, tests/wine-prefixes/PRESET.json, which
# the test preset names (RESOURCE_GROUPS wineprefix:1), so that two such tests
# run side by side, each in a prefix of its own. Prefix 0 is the session's
# own, where the other tests run; prefix N lies beside it, as PREFIX-N.
readonly wine_prefixes_folder_relative=tests/wine-prefixes
# Beside a further prefix of a pool, the file naming its display.
readonly pool_display_suffix=.display

# How many prefixes the tests of PRESET may hold at once.
wine_pool_size() {
  jq '.local[0].wineprefix | length' "$root/$wine_prefixes_folder_relative/$1.json"
}

# The path of prefix ID of the pool whose prefix 0 is FIRST.
pool_prefix() {
  local first=$1 id=$2
  if [[ $id == 0 ]]; then echo "$first"; else echo "$first-$id"; fi
}

# In a test that CTest handed a prefix, makes that prefix, and the display
# its programs show their windows on, the ones Wine uses, for the test and
# everything it starts; the allocation is used up, so that a program the
# test starts through tools/wine-run.sh does not move again.
use_allocated_prefix() {
  local allocation=${CTEST_RESOURCE_GROUP_0_WINEPREFIX:-}
  if [[ ${CTEST_RESOURCE_GROUP_0:-} == wineprefix && $allocation =~ ^id:([a-z0-9_]+), ]]; then
    local first=${WINEPREFIX:?no Wine session: run the tests through tools/test.sh}
    WINEPREFIX=$(pool_prefix "$first" "${BASH_REMATCH[1]}")
    export WINEPREFIX
    if [[ -s $WINEPREFIX$pool_display_suffix ]]; then
      DISPLAY=$(<"$WINEPREFIX$pool_display_suffix")
      export DISPLAY
    fi
  fi
  unset CTEST_RESOURCE_GROUP_COUNT CTEST_RESOURCE_GROUP_0 CTEST_RESOURCE_GROUP_0_WINEPREFIX
}

# Wine's menu builder writes a menu entry, a desktop file and the file
# associations for what a prefix holds into the user's home
# (~/.config/menus, ~/.local/share/applications, ...), outside build/:
# switched off for every prefix that the project makes and every program
# run in one. What the caller's own overrides say comes after it.
readonly wine_dll_overrides='winemenubuilder.exe=d'

# Exports what every Wine command of the project runs with: no debug
# output, and the overrides above.
export_wine_environment() {
  export WINEDEBUG=-all
  case ";${WINEDLLOVERRIDES:-};" in
    *";$wine_dll_overrides;"*) ;;
    *) export WINEDLLOVERRIDES="$wine_dll_overrides${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}" ;;
  esac
}

# Removes the launcher's home from the prefix WINEPREFIX (see above).
forget_launcher_home() {
  rm -rf "${WINEPREFIX:?}/$launcher_home_relative"
}

# Makes prefix PREFIX if it does not exist yet, on the display that is set,
# and waits until Wine has written it whole, so that it may be copied.
boot_wine_prefix() {
  local folder=$1
  mkdir -p "$folder"
  (export_wine_environment && WINEPREFIX=$folder exec "$wine64" wineboot --init) >/dev/null 2>&1
  WINEPREFIX=$folder "$wineserver" -w
}

# A virtual display of its own: Xvfb, its name (":N") in $started_display.
# stop_wine_session ends every display started so.
start_virtual_display() {
  local display_file
  display_file=$(mktemp "$root/build/xvfb-display.XXXXXX")
  wine_display_files+=("$display_file")
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pids+=("$!")
  local n=0
  until [[ -s $display_file ]]; do
    ((n++ < 100)) || { echo "Xvfb did not start" >&2; return 1; }
    sleep 0.1
  done
  started_display=":$(head -n 1 "$display_file")"
}

# A private Wine prefix inside the build tree (build/wineprefix, or the
# folder given) and, for a pool of POOL_SIZE (default 1), the pool's further
# prefixes beside it, made as copies of the first (from TEMPLATE, a booted
# prefix, when the first does not exist yet). Each prefix has a virtual
# display of its own, named in the file PREFIX.display for the further ones:
# the tests read a message box's icon from the screen, where a box of a test
# beside it would lie on top. The display must exist before a prefix's first
# Wine command: Wine's desktop keeps the display it started with.
# Usage: start_wine_session [PREFIX [POOL_SIZE [TEMPLATE]]]
start_wine_session() {
  export WINEPREFIX="${1:-$root/$default_wineprefix_relative}"
  export_wine_environment
  local pool_size=${2:-1} template=${3:-} id member
  mkdir -p "$root/build"
  start_virtual_display
  export DISPLAY=$started_display
  if [[ -n $template && ! -d $WINEPREFIX ]]; then
    cp -a "$template" "$WINEPREFIX"
  fi
  boot_wine_prefix "$WINEPREFIX"
  wine_session_prefixes=("$WINEPREFIX")
  for ((id = 1; id < pool_size; id++)); do
    member=$(pool_prefix "$WINEPREFIX" "$id")
    # Each run's pool starts as the first prefix is, with nothing left from
    # the last run's tests.
    rm -rf "$member"
    cp -a "$WINEPREFIX" "$member"
    start_virtual_display
    echo "$started_display" >"$member$pool_display_suffix"
    wine_session_prefixes+=("$member")
  done
  # One wineserver for each prefix for the whole run instead of one per
  # program.
  for member in "${wine_session_prefixes[@]}"; do
    WINEPREFIX=$member "$wineserver" -p
  done
}

# The Wine session in which tools/test.sh runs the tests of Windows PRESET,
# and a developer runs them with `ctest --preset PRESET`: the tree's own
# prefix and its pool, the first prefix copied from TEMPLATE if given and
# the prefix is new. Usage: start_test_session PRESET [TEMPLATE]
start_test_session() {
  start_wine_session "$root/build/wineprefix-$1" "$(wine_pool_size "$1")" "${2:-}"
}

stop_wine_session() {
  local member pid
  for member in "${wine_session_prefixes[@]:-${WINEPREFIX:-}}"; do
    [[ -n $member ]] || continue
    WINEPREFIX=$member "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$member "$wineserver" -w 2>/dev/null || true
    [[ $member == "${wine_session_prefixes[0]:-}" ]] || rm -f "$member$pool_display_suffix"
  done
  for pid in "${xvfb_pids[@]:-}"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -f "${wine_display_files[@]:-}"
  xvfb_pids=() wine_display_files=()
  return 0
}
