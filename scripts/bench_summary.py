# The summary that scripts/bench prints last: ratios against their targets, read
# from the benchmark JSON and the /usr/bin/time -v reports of the process runs.
#
# Usage: python3 scripts/bench_summary.py <results dir> <usable cores> <installed cores>
# where the results dir holds stages.json, process-<dpi>-<n>-<all|one>-<run>.txt
# and process-baseline.txt, as scripts/bench writes them.
import glob, json, os, re, statistics, sys

results, usable_cores, all_cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = json.load(open(os.path.join(results, "stages.json")))
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

# Benchmark real times in ms, keyed by (name, (("dpi", "600"), ...)); the median
# when repetitions were asked for.
samples, medians = {}, {}
for b in data["benchmarks"]:
    if b.get("error_occurred"):
        continue
    parts = b["run_name"].split("/")
    key = (parts[0], tuple(tuple(p.split(":", 1)) for p in parts[1:] if ":" in p))
    ms = b["real_time"] * to_ms[b.get("time_unit", "ns")]
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "median":
            medians[key] = ms
    else:
        samples.setdefault(key, []).append(ms)
times = {k: statistics.median(v) for k, v in samples.items()}
times.update(medians)
threads_all = max([int(dict(k[1]).get("threads", 1)) for k in times] or [1])

def t(name, **tags):
    return times.get((name, tuple((k, str(v)) for k, v in tags.items())))

# Whole-process runs: fastest wall time and highest peak RSS per case.
proc = {}
for path in glob.glob(os.path.join(results, "process-*-*.txt")):
    dpi, n, cores, _ = os.path.basename(path)[8:-4].split("-")
    text = open(path).read()
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    secs = 0.0
    for field in wall.split(":"):
        secs = secs * 60 + float(field)
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    case = proc.setdefault((int(dpi), int(n), cores), [float("inf"), 0])
    case[0] = min(case[0], secs * 1e3)
    case[1] = max(case[1], rss_kb * 1024)
pixels = {300: 2480 * 3508, 600: 4960 * 7016}
baseline_path = os.path.join(results, "process-baseline.txt")
baseline_rss = None
if os.path.exists(baseline_path):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(baseline_path).read())
    baseline_rss = int(m.group(1)) * 1024 if m else None

def verdict(value, target):
    if value is None:
        return "n/a"
    return "PASS" if value <= target else "FAIL"

def ratio(a, b):
    return a / b if a is not None and b else None

def fmt(value, pattern=".2f"):
    return "n/a" if value is None else format(value, pattern)

noisy = False
print("== Summary (wall-clock times; ratios from the benchmark JSON and the process runs)")
print(f"cores: {usable_cores} usable, {all_cores} installed; 'all cores' = {threads_all} threads")
ctx = data.get("context", {})
print(f"benchmark build: {ctx.get('library_build_type', '?')} Google Benchmark library, "
      f"{ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz")

print()
print("Window-size cost, 600 dpi: time at n=201 / time at n=15 (target <= 1.2)")
print(f"  {'':16}{'1 thread':>36}{f'{threads_all} threads':>36}")
for stage in ["rough", "background", "final", "pipeline"]:
    cells = []
    for th in [1, threads_all]:
        a, b = t(f"BM_{stage}", dpi=600, n=15, threads=th), t(f"BM_{stage}", dpi=600, n=201, threads=th)
        r = ratio(b, a)
        cells.append(f"{fmt(b, '.1f'):>8} / {fmt(a, '.1f'):>6} ms = {fmt(r):>5} {verdict(r, 1.2):>4}")
    print(f"  {stage:16}" + "".join(f"{c:>36}" for c in cells))
cells = []
for cores in ["all", "one"]:
    a, b = proc.get((600, 15, cores), [None])[0], proc.get((600, 201, cores), [None])[0]
    r = ratio(b, a)
    cells.append(f"{fmt(b, '.0f'):>8} / {fmt(a, '.0f'):>6} ms = {fmt(r):>5} {verdict(r, 1.2):>4}")
print(f"  {'whole process':16}{cells[1]:>36}{cells[0]:>36}   (1 thread = pinned to core 0)")

