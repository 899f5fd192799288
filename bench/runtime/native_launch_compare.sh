#!/bin/sh
# Each native CLI's workspace turn through the daemon, to its first model request, as a multiple of the
# same CLI run alone (and of it inside a bare bwrap): measured by two builds, before and after a change to
# the launch, and shown side by side. Each build runs its own claude_launch_bench and codex_launch_bench,
# the workspace row only; the goal is an after column no worse than the before one.
#
#   bench/runtime/native_launch_compare.sh BEFORE_BUILD AFTER_BUILD
#
# Both are build folders holding the two benchmarks and runtimes/ (scripts/runtimes); a benchmark that is
# missing, skipped or failed shows as "-".
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BEFORE_BUILD AFTER_BUILD" >&2
  exit 2
fi
before=$1
after=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The workspace row's first_x and first_x_bare counters.
measure() {
  file=$out/$3-$2.json
  if [ ! -x "$1/$2" ] || ! "$1/$2" --benchmark_filter='/0/' --benchmark_format=json >"$file" 2>"$file.err"; then
    echo "- -"
    return
  fi
  python3 -c '
import json, sys
runs = [b for b in json.load(open(sys.argv[1])).get("benchmarks", []) if not b.get("error_occurred")]
row = runs[0] if runs else {}
print(" ".join("-" if row.get(n) is None else "%.2f" % row[n] for n in ("first_x", "first_x_bare")))
' "$file"
}

printf '%-8s %-12s %8s %8s\n' cli "÷" before after
for pair in claude:claude_launch_bench codex:codex_launch_bench; do
  cli=${pair%%:*}
  bench=${pair#*:}
  set -- $(measure "$before" "$bench" before) $(measure "$after" "$bench" after)
  printf '%-8s %-12s %8s %8s\n' "$cli" "alone" "$1" "$3"
  printf '%-8s %-12s %8s %8s\n' "$cli" "bare bwrap" "$2" "$4"
done
