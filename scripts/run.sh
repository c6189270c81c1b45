#!/usr/bin/env bash
# Sets everything up, builds everything and starts the engine host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default
host=build/default/out/CaldreVideoEngine
if [ -x "$host" ]; then
  exec "$host" "$@"
fi
echo "run: everything is built; the engine host program does not exist yet, so there is nothing to start."