print()
plain = t("BM_plain_pass", dpi=600)
print("Work per pixel, 600 dpi, one thread: three stages (pipeline) / plain_pass (target <= 20)")
print(f"  plain_pass {fmt(plain and plain * 1e6 / pixels[600], '.3f')} ns/px")
print(f"  {'n':>4} {'rough':>8} {'backgr.':>8} {'final':>8} {'sum':>8} {'pipeline':>9}  ns/px   ratio")
for n in [15, 201]:
    per = [t(f"BM_{s}", dpi=600, n=n, threads=1) for s in ["rough", "background", "final"]]
    pipe = t("BM_pipeline", dpi=600, n=n, threads=1)
    total = sum(per) if None not in per else None
    ns = [v and v * 1e6 / pixels[600] for v in per + [total, pipe]]
    r = ratio(pipe, plain)
    print(f"  {n:>4} " + " ".join(f"{fmt(v, '.2f'):>8}" for v in ns[:4]) +
          f" {fmt(ns[4], '.2f'):>9}  {fmt(r, '.1f'):>13} {verdict(r, 20)}")
    # The pipeline is its stages run back to back; a large gap means the
    # machine was busy while one of them was timed.
    if total and pipe and abs(pipe / total - 1) > 0.2:
        noisy = True
        print(f"       note: pipeline and the sum of its stages differ by {100 * abs(pipe / total - 1):.0f}%")

print()
dec, enc, floor = t("BM_decode", dpi=600), t("BM_encode", dpi=600), t("BM_codec_floor", dpi=600)
print(f"Against the codec floor, 600 dpi: decode {fmt(dec, '.0f')} ms + encode {fmt(enc, '.0f')} ms; "
      f"codec_floor {fmt(floor, '.0f')} ms")
print(f"  {'n':>4}  {'(dec+pipeline all+enc)/floor':>30}  {'(dec+pipeline 1 thr+enc)/floor':>32}"
      f"  {'process/floor':>13} {'1-core process/floor':>21}")
for n in [15, 61, 201]:
    cells = []
    for th, target in [(threads_all, 1.15), (1, 1.4)]:
        p = t("BM_pipeline", dpi=600, n=n, threads=th)
        r = ratio(dec + p + enc, floor) if None not in (dec, enc, p) else None
        cells.append(f"{fmt(r)} {verdict(r, target)} (<= {target})")
    pa = ratio(proc.get((600, n, "all"), [None])[0], floor)
    po = ratio(proc.get((600, n, "one"), [None])[0], floor)
    print(f"  {n:>4}  {cells[0]:>30}  {cells[1]:>32}  {fmt(pa):>13} {fmt(po):>21}")

print()
print("Thread scaling, 600 dpi, n=61: 1 thread / all threads")
for stage in ["rough", "background", "final", "pipeline"]:
    one, many = t(f"BM_{stage}", dpi=600, n=61, threads=1), t(f"BM_{stage}", dpi=600, n=61, threads=threads_all)
    print(f"  {stage:11} {fmt(one, '.1f'):>7} ms / {fmt(many, '.1f'):>6} ms = {fmt(ratio(one, many), '.1f'):>5}x")
one, many = proc.get((600, 61, "one"), [None])[0], proc.get((600, 61, "all"), [None])[0]
print(f"  {'process':11} {fmt(one, '.0f'):>7} ms / {fmt(many, '.0f'):>6} ms = {fmt(ratio(one, many), '.1f'):>5}x")

print()
print("Whole process: wall time and peak RSS (target <= 3 bytes per page pixel at 600 dpi)")
print(f"  {'dpi':>4} {'n':>4} {'cores':>6} {'wall ms':>8} {'peak RSS MiB':>13} {'B/px':>6}")
for (dpi, n, cores), (wall, rss) in sorted(proc.items(), key=lambda kv: (-kv[0][0], kv[0][1], kv[0][2])):
    bpp = rss / pixels[dpi]
    label = str(threads_all) if cores == "all" else "1 (0)"
    mark = verdict(bpp, 3) if dpi == 600 else "info"
    print(f"  {dpi:>4} {n:>4} {label:>6} {wall:>8.0f} {rss / 2**20:>13.1f} {bpp:>6.2f} {mark}")
if baseline_rss:
    print(f"  (a run that reads no page ('--help') peaks at {baseline_rss / 2**20:.1f} MiB; "
          f"'1 (0)' = pinned to core 0 with taskset, as the tool has no thread option)")

print()
print("Direct reference vs product, 256 x 256 crop, one thread")
for n in [15, 61]:
    for stage in ["rough", "background", "final", "pipeline"]:
        ref, prod = t(f"BM_reference_{stage}", crop=256, n=n, threads=1), t(f"BM_{stage}", crop=256, n=n, threads=1)
        print(f"  n={n:<3} {stage:11} reference {fmt(ref, '.3f'):>9} ms  product {fmt(prod, '.3f'):>7} ms"
              f"  speed-up {fmt(ratio(ref, prod), '.0f'):>5}x")
if noisy:
    print("\nThe timings look noisy (see the notes); REPETITIONS=3 takes medians of three.")
print(f"\nResults kept in {results}")
