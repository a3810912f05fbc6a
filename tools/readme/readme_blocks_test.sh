#!/usr/bin/env bash
# Runs the README's shell blocks as a reader pastes them: in order, in one
# shell, from the top of a build tree, in a fresh machine root and home.
#
# Marking, on the opening fence of a block:
#   ```sh                    runs
#   ```sh norun              shown only (commands about the repository itself)
#   ```sh requires=PROGRAM   runs only when build/bin/PROGRAM exists; skipped
#                            with a note otherwise (a tool another branch adds)
# Blocks of any other language, and indented blocks, never run.
#
# Usage: readme_blocks_test.sh README SOURCE_DIR BUILD_DIR
set -euo pipefail
readme=$1 source_dir=$2 build_dir=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tessera-readme-XXXXXX")
script=$work/readme.sh
# The tree the blocks see: build/ is this build, the rest the sources.
mkdir -p "$work/tree" "$work/home"
ln -s "$build_dir" "$work/tree/build"
for entry in "$source_dir"/*; do
  [ "$(basename "$entry")" = build ] || ln -s "$entry" "$work/tree/$(basename "$entry")"
done

awk -v bin="$work/tree/build/bin" '
  /^```/ && !inside {
    info = substr($0, 4); inside = 1; run = 0; skip = ""
    n = split(info, words, /[ \t]+/)
    if (words[1] == "sh") {
      run = 1
      for (i = 2; i <= n; i++) {
        if (words[i] == "norun") run = 0
        if (words[i] ~ /^requires=/) {
          program = substr(words[i], 10)
          if (system("test -x \"" bin "/" program "\"") != 0) skip = program
        }
      }
    }
    block++
    if (run && skip != "") {
      printf "echo \"== README block %d skipped: build/bin/%s is not built\"\n", block, skip
      run = 0
    } else if (run) {
      printf "echo \"== README block %d (line %d)\"\n", block, NR
    }
    next
  }
  /^```/ && inside { inside = 0; next }
  inside && run { print }
' "$readme" >"$script"

cleanup() {
  set +e
  # Whatever the blocks left running: their jobs, then the driver service.
  for pid in $(cat "$work/jobs" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  TESSERA_MACHINE=$work/home/tessera-machine "$build_dir/bin/tessera-service" stop vhbadrv \
    >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# One shell for all blocks, stopping at the first command that fails; the
# jobs it leaves are noted for the cleanup.
printf '\njobs -p >"%s"\n' "$work/jobs" >>"$script"
cd "$work/tree"
status=0
HOME=$work/home TESSERA_TIME_SCALE=${TESSERA_TIME_SCALE:-0.01} \
  bash -e -o pipefail -c "trap 'jobs -p >\"$work/jobs\"' EXIT; source \"$script\"" || status=$?
if [ $status -ne 0 ]; then
  echo "README blocks failed with status $status; the script was:" >&2
  cat -n "$script" >&2
fi
exit $status
