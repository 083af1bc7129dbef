#!/bin/sh
# The page library as a package: packed into a tarball, installed from it
# into a throw-away project without any registry (where npm is installed),
# and the typed example checked against its types with tsc.
#   check_types.sh PACKAGE_FOLDER EXAMPLE_FOLDER
set -eu
package=$1
example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_cache="$work/npm-cache" npm_config_update_notifier=false npm_config_fund=false \
  npm_config_audit=false npm_config_offline=true
mkdir "$work/project"
cp "$example"/*.ts "$example"/tsconfig.json "$work/project/"
cd "$work/project"
echo '{"name": "typed-example", "private": true}' > package.json
if command -v npm >/dev/null; then
  tarball=$(cd "$work" && npm pack --silent "$package" | tail -n 1)
  npm install --silent --no-save "$work/$tarball"
else
  # Debian's nodejs comes without npm: the package's files, as an install
  # from the folder lays them out.
  mkdir -p node_modules/opalgate
  (cd "$package" && cp -R package.json README.md $(node -e 'console.log(require("./package.json").files.join(" "))') \
    "$work/project/node_modules/opalgate/")
fi
# Everything the package promises is in the tarball.
for file in opalgate.js opalgate.mjs opalgate.d.ts opalgate.d.mts opalgate.module.d.ts CHANGELOG.md sample/index.html; do
  test -f "node_modules/opalgate/$file" || { echo "the package lacks $file" >&2; exit 1; }
done
tsc --noEmit -p .
