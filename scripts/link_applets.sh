#!/bin/sh
# Makes applets/NAME -> ../kez beside the given kez for every applet it lists.
set -eu
set -f
kez=$1
dir=$(dirname "$kez")
rm -rf "$dir/applets"
mkdir "$dir/applets"
for name in $("$kez" --list); do
  ln -s ../kez "$dir/applets/$name"
done
