#!/usr/bin/env bash
# Two daemons over one shared volume behind HAProxy in TCP mode, on
# loopback: a mixed load through the balancer, with concurrent first colour
# reductions of one file, every reply checked against the reply of a lone
# daemon, and the palette cache they share checked afterwards.
# Usage: haproxy_two_daemons.sh PIXELD_BINARY SOURCE_DIR
# Exits 77 (skipped) where haproxy is not installed.
set -euo pipefail
pixeld=$(realpath "$1")
src=$(realpath "$2")
command -v haproxy >/dev/null || { echo "haproxy not installed: skipped"; exit 77; }
command -v python3 >/dev/null || { echo "python3 not installed: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {  # wait_port PORT: until something accepts on it (10 s at most)
  for _ in $(seq 100); do
    python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
start_daemon() {  # start_daemon NAME PORT VOLUME: a daemon in a working directory of its own
  mkdir -p "$work/$1"
  (cd "$work/$1" && exec "$pixeld" -verbose -port "$2" -prefix "$3/") >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_port "$2"
}

bash "$src/scripts/make-sample-volume.sh" "$work/shared" >/dev/null
cp -a "$work/shared" "$work/alone"  # the same modification times

# References from a lone daemon on a volume of its own: each reply, and the
# colour reduction both before and after its palette is cached.
alone=$(free_port)
start_daemon alone "$alone" "$work/alone"
port_a=$(free_port)
start_daemon a "$port_a" "$work/shared"
port_b=$(free_port)
start_daemon b "$port_b" "$work/shared"

front=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
global
    maxconn 1024
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend pixeld
    bind 127.0.0.1:$front
    acl allowed src 127.0.0.1
    tcp-request connection reject if !allowed
    default_backend daemons
backend daemons
    balance leastconn
    server a 127.0.0.1:$port_a check inter 5s
    server b 127.0.0.1:$port_b check inter 5s
CFG
haproxy -W -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_port "$front"

python3 - "$alone" "$front" "$work" <<'PY'
import hashlib, os, socket, sys, threading

alone, front, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def ask(port, request):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request)
    s.shutdown(socket.SHUT_WR)
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        chunks.append(b)
    s.close()
    return b"".join(chunks)

colour = b"#v2\nmethod=reduce\ninputpath=photo.jpg\nxratio=4\nyratio=4\nbrightness=0\n\004"
kinds = {
    "cp": b"cp 'docs/page###.tif'",
    "mt": b"mt 'docs/page001.tif'",
    "ds": b"ds docs/page001.tif 0 80 0 0",
    "df": b"df docs/page001.tif 0 80 0 0 GIF",
    "tn": b"tn photo.jpg 120 120 0 0 JPEG",
    "fp": b"#v2\nfp=docs/page002.tif\nw=200\nh=200\noutputtype=TIFF\n\004",
}
refs = {name: {ask(alone, req)} for name, req in kinds.items()}
first = ask(alone, colour)    # computes and caches the palette
second = ask(alone, colour)   # maps onto the cached palette
refs["colour"] = {first, second}
kinds["colour"] = colour
for name, r in refs.items():
    if not all(r):
        sys.exit("lone daemon gave no reply to " + name)

# The shared volume's first colour reductions all arrive at once.
failures = []
lock = threading.Lock()
def check(name, reply):
    if reply not in refs[name]:
        with lock:
            failures.append("%s: %d bytes, not the lone daemon's reply" % (name, len(reply)))

barrier = threading.Barrier(16)
def first_colour():
    barrier.wait()
    check("colour", ask(front, colour))
threads = [threading.Thread(target=first_colour) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()

names = sorted(kinds)
counter = iter(range(600))
def worker():
    for i in counter:
        name = names[i % len(names)]
        check(name, ask(front, kinds[name]))
threads = [threading.Thread(target=worker) for _ in range(24)]
for t in threads: t.start()
for t in threads: t.join()

if failures:
    sys.exit("\n".join(failures[:20]) + "\n%d wrong replies" % len(failures))

def cached(volume):
    d = os.path.join(work, volume, "colormap")
    names = sorted(os.listdir(d))
    return {n: open(os.path.join(d, n), "rb").read() for n in names}
shared, lone = cached("shared"), cached("alone")
if shared != lone:
    sys.exit("the shared palette cache differs from the lone daemon's: %s vs %s" % (sorted(shared), sorted(lone)))
stray = [n for n in os.listdir(os.path.join(work, "shared")) if n.startswith(".")]
stray += [n for n in os.listdir(os.path.join(work, "shared", "colormap")) if n.startswith(".")]
if stray:
    sys.exit("temporary files left behind: %s" % stray)
print("616 requests through haproxy to two daemons: every reply right, one palette cached")
PY
for name in a b; do
  n=$(grep -c "complete" "$work/$name.log" || true)
  echo "daemon $name served $n image requests"
  [ "$n" -gt 0 ] || { echo "daemon $name served nothing: the balancer did not spread the load"; exit 1; }
done
