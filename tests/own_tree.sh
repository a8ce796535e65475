# shellcheck shell=bash
# Configures a tree of a test's own with the compilers that the build tree
# running the test has found already: sourced by the checks whose point is
# what such a tree builds, not how it configures. CMake keeps what it finds
# of the compilers (identity, ABI, features) in the tree's platform folder,
# CMakeFiles/<its version>, and looks again only where that folder is missing
# or the cache lacks the mark that CMake made it: a copy and the mark spare
# each configure the compiles that find them. The checks of the configure
# itself (check_configure_fails.sh) and the release's second build, which
# must owe nothing to the first (check_release.sh), configure from nothing.
# A cmake of another version looks in another folder, and finds for itself.

# Usage: configure_own_tree PLATFORM_FOLDER SOURCE_DIR TREE [CMAKE_ARGUMENT...]
#   PLATFORM_FOLDER: the build tree's CMAKE_PLATFORM_INFO_DIR
configure_own_tree() {
  local platform_folder=$1 source_dir=$2 tree=$3 copy
  shift 3
  copy=$tree/CMakeFiles/$(basename "$platform_folder")
  mkdir -p "$copy"
  cp "$platform_folder"/*.cmake "$copy/"
  cmake -S "$source_dir" -B "$tree" -DCMAKE_PLATFORM_INFO_INITIALIZED:INTERNAL=1 "$@"
}
