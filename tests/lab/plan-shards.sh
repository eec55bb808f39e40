#!/usr/bin/env bash
# Splits the lab's suites over SHARDS labs side by side (lab/lab.sh's shards), by the lengths of
# tests/lab/durations.txt: the longest suite first, each to the shard with the least work so far.
# A suite is a GoogleTest suite (every test "Suite.Case" of it stays together, in its order) or a
# test of its own (the page's and the window's). Run in a configured build folder:
#
#   tests/lab/plan-shards.sh SHARDS [FIRST]
#
# prints one line per shard, 0 to SHARDS-1: the shard's number, a ctest -R expression of its
# suites ("-" for none), its planned seconds and its suites' names. The SSH layer's suites (^Ssh) are left out: the test command runs them
# first on shard 0 while the rest is built, so shard 0 starts with their length, or with FIRST
# seconds when given. A suite the table does not know counts 60 seconds.
set -euo pipefail
shards=${1:?usage: plan-shards.sh SHARDS [FIRST]}
first=${2:-}
table="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/durations.txt"
[[ $shards =~ ^[1-9][0-9]*$ ]] || { echo "plan-shards: SHARDS is a number" >&2; exit 2; }

ctest -N -L lab -LE demo | sed -n 's/^ *Test *#[0-9]*: //p' |
  awk -v shards="$shards" -v first="$first" -v table="$table" '
    BEGIN {
      while ((getline line < table) > 0) {
        if (line ~ /^[[:space:]]*(#|$)/) continue
        split(line, f, /[[:space:]]+/)
        seconds[f[1]] = f[2]
      }
    }
    {
      suite = $0
      if (index(suite, ".")) { suite = substr(suite, 1, index(suite, ".") - 1); dotted[suite] = 1 }
      if (suite ~ /^Ssh/) { ssh[suite] = 1; next }
      if (!(suite in seen)) { seen[suite] = 1; order[++n] = suite }
    }
    END {
      if (first != "") load[0] = first
      else for (s in ssh) load[0] += (s in seconds) ? seconds[s] : 60
      # longest first (a plain selection sort: a few dozen suites)
      for (i = 1; i <= n; i++) {
        len[i] = (order[i] in seconds) ? seconds[order[i]] : 60
      }
      for (i = 1; i <= n; i++) {
        best = i
        for (j = i + 1; j <= n; j++) if (len[j] > len[best]) best = j
        t = order[i]; order[i] = order[best]; order[best] = t
        t = len[i]; len[i] = len[best]; len[best] = t
        k = 0
        for (s = 1; s < shards; s++) if (load[s] + 0 < load[k] + 0) k = s
        load[k] += len[i]
        # a GoogleTest suite by its prefix, any other test by its whole name
        pattern = order[i]
        gsub(/[][\\.^$*+?(){}|]/, "\\\\&", pattern)
        pattern = (order[i] in dotted) ? "^" pattern "\\." : "^" pattern "$"
        expr[k] = (k in expr) ? expr[k] "|" pattern : pattern
        names[k] = (k in names) ? names[k] " " order[i] : order[i]
      }
      for (k = 0; k < shards; k++) printf "%d %s %d %s\n", k, (k in expr) ? expr[k] : "-", load[k], names[k]
    }'
