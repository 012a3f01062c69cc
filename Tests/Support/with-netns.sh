#!/usr/bin/env bash
# Runs a test command in network, mount and PID namespaces of its own, where it may broadcast, use
# multicast and start daemons without reaching anything outside them:
#   - the command's network namespace has lo (up) and vd0, one end of a veth pair, holding
#     10.231.0.1/24 (broadcast 10.231.0.255) and an IPv6 link-local address;
#   - the other end, vp0 with 10.231.0.2/24, lives in a second network namespace, reachable as the
#     file named by VELMORA_NETNS_PEER;
#   - /run is a private tmpfs (so nothing lands in the machine's /run), with /run/avahi-daemon ready
#     for a daemon the test starts itself.
# When the command ends the PID namespace ends, and the kernel stops whatever the command left running;
# the namespaces and the veth pair go with it.
#
# Needs root and util-linux unshare. Without them the command runs as it is, with
# VELMORA_NETNS_UNAVAILABLE saying why, so that its tests skip with that reason. gtest's test listing
# (--gtest_list_tests) always runs directly.
set -euo pipefail

for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

if [ "${VELMORA_NETNS_STAGE:-}" != inner ]; then
  reason=""
  if [ "$(id -u)" -ne 0 ]; then
    reason="network namespaces need root"
  elif ! command -v unshare > /dev/null || ! command -v ip > /dev/null; then
    reason="unshare (util-linux) or ip (iproute2) is not installed"
  elif ! unshare --net --mount --pid --fork --mount-proc true 2> /dev/null; then
    reason="this machine refuses to create network, mount and PID namespaces"
  fi
  if [ -n "$reason" ]; then
    export VELMORA_NETNS_UNAVAILABLE="$reason"
    exec "$@"
  fi
  export VELMORA_NETNS_STAGE=inner
  exec unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private "$0" "$@"
fi

# Inside: PID 1 of the new namespaces.
unset VELMORA_NETNS_STAGE
# -n: no utab bookkeeping, which would otherwise create /run/mount in the machine's own /run first.
mount -n -t tmpfs -o mode=755 velmora-run /run
mkdir -p /run/netns /run/avahi-daemon
peer=velmora-peer
ip link set lo up
ip netns add "$peer"
ip link add vd0 type veth peer name vp0 netns "$peer"
# Link-local IPv6 at once, without duplicate address detection.
sysctl -qw net.ipv6.conf.vd0.accept_dad=0 2> /dev/null || true
ip addr add 10.231.0.1/24 brd + dev vd0
ip link set vd0 up
ip -n "$peer" link set lo up
ip -n "$peer" addr add 10.231.0.2/24 brd + dev vp0
ip -n "$peer" link set vp0 up
# The carrier (and with it the running flag) comes a moment after both ends are up.
for _ in $(seq 100); do
  if ip link show vd0 | grep -q 'state UP' && ip -n "$peer" link show vp0 | grep -q 'state UP'; then break; fi
  sleep 0.02
done
trap 'ip netns del "$peer" 2> /dev/null || true' EXIT

export VELMORA_NETNS=1
export VELMORA_NETNS_IFACE=vd0
export VELMORA_NETNS_ADDRESS=10.231.0.1
export VELMORA_NETNS_BROADCAST=10.231.0.255
export VELMORA_NETNS_PEER=/run/netns/$peer
export VELMORA_NETNS_PEER_ADDRESS=10.231.0.2
"$@"
