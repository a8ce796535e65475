#!/usr/bin/env bash
# Maps a Wine drive letter to a folder, the way winecfg does: a link in the
# prefix's dosdevices folder; in every prefix of the pool that
# tools/wine-run.sh takes its tests' prefixes from (tools/lib.sh), since a
# row may run in any of them.
# Usage: drive_root.sh map|unmap LETTER FOLDER SOURCE_DIR
set -eu
action=$1 letter=$2 folder=$3 source_dir=$4
source "$source_dir/tools/lib.sh"
first=${WINEPREFIX:-$source_dir/$default_wineprefix_relative}
if [ ! -d "$first/dosdevices" ]; then
  echo "drive_root.sh: no Wine prefix at $first; run the tests through tools/test.sh" >&2
  exit 1
fi
prefixes=("$first")
id=1
while prefix=$(pool_prefix "$first" "$id") && [ -d "$prefix/dosdevices" ]; do
  prefixes+=("$prefix")
  id=$((id + 1))
done
case $action in
  map)
    for prefix in "${prefixes[@]}"; do
      link="$prefix/dosdevices/$letter:"
      if [ -L "$link" ] && [ "$(readlink "$link")" != "$folder" ]; then
        echo "drive_root.sh: drive $letter: is taken in $prefix" >&2
        exit 1
      fi
    done
    mkdir -p "$folder"
    for prefix in "${prefixes[@]}"; do
      ln -sfn "$folder" "$prefix/dosdevices/$letter:"
    done
    echo "drive $letter: -> $folder (${#prefixes[@]} prefixes)"
    ;;
  unmap)
    for prefix in "${prefixes[@]}"; do
      link="$prefix/dosdevices/$letter:"
      if [ -L "$link" ] && [ "$(readlink "$link")" = "$folder" ]; then
        rm -f "$link"
      fi
    done
    rm -rf "$folder"
    ;;
  *)
    echo "drive_root.sh: unknown action $action" >&2
    exit 2
    ;;
esac
