#!/usr/bin/env bash
# Maps a Wine drive letter to a folder, the way winecfg does: a link in the
# prefix's dosdevices folder. The prefix is the one tools/wine-run.sh uses.
# Usage: drive_root.sh map|unmap LETTER FOLDER SOURCE_DIR
set -eu
action=$1 letter=$2 folder=$3 source_dir=$4
source "$source_dir/tools/lib.sh"
prefix=${WINEPREFIX:-$source_dir/$default_wineprefix_relative}
link="$prefix/dosdevices/$letter:"
if [ ! -d "$prefix/dosdevices" ]; then
  echo "drive_root.sh: no Wine prefix at $prefix; run the tests through tools/test.sh" >&2
  exit 1
fi
case $action in
  map)
    if [ -L "$link" ] && [ "$(readlink "$link")" != "$folder" ]; then
      echo "drive_root.sh: drive $letter: is taken in $prefix" >&2
      exit 1
    fi
    mkdir -p "$folder"
    ln -sfn "$folder" "$link"
    echo "drive $letter: -> $folder"
    ;;
  unmap)
    if [ -L "$link" ] && [ "$(readlink "$link")" = "$folder" ]; then
      rm -f "$link"
    fi
    rm -rf "$folder"
    ;;
  *)
    echo "drive_root.sh: unknown action $action" >&2
    exit 2
    ;;
esac
