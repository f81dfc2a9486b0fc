#!/usr/bin/env bash
# Fails when a function of an executable or a library outside the decoders' x86-64-v3 copy (the
# names under quillfen_v3, see src/isa.hpp) holds an instruction that only newer processors run:
# AVX and later vector instructions (VEX or EVEX coded), BMI1, BMI2, LZCNT, MOVBE or POPCNT.
# TZCNT is allowed: compilers write it for the baseline too, where older processors run it as BSF.
# Usage: check_v3_copy.sh OBJDUMP FILE...
set -euo pipefail
objdump=$1
shift
status=0
for exe in "$@"; do
  "$objdump" -d --no-show-raw-insn -C "$exe" | awk -v exe="$exe" '
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); fn = substr(fn, 1, length(fn) - 2); next }
    fn == "" || index(fn, "quillfen_v3") > 0 { next }
    /^ *[0-9a-f]+:\t/ {
      split($0, f, "\t"); split(f[2], w, " "); op = w[1]
      if (op ~ /^(rep|repz|repnz|lock|notrack|bnd|data16|addr32|cs|ds)$/) op = w[2]
      if (op ~ /^v/ && op !~ /^ver[rw]$/ || f[2] ~ /%[yz]mm/ ||
          op ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|movbe|popcnt)[bwlq]?$/) {
        if (!(fn in seen)) { seen[fn] = 1; printf "%s: %s: %s\n", exe, fn, f[2]; bad = 1 }
      }
    }
    END { exit bad }' || status=1
done
exit $status
