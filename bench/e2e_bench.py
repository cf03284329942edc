#!/usr/bin/env python3
"""End-to-end benchmark: whole pixeld requests on loopback against the
command-line peers doing the same work on the same files.

Each pixeld figure is one request from connect to close; each peer figure
is one run of the tool, start to exit. Cases: a 300-dpi letter-size bilevel
G4 page decimated to 1/4 (GIF), a 100x100 thumbnail of it, a 2400x3000
colour JPEG reduced by 4 to a 256-colour GIF, and the same with the palette
already cached. Prints medians in milliseconds and pixeld's ratio to each.

Usage: e2e_bench.py PIXELD_BINARY [RUNS]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_inputs(vol, tmp):
    # A text page: a paragraph rendered by pbmtext, enlarged and tiled
    # over the letter-size page, stored as a 300-dpi G4 TIFF.
    text = " ".join(["The quick brown fox jumps over the lazy dog %d." % i for i in range(6)])
    sh("pbmtext -width 1200 '%s' | pnmenlarge 2 > %s/para.pbm" % (text, tmp))
    sh("pnmtile 2550 3300 %s/para.pbm > %s/page.pbm" % (tmp, tmp))
    sh("pnmtotiff -none -miniswhite -xresolution 300 -yresolution 300 %s/page.pbm > %s/raw.tif" % (tmp, tmp))
    sh("tiffcp -c g4 %s/raw.tif %s/page.tif" % (tmp, vol))
    sh("ppmpat -camo -randomseed=7 2400 3000 | cjpeg -quality 85 > %s/colour.jpg" % vol)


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


def run_tool(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def median_ms(samples):
    return statistics.median(samples) * 1000.0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    pixeld = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    base = tempfile.mkdtemp(prefix="pixeld-e2e-")
    vol, tmp, out = base + "/vol", base + "/tmp", base + "/out"
    for d in (vol, tmp, out):
        os.makedirs(d)
    daemon = None
    try:
        make_inputs(vol, tmp)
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

        page, colour = vol + "/page.tif", vol + "/colour.jpg"
        reduce_colour = b"#v2\nmethod=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n\x04"
        cmap = vol + "/colormap/colour.jpg"
        # A 256-colour palette image for the peers' cached-palette runs.
        sh("vips shrink %s %s/pal.png 4 4 && convert %s/pal.png -colors 256 %s/pal.gif" % (colour, tmp, tmp, tmp))

        def pixeld_case(data, before=None):
            def go():
                if before:
                    before()
                t, n = request(port, data)
                if n == 0:
                    raise RuntimeError("pixeld gave no reply to %r" % data[:40])
                return t
            return go

        def drop_cache():
            if os.path.exists(cmap):
                os.unlink(cmap)

        cases = [
            ("df 1/4 bilevel page to GIF",
             pixeld_case(b"df page.tif 0 80 0 0 GIF"),
             [("vips", "vips shrink %s %s/v.gif 4 4" % (page, out)),
              ("convert", "convert %s -scale 25%% %s/c.gif" % (page, out)),
              ("gm", "gm convert %s -scale 25%% %s/g.gif" % (page, out))]
             + ([("leptonica", "%s %s %s/l.gif 4" % (lept, page, out))] if have_lept else [])),
            ("thumbnail 100x100 of the page",
             pixeld_case(b"tn page.tif 100 100 0 0 GIF"),
             [("vipsthumbnail", "vipsthumbnail %s -s 100x100 -o %s/t.gif" % (page, out)),
              ("convert", "convert %s -thumbnail 100x100 %s/ct.gif" % (page, out)),
              ("gm", "gm convert %s -thumbnail 100x100 %s/gt.gif" % (page, out))]
             + ([("leptonica", "%s %s %s/lt.gif box 100 100" % (lept, page, out))] if have_lept else [])),
            ("reduce 4 colour JPEG to 256-colour GIF",
             pixeld_case(reduce_colour, drop_cache),
             [("vips", "vips shrink %s %s/vc.gif 4 4" % (colour, out)),
              ("convert", "convert %s -scale 25%% -colors 256 %s/cc.gif" % (colour, out)),
              ("gm", "gm convert %s -scale 25%% -colors 256 %s/gc.gif" % (colour, out))]),
            ("same, palette cached",
             pixeld_case(reduce_colour),
             [("convert -remap", "convert %s -scale 25%% -remap %s/pal.gif %s/cr.gif" % (colour, tmp, out)),
              ("gm -map", "gm convert %s -scale 25%% -map %s/pal.gif %s/gr.gif" % (colour, tmp, out))]),
        ]
        request(port, reduce_colour)  # the cache for the last case, and a warm-up
        print("%-40s %-16s %10s %10s" % ("case", "who", "median ms", "pixeld/x"))
        for name, ours, peers in cases:
            ours()
            mine = median_ms([ours() for _ in range(runs)])
            if name == "same, palette cached" and not os.path.exists(cmap):
                print("  (no cached palette was written)")
            print("%-40s %-16s %10.1f %10s" % (name, "pixeld", mine, ""))
            for who, cmd in peers:
                run_tool(cmd)
                theirs = median_ms([run_tool(cmd) for _ in range(runs)])
                print("%-40s %-16s %10.1f %10.2f" % ("", who, theirs, mine / theirs))
        return 0
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
