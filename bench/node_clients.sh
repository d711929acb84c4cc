#!/usr/bin/env bash
# node_clients.sh: runs bench/node_clients.mjs, the Node.js client against
# quarn-data beside node-redis against Redis, with Debian's Node.js modules
# (node-redis is /usr/share/nodejs/redis) on the module path. Needs a build
# (make), redis-server and node-redis; settings pass through the environment
# (see node_clients.mjs).
#
#   make && bash bench/node_clients.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
exec node bench/node_clients.mjs "$@"
