#!/bin/sh
# Makes in DIR what the Windows build's platform suite tries its checks of "the user's own" on
# (tests/support/owners.hpp): a link to a folder, and, as root, a folder and a file of another
# user's (Wine shows them as another's; Windows gives a test under it no way to make them).
#   foreign_files.sh DIR
set -eu
dir=${1:?usage: foreign_files.sh DIR}
rm -rf "$dir"
mkdir -p "$dir/mine" "$dir/theirs"
ln -s mine "$dir/link"
printf x >"$dir/theirs.log"
[ "$(id -u)" = 0 ] || exit 0
chown 65534:65534 "$dir/theirs" "$dir/theirs.log"
touch "$dir/given-away"
