#!/usr/bin/env bash
# The main job: installs what is needed, builds every program in release mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
echo "built: $(ls build/default/worker/KORVENTAQuillarWorker)"
