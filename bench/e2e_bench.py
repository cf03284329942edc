#!/usr/bin/env python3
"""End-to-end benchmark: whole pixeld requests on loopback against peers
doing the same work on the same files (the bench corpus, bench/make_corpus.sh).

Each pixeld figure is one request from connect to close; each peer figure
is one run of the tool, start to exit. Runs of pixeld and its peers are
interleaved, so a change in the machine's load hits both alike. Prints the
median in milliseconds of each and pixeld's ratio to each peer.

  T1   the 300-dpi G4 text page to 1/4 grey GIF   vs Leptonica pixScaleToGray4
  T2   the page to 1/16                           vs Leptonica pixScaleToGray16
  T1@600 T2@600 T1@1200 T2@1200  the same ratios on the page at 600 and 1200 dpi
  T3   2560x3200 colour JPEG, reduce 4, 256-colour GIF (palette made each time)
                                                  vs djpeg -scale 1/4 -colors 256 -gif,
                                                     Leptonica area map + median cut
  T3c  the same with the palette cached
  T4   grey JPEG, reduce 3, JPEG                  vs Leptonica area map + JPEG
  mt   a bare modification-time request
  load T1 requests from as many concurrent clients as the machine has cores,
       for RUNS rounds each: requests per second against cores / T1 time
       (T1 time: the median of T1 requests one at a time, measured first);
       the clients are bench/t1_load of the daemon's build tree when built

Usage: e2e_bench.py PIXELD_BINARY [RUNS] [CASE...]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, data):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    got = 0
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        got += len(chunk)
    s.close()
    return time.perf_counter() - start, got


def throughput(port, data, clients, rounds):
    """Requests per second with `clients` connections kept busy at once."""
    start = threading.Barrier(clients + 1)
    failed = []

    def client():
        start.wait()
        for _ in range(rounds):
            if request(port, data)[1] == 0:
                failed.append(1)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    if failed:
        raise RuntimeError("%d requests got no reply under load" % len(failed))
    return clients * rounds / elapsed


def lean_throughput(client, port, data, clients, rounds):
    """throughput() done by the C++ client, which leaves the cores to the children."""
    out = subprocess.run([client, str(port), str(clients), str(rounds), data.decode()],
                         check=False, stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    fields = dict(zip(out[0::2], out[1::2]))
    if int(fields["failed"]) != 0:
        raise RuntimeError("%s requests got no reply under load" % fields["failed"])
    return int(fields["requests"]) / float(fields["seconds"])


def cpu_seconds(pid):
    """CPU time of the process itself and of its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def run_tool(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def props(lines):
    return ("#v2\n" + lines + "\x04").encode()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    pixeld = os.path.abspath(sys.argv[1])
    # The lean C++ load client of the same build tree, when it is there.
    client = os.path.join(os.path.dirname(os.path.dirname(pixeld)), "bench", "t1_load")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    wanted = set(sys.argv[3:])
    base = tempfile.mkdtemp(prefix="pixeld-e2e-")
    vol, tmp, out = base + "/vol", base + "/tmp", base + "/out"
    for d in (vol, tmp, out):
        os.makedirs(d)
    daemon = None
    try:
        subprocess.run(["bash", HERE + "/make_corpus.sh", vol], check=True)
        lept = tmp + "/lept_peer"
        have_lept = subprocess.run("cc -O2 -o %s %s/e2e_leptonica_peer.c -lleptonica" % (lept, HERE),
                                   shell=True, stderr=subprocess.DEVNULL).returncode == 0
        port = free_port()
        daemon = subprocess.Popen([pixeld, "-verbose", "-port", str(port), "-prefix", vol + "/"],
                                  cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)

        cmap = vol + "/colormap/colour.jpg"

        def drop_cache():
            if os.path.exists(cmap):
                os.unlink(cmap)

        def lep(src, mode):
            return [("leptonica", "%s %s/%s %s/l.out %s" % (lept, vol, src, out, mode))] if have_lept else []

        t3 = props("method=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n")
        t4 = props("method=reduce\ninputpath=grey.jpg\nxratio=3\nyratio=3\nbrightness=0\noutputtype=JPEG\n")
        djpeg = [("djpeg 1/4 256c", "djpeg -scale 1/4 -colors 256 -gif %s/colour.jpg > %s/d.gif" % (vol, out))]
        cases = [
            ("T1", b"df page300.tif 0 80 0 0 GIF", None, lep("page300.tif", "gray4")),
            ("T2", b"df page300.tif 0 19 0 0 GIF", None, lep("page300.tif", "gray16")),
            ("T1@600", b"df page600.tif 0 150 0 0 GIF", None, lep("page600.tif", "gray4")),
            ("T2@600", b"df page600.tif 0 38 0 0 GIF", None, lep("page600.tif", "gray16")),
            ("T1@1200", b"df page1200.tif 0 300 0 0 GIF", None, lep("page1200.tif", "gray4")),
            ("T2@1200", b"df page1200.tif 0 75 0 0 GIF", None, lep("page1200.tif", "gray16")),
            ("T3", t3, drop_cache, djpeg + lep("colour.jpg", "areaquant 4")),
            ("T3c", t3, None, djpeg),
            ("T4", t4, None, lep("grey.jpg", "area 3")),
            ("mt", b"mt 'page300.tif'", None, []),
        ]
        t1 = cases[0][1]
        if wanted:
            cases = [c for c in cases if c[0] in wanted]
        request(port, t3)  # a warm-up, and the cached palette of T3c
        print("%-8s %-16s %10s %10s" % ("case", "who", "median ms", "pixeld/x"))
        for name, data, before, peers in cases:
            ours, theirs = [], [[] for _ in peers]
            for i in range(runs + 1):
                if before:
                    before()
                t, n = request(port, data)
                if n == 0:
                    raise RuntimeError("pixeld gave no reply to %r" % data[:40])
                for k, (_, cmd) in enumerate(peers):
                    u = run_tool(cmd)
                    if i > 0:
                        theirs[k].append(u)
                if i > 0:
                    ours.append(t)
            mine = statistics.median(ours) * 1000.0
            print("%-8s %-16s %10.2f %10s" % (name, "pixeld", mine, ""))
            for (who, _), samples in zip(peers, theirs):
                other = statistics.median(samples) * 1000.0
                print("%-8s %-16s %10.2f %10.2f" % ("", who, other, mine / other))
            sys.stdout.flush()
        if not wanted or "load" in wanted:
            cores = os.cpu_count() or 1
            alone = statistics.median(request(port, t1)[0] for _ in range(runs))
            own0, children0 = cpu_seconds(daemon.pid)
            if os.path.exists(client):
                who, rate = "C++", lean_throughput(client, port, t1, cores, runs)
            else:
                who, rate = "Python", throughput(port, t1, cores, runs)
            time.sleep(0.5)  # the last children reaped
            own1, children1 = cpu_seconds(daemon.pid)
            ideal = cores / alone
            n = cores * runs
            print("%-8s %-16s %10.1f req/s at %d %s clients; cores / T1 (%.2f ms) = %.1f; ratio %.2f (goal >= 0.95)"
                  % ("load", "pixeld", rate, cores, who, alone * 1000.0, ideal, rate / ideal))
            print("%-8s %-16s CPU per request: server %.2f ms, child %.2f ms; load average %.1f"
                  % ("", "", (own1 - own0) * 1000.0 / n, (children1 - children0) * 1000.0 / n, os.getloadavg()[0]))
        return 0
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
