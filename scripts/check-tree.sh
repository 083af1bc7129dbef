#!/usr/bin/env bash
# Checks the shape of the tree that the compiler does not:
#  - every C/C++ file is formatted as .clang-format says;
#  - the layers include only what they may (docs/ARCHITECTURE.md): platform/
#    nothing of the products, manager/ and control/ nothing of each other nor
#    of the software token (softtoken/), and under manager/ only the frame
#    and the composition root see main_frame.h.
# The include check reads the headers the compiler really opened (ninja's
# dependency log), so it needs a built tree: scripts/check-tree.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
status=0

unformatted="$(git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)"
if [ -n "$unformatted" ]; then
  echo "not formatted (run clang-format -i on them):"
  echo "$unformatted" | sed 's/^/  /'
  status=1
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  echo "no build in $BUILD: build first (scripts/test.sh)" >&2
  exit 2
fi
# Files allowed to include the frame's header: the frame and the root.
FRAME_FRIENDS='^manager/(main_frame|main|kestrand_app)\.cpp$'
ninja -C "$BUILD" -t deps 2>/dev/null | python3 -c '
import os, re, sys
root = os.getcwd() + "/"
build = os.path.join(root, sys.argv[2])  # dependency paths are relative to it
friends = re.compile(sys.argv[1])
# (area of the including source, forbidden folder prefixes)
rules = [("platform/", ("manager/", "control/", "hosts/", "softtoken/")),
         ("manager/", ("control/", "softtoken/")),
         ("control/", ("manager/", "softtoken/"))]
bad = set()
source = None
for line in sys.stdin:
    if not line.startswith(" "):
        source = None  # a new object: its first dependency is its source
        continue
    path = os.path.normpath(os.path.join(build, line.strip()))
    if not path.startswith(root):
        continue
    rel = path[len(root):]
    if source is None:
        source = rel
        continue
    for area, forbidden in rules:
        if source.startswith(area) and rel.startswith(forbidden):
            bad.add(f"{source} includes {rel}")
    if (source.startswith("manager/") and rel == "manager/main_frame.h"
            and not friends.match(source)):
        bad.add(f"{source} includes {rel} (only the frame and the composition root may)")
for b in sorted(bad):
    print("layering: " + b)
sys.exit(1 if bad else 0)
' "$FRAME_FRIENDS" "$BUILD" || status=1
exit $status
