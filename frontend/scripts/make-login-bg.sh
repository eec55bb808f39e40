#!/usr/bin/env bash
# Draws the login screen's background picture (public/login-bg.jpg) with ImageMagick: a deep
# blue-to-indigo field, two soft glows and a faint mesh of linked nodes. Deterministic: the node
# positions come from a fixed seed, so running it again gives the same picture.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$here/public/login-bg.jpg"
W=1920
H=1200
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# base field, diagonal
convert -size ${W}x${H} -define gradient:angle=135 gradient:'#16243a'-'#2a2452' "$tmp/base.png"

# glows: a blue one upper left, a violet one lower right
convert -size ${W}x${H} xc:black \
  -fill '#2f8fd8' -draw "circle 430,300 430,760" \
  -fill '#7a4bd0' -draw "circle 1560,960 1560,1420" \
  -blur 0x220 "$tmp/glow.png"

# the mesh: nodes on a jittered grid, each linked to its near neighbours
awk -v W=$W -v H=$H 'BEGIN {
  srand(20240611); n = 0
  for (gy = -1; gy <= 8; gy++) for (gx = -1; gx <= 12; gx++) {
    x[n] = gx * 170 + 60 + rand() * 120; y[n] = gy * 150 + 50 + rand() * 110; n++
  }
  printf "stroke-linecap round\n"
  for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) {
    d = sqrt((x[i]-x[j])^2 + (y[i]-y[j])^2)
    if (d < 235) {
      a = 0.05 + 0.10 * (1 - d / 235)
      printf "stroke rgba(190,215,255,%.3f) stroke-width 1.2 fill none line %.1f,%.1f %.1f,%.1f\n", a, x[i], y[i], x[j], y[j]
    }
  }
  for (i = 0; i < n; i++) {
    r = 1.6 + rand() * 2.6; a = 0.18 + rand() * 0.30
    printf "stroke none fill rgba(200,225,255,%.3f) circle %.1f,%.1f %.1f,%.1f\n", a, x[i], y[i], x[i] + r, y[i]
  }
}' >"$tmp/mesh.mvg"
convert -size ${W}x${H} xc:none -draw "$(cat "$tmp/mesh.mvg")" "$tmp/mesh.png"

convert "$tmp/base.png" \
  \( "$tmp/glow.png" -evaluate multiply 0.55 \) -compose screen -composite \
  "$tmp/mesh.png" -compose over -composite \
  -attenuate 0.25 +noise Gaussian \
  -strip -interlace Plane -sampling-factor 4:2:0 -quality 82 "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
