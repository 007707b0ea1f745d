# The summary that scripts/bench-decoder prints last: for each tool's page, its
# time with the decode here and in the decoder process, from bench_decoder's
# medians, and their ratio against its target.
#
# Usage: python3 scripts/bench_decoder.py <bench_decoder's JSON results>
import json, sys
rows = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
print()
for tool, dpi, target in (("batch", 300, 1.03), ("thres", 600, 1.05)):
    inside = rows[f"{tool}_in_process/dpi:{dpi}/real_time"]
    isolated = rows[f"{tool}_isolated/dpi:{dpi}/real_time"]
    ratio = isolated / inside
    print(f"{tool} page at {dpi} dpi: {inside:.1f} ms decoded here, {isolated:.1f} ms in the decoder"
          f" process: ratio {ratio:.3f} (target at most {target}) {'PASS' if ratio <= target else 'FAIL'}")
