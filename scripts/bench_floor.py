# The pairs that scripts/bench-floor prints: each command's CPU time (user +
# system of it and every process it waited for) a page, the median of the
# rounds, and its ratio to the codec floor of its tool.
#
# Usage: python3 scripts/bench_floor.py BUILD_DIR WORK_DIR ROUNDS RUNS [OLD_BUILD_DIR]
# (run pinned: the caller sets the affinity that every command inherits).
# With OLD_BUILD_DIR, that build's tools take their turns in the same rounds,
# so that before and after meet the same machine.
import glob, os, resource, shutil, statistics, subprocess, sys

build, work, rounds, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
builds = {"": build}
if len(sys.argv) > 5:
    builds[" (old)"] = sys.argv[5]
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


thres_arguments = ["61", "-0.2", "0", "255", "1.0", "0.5", "0.8"]
# tovri_thres's floor writes tovri_thres's own three results: their codes cost
# what their content makes them. Made once, kept raw, so that reading them is
# a copy.
made = os.path.join(work, "thres-results")
os.makedirs(made, exist_ok=True)
subprocess.run([os.path.abspath(os.path.join(build, "src/driver/tovri_thres")), page600,
                *thres_arguments], check=True, cwd=made, stdout=subprocess.DEVNULL)
raws = []
for name in ("niblack_treshold", "tovri_background", "filtered"):
    raws.append(os.path.join(made, name + ".raw"))
    subprocess.run([floor, "dump", os.path.join(made, name + ".tif"), raws[-1]], check=True)
cases = {"batch codec floor": ([[floor, "batch", out, *pages]], len(pages)),
         "thres codec floor": ([[floor, "thres", out, page600, *raws]] * runs, runs)}
for suffix, tools in builds.items():
    batch = os.path.abspath(os.path.join(tools, "src/batch/tovri_batch"))
    thres = os.path.abspath(os.path.join(tools, "src/driver/tovri_thres"))
    folder = os.path.join(work, "pages")
    cases["batch, defaults" + suffix] = ([[batch, "--jobs", "1", out, folder]], len(pages))
    cases["batch, typical values" + suffix] = (
        [[batch, "--jobs", "1", *typical, out, folder]], len(pages))
    cases["thres, 600 dpi, n = 61" + suffix] = (
        [[thres, page600, *thres_arguments]] * runs, runs)
samples = {name: [] for name in cases}
for _ in range(rounds):
    for name, (commands, count) in cases.items():
        samples[name].append(1000 * cpu_of(commands) / count)
ms = {name: statistics.median(values) for name, values in samples.items()}
print(f"CPU a page on one core, median of {rounds} rounds ({len(pages)} pages at 300 dpi, "
      f"{runs} runs at 600 dpi)")
for suffix in builds:
    for name, floor_name, target in (("batch, defaults", "batch codec floor", 1.15),
                                     ("batch, typical values", "batch codec floor", 1.15),
                                     ("thres, 600 dpi, n = 61", "thres codec floor", 1.10)):
        ratio = ms[name + suffix] / ms[floor_name]
        print(f"  {name + suffix:30} {ms[name + suffix]:7.1f} ms against {ms[floor_name]:7.1f} ms:"
              f" ratio {ratio:.2f} (target at most {target})")
