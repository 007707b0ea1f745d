# The pairs that scripts/bench-floor prints: each command's CPU time (user +
# system of it and every process it waited for) a page, the median of the
# rounds, and its ratio to the codec floor of its tool.
#
# Usage: python3 scripts/bench_floor.py BUILD_DIR WORK_DIR ROUNDS RUNS
# (run pinned: the caller sets the affinity that every command inherits)
import glob, os, resource, shutil, statistics, subprocess, sys

build, work, rounds, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
batch = os.path.abspath(os.path.join(build, "src/batch/tovri_batch"))
thres = os.path.abspath(os.path.join(build, "src/driver/tovri_thres"))
floor = os.path.abspath(os.path.join(build, "bench/codec_floor"))
pages = sorted(glob.glob(os.path.join(work, "pages", "*.png")))
page600 = os.path.join(work, "page600.png")
out = os.path.join(work, "out")
typical = ["--region-size", "31", "--sensitivity", "-0.2", "--q", "1.0", "--p1", "0.5",
           "--p2", "0.8", "--despeckle", "off"]


def cpu_of(commands, cwd=None):
    """CPU seconds of running the commands one after another in a fresh OUT."""
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for command in commands:
        subprocess.run(command, check=True, cwd=cwd or out, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


cases = {
    "batch, defaults": ([[batch, "--jobs", "1", out, os.path.join(work, "pages")]], len(pages)),
    "batch, typical values": ([[batch, "--jobs", "1", *typical, out,
                                os.path.join(work, "pages")]], len(pages)),
    "batch codec floor": ([[floor, "batch", out, *pages]], len(pages)),
    "thres, 600 dpi, n = 61": ([[thres, page600, "61", "-0.2", "0", "255", "1.0", "0.5", "0.8"]]
                               * runs, runs),
    "thres codec floor": ([[floor, "thres", out, page600]] * runs, runs),
}
samples = {name: [] for name in cases}
for _ in range(rounds):
    for name, (commands, count) in cases.items():
        samples[name].append(1000 * cpu_of(commands) / count)
ms = {name: statistics.median(values) for name, values in samples.items()}
print(f"CPU a page on one core, median of {rounds} rounds ({len(pages)} pages at 300 dpi, "
      f"{runs} runs at 600 dpi)")
for name, floor_name, target in (("batch, defaults", "batch codec floor", 1.15),
                                 ("batch, typical values", "batch codec floor", 1.15),
                                 ("thres, 600 dpi, n = 61", "thres codec floor", 1.10)):
    ratio = ms[name] / ms[floor_name]
    print(f"  {name:24} {ms[name]:7.1f} ms against {ms[floor_name]:7.1f} ms: "
          f"ratio {ratio:.2f} (target at most {target})")
