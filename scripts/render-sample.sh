#!/usr/bin/env bash
# Renders the bundled sample end to end: motion vectors, smart vectors and a stabilise, with PNG previews.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
echo "render-sample: the nodes are not built yet; this will build Velloran and render samples/ into out/sample/."
