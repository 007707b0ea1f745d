# The timing and the verdict of scripts/bench-convert: whole tovri_batch runs
# on the grey and the colour page, as PNG and as TIFF (the median of
# <repetitions> runs each), beside bench_convert's medians of the conversion
# and of each file's decoding alone; prints each format against the target
# (the conversion adds at most 10 % to the colour run) and exits 1 if one
# misses it or the two runs' results differ.
#
# Usage: python3 scripts/bench_convert.py <tovri_batch> <work dir> <repetitions>
# where the work dir holds grey.png, grey.tif, colour.png, colour.tif and
# convert.json (bench_convert's JSON), as scripts/bench-convert writes them;
# the runs' outputs go into it as well.
import json, os, statistics, subprocess, sys, time
tool, work, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])

def whole_run(name):
    times = []
    for i in range(repetitions):
        out = os.path.join(work, f"out-{name}-{i}")
        start = time.perf_counter()
        subprocess.run([tool, "--quiet", out, os.path.join(work, name)], check=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times), open(os.path.join(out, name.split(".")[0] + ".tif"), "rb").read()

rows = {b["run_name"]: b["real_time"] for b in json.load(open(os.path.join(work, "convert.json")))["benchmarks"]
        if b.get("aggregate_name") == "median"}
one = rows["convert/rgb24/1/real_time"] / 1000
every = rows["convert/rgb24/0/real_time"] / 1000
print(f"conversion alone, 24-bit RGB 4960 x 7016 to grey: {one * 1000:.1f} ms on one thread, "
      f"{every * 1000:.1f} ms on every core ({os.cpu_count()} here)")
print(f"(16-bit grey: {rows['convert/grey16/1/real_time']:.1f} ms / {rows['convert/grey16/0/real_time']:.1f} ms)")
failed = False
for ext in ("png", "tif"):
    grey, grey_out = whole_run("grey." + ext)
    colour, colour_out = whole_run("colour." + ext)
    decode_grey = rows[f"decode/grey.{ext}/real_time"] / 1000
    decode_colour = rows[f"decode/colour.{ext}/real_time"] / 1000
    added = colour - grey - (decode_colour - decode_grey)
    same = grey_out == colour_out
    ok = same and added / colour <= 0.10
    failed = failed or not ok
    print(f"{ext.upper()}: whole run, grey {grey:.3f} s, colour {colour:.3f} s (x{colour / grey:.2f}); "
          f"decoding alone {decode_grey:.3f} s and {decode_colour:.3f} s; so the conversion and its "
          f"hand-over add {added:.3f} s, {100 * added / colour:.1f} % of the colour run (target at most "
          f"10 %); results {'identical' if same else 'DIFFER'}: {'PASS' if ok else 'FAIL'}")
sys.exit(1 if failed else 0)
