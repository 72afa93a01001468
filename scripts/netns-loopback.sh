#!/usr/bin/env bash
# Runs a command inside a network namespace of its own that has only loopback
# (up), so that a test may take the network down and up again without
# touching the machine's. Without the rights for a namespace the command runs
# unchanged and without VESPARO_IN_NETNS, and such tests skip.
#   netns-loopback.sh COMMAND [ARGS...]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns-enter.sh
source "$here/netns-enter.sh"
enter_loopback_netns netns-loopback "$@"
exec "$@"
