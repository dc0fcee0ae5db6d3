#!/usr/bin/env bash
# Usage: check_kernel_code.sh LIBRARY
#        check_kernel_code.sh --listing FILE   (the output of objdump -dr)
# Reads the machine code of the three kernels as the product's build made it.
# Each kernel must have exactly one loop, and in it exactly its steps in
# order: one 8-byte store per block or element and one per write to sink, the
# read-back of the low-speed test, the calls to new and delete; no other store
# or call, no vector register, no bulk fill. Before the loop only the
# high-speed test's array allocation and the setting of sink to 0.
set -euo pipefail
if [ "${1:-}" = --listing ]; then
  listing=$(cat "$2")
else
  listing=$(objdump -dr --no-show-raw-insn "$1")
fi

# The steps of one function, by its mangled name, as "before: ... | loop: ...
# | after: ..."; the loop is the span of its one backward jump.
kernel_steps() {
  awk -v name="<$1>:" '
    BEGIN { n = 0; loops = 0 }
    $2 == name { found = 1; next }
    found && /^$/ { exit }
    !found { next }
    # A relocation names the target of the call just before it.
    $2 ~ /^R_X86_64_/ { if (pending) { sub(/[-+]0x[0-9a-f]+$/, "", $3); step[n++] = callee($3); pending = 0 } next }
    {
      if (pending) { step[n++] = callee(pending_target); pending = 0 }
      address = hex(substr($1, 1, length($1) - 1))
      line = $0; sub(/^[^\t]*\t/, "", line)
      at[n] = address
      if (line ~ /%[xyz]mm|rep stos|memset|memcpy|memmove/) { step[n++] = "bulk"; next }
      if (line ~ /^call/) {
        pending = 1; pending_target = line
        sub(/^[^<]*</, "", pending_target); sub(/(@plt)?>.*$/, "", pending_target)
        next
      }
      if (line ~ /^j[a-z]+ +[0-9a-f]+ /) {
        split(line, word, / +/)
        target = hex(word[2])
        if (target <= address) { ++loops; loop_start = target; loop_end = address }
        next
      }
      if (line ~ /^mov[a-z]* +[^,]+,[^,]*\(/) {
        if (line ~ /^mov +%r([a-d]x|[sd]i|[sb]p|[89]|1[0-5]),/ || line ~ /^movq +\$/) step[n++] = "store8"
        else step[n++] = "store?"
        next
      }
      if (line ~ /^mov +-?(0x[0-9a-f]+)?\([^)]*\),%r([a-d]x|[sd]i|[sb]p|[89]|1[0-5])$/) step[n++] = "load8"
    }
    function hex(text,  i, value) {
      value = 0
      for (i = 1; i <= length(text); ++i) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    function callee(symbol) {
      if (symbol ~ /^_Znwm/) return "new"
      if (symbol ~ /^_Znam/) return "new[]"
      if (symbol ~ /^_ZdlPv/) return "delete"
      if (symbol ~ /^_ZdaPv/) return "delete[]"
      return "call:" symbol
    }
    END {
      if (!found) { print "missing"; exit }
      if (pending) step[n++] = callee(pending_target)
      if (loops != 1) { print "loops: " loops + 0; exit }
      before = loop = after = ""
      for (i = 0; i < n; ++i) {
        if (at[i] < loop_start) before = before " " step[i]
        else if (at[i] <= loop_end) loop = loop " " step[i]
        else after = after " " step[i]
      }
      print "before:" before " | loop:" loop " | after:" after
    }' <<<"$listing"
}

status=0
while read -r kernel expected; do
  mangled="_ZN10vellastron${#kernel}${kernel}Ev"
  steps=$(kernel_steps "$mangled")
  if [ "$steps" = "$expected" ]; then
    echo "ok   $kernel: $steps"
  else
    echo "FAIL $kernel: $steps"
    echo "     expected: $expected"
    status=1
  fi
done <<'KERNELS'
allocation_power_test before: | loop: new store8 delete | after:
low_speed_test before: store8 | loop: new store8 load8 store8 | after:
high_speed_test before: new[] store8 | loop: store8 store8 | after:
KERNELS
exit $status
