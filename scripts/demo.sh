#!/usr/bin/env bash
# The demonstration of the whole system. It needs the command-line browser and the
# reference provider, which are not built yet: until they are, this says so and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The demo arrives with the command-line tools and the reference provider."
echo "What exists today is the library's foundation; run scripts/test.sh to build and test it."
exit 1
