#!/bin/sh
# Installs the bridge tests' independent consumer, MQTT.js and the
# sparkplug-payload decoder, from npm into DIR (the build folder's
# bridge-consumer), once. Without npm or the network it warns and succeeds,
# so the build goes on; the bridge tests then fail and say why.
dir="$1"
stamp="$dir/installed.stamp"
mkdir -p "$dir"
if [ -f "$dir/node_modules/mqtt/package.json" ] &&
   [ -f "$dir/node_modules/sparkplug-payload/package.json" ]; then
  touch "$stamp"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "warning: npm not found: the bridge tests' consumer is not installed (they will fail)"
  exit 0
fi
if npm install --prefix "$dir" --no-audit --no-fund --fetch-retries=1 --fetch-timeout=30000 \
     mqtt@5 sparkplug-payload@1 >"$dir/npm-install.log" 2>&1; then
  touch "$stamp"
else
  echo "warning: npm could not install mqtt and sparkplug-payload into $dir" \
       "(see $dir/npm-install.log): the bridge tests will fail"
fi
exit 0
