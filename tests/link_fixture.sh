#!/usr/bin/env bash
# Makes, afresh, a folder `tree` that holds a link to the folder `outside`
# beside it, which holds a file. Wine makes no junction, and its
# CreateSymbolicLinkW makes nothing; a Unix symbolic link shows under Wine as
# a folder that is a reparse point, as a junction does on Windows.
# Usage: link_fixture.sh FOLDER
set -euo pipefail
folder=$1
rm -rf "$folder"
mkdir -p "$folder/tree" "$folder/outside"
printf kept >"$folder/outside/kept.txt"
ln -s ../outside "$folder/tree/link"
echo "made $folder/tree/link -> ../outside"
# And a link in the place of the launcher's home, in a folder that stands
# for the Windows folder.
mkdir -p "$folder/windows"
ln -s ../outside "$folder/windows/TQuillpak"
echo "made $folder/windows/TQuillpak -> ../outside"
