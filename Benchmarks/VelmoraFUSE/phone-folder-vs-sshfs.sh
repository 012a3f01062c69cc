#!/usr/bin/env bash
# Sequential read and write of one large file through the mounted phone (the simulated phone on
# 127.0.0.1 over pinned TLS, mounted by PhoneFolderBenchMount as the desktop mounts it) and through
# sshfs over loopback (a private sshd on 127.0.0.1 only, with keys of its own), side by side in
# one run, on the same file. Needs root (FUSE mounts, dropping the page cache); installs
# openssh-server and sshfs with apt-get when missing.
#
#     Benchmarks/VelmoraFUSE/phone-folder-vs-sshfs.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# Prints one line per round (each figure and the round's ratios to sshfs) and, at the end, the
# medians and their ratios.
set -euo pipefail

build=${1:?usage: phone-folder-vs-sshfs.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
size_mib=${2:-1024}
rounds=${3:-3}
helper="$build/Benchmarks/VelmoraFUSE/PhoneFolderBenchMount"
[ -x "$helper" ] || { echo "build PhoneFolderBenchMount first: $helper is missing" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (FUSE mounts, dropping the page cache)" >&2; exit 2; }

if ! command -v sshfs >/dev/null || [ ! -x /usr/sbin/sshd ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q openssh-server sshfs >/dev/null || { apt-get update -q >/dev/null; apt-get install -y -q openssh-server sshfs >/dev/null; }
fi

work=$(mktemp -d /var/tmp/velmora-bench-XXXXXX)
phone_pid=""
cleanup() {
  set +e
  fusermount3 -u -z "$work/ssh" 2>/dev/null
  if [ -n "$phone_pid" ]; then
    # End of input: the helper unmounts, commits what is left and exits.
    eval "exec ${phone_in}>&-"
    timeout 60 tail --pid="$phone_pid" -f /dev/null || kill "$phone_pid"
  fi
  fusermount3 -u -z "$work/phone" 2>/dev/null
  [ -f "$work/sshd.pid" ] && kill "$(cat "$work/sshd.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/src" "$work/ssh" "$work/phone" "$work/out"

# The one file both read: random bytes, so nothing on the way can compress them.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/src/big.bin"
bytes=$(stat -c %s "$work/src/big.bin")

# sshd on 127.0.0.1 only, on a free port, with its own host key and a key of the test's own.
ssh-keygen -q -t ed25519 -N '' -f "$work/key"
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
printf '%s\n' "ListenAddress 127.0.0.1" "Port $port" "HostKey $work/hostkey" "AuthorizedKeysFile $work/key.pub" \
  "PermitRootLogin prohibit-password" "PasswordAuthentication no" "StrictModes no" "PidFile $work/sshd.pid" \
  "Subsystem sftp internal-sftp" > "$work/sshd_config"
mkdir -p /run/sshd
/usr/sbin/sshd -f "$work/sshd_config"
for _ in $(seq 50); do [ -f "$work/sshd.pid" ] && break; sleep 0.1; done
timeout 30 sshfs -p "$port" -o IdentityFile="$work/key",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
  root@127.0.0.1:"$work/src" "$work/ssh"

# The phone's folder: the helper puts the same file on the simulated phone and mounts it.
coproc PHONE { exec "$helper" "$work/phone" "$work/src/big.bin"; }
phone_pid=$PHONE_PID
phone_in=${PHONE[1]}
phone_out=${PHONE[0]}
read -r -t 120 ready <&"$phone_out" || true
[ "${ready:-}" = ready ] || { echo "the phone folder did not mount" >&2; exit 1; }
phone_dir="$work/phone/Phone"

drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
# MB/s (10^6 bytes per second) of one timed command.
rate() {
  local start end
  start=$(date +%s.%N); "$@"; end=$(date +%s.%N)
  python3 -c "print(round($bytes / ($end - $start) / 1e6, 1))"
}
read_through() { dd if="$1" of=/dev/null bs=1M status=none; }
# Written from the page cache, flushed (fsync) before it counts as written.
write_through() { dd if="$work/src/big.bin" of="$1" bs=1M conv=fsync status=none; }

declare -a ssh_read phone_read ssh_write phone_write
cat "$work/src/big.bin" > /dev/null
for round in $(seq "$rounds"); do
  drop
  ssh_read+=("$(rate read_through "$work/ssh/big.bin")")
  drop
  phone_read+=("$(rate read_through "$phone_dir/big.bin")")
  cat "$work/src/big.bin" > /dev/null
  ssh_write+=("$(rate write_through "$work/ssh/w$round.bin")")
  phone_write+=("$(rate write_through "$phone_dir/w$round.bin")")
  # The phone commits the upload after its quiet period; wait for it before the next round.
  echo "wait w$round.bin $bytes" >&"$phone_in"
  read -r -t 180 committed <&"$phone_out" || committed=timeout
  cmp "$work/src/big.bin" "$work/src/w$round.bin" || { echo "sshfs wrote other bytes" >&2; exit 1; }
  # Both written files go again, so that no round runs short of memory (the phone keeps its files
  # in memory).
  rm -f "$work/src/w$round.bin" "$phone_dir/w$round.bin"
  echo "round $round: read sshfs ${ssh_read[-1]} phone ${phone_read[-1]} MB/s" \
       "(ratio $(python3 -c "print(round(${phone_read[-1]} / ${ssh_read[-1]}, 2))"));" \
       "write sshfs ${ssh_write[-1]} phone ${phone_write[-1]} MB/s" \
       "(ratio $(python3 -c "print(round(${phone_write[-1]} / ${ssh_write[-1]}, 2))")) (phone commit: $committed)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
sr=$(median "${ssh_read[@]}"); pr=$(median "${phone_read[@]}")
sw=$(median "${ssh_write[@]}"); pw=$(median "${phone_write[@]}")
echo "file: $size_mib MiB, rounds: $rounds (medians)"
echo "read:  sshfs $sr MB/s, phone $pr MB/s, ratio $(python3 -c "print(round($pr / $sr, 2))") (target 2.0)"
echo "write: sshfs $sw MB/s, phone $pw MB/s, ratio $(python3 -c "print(round($pw / $sw, 2))") (target 1.5)"
