# One row of scripts/bench-python's table: for one thread count, the medians
# of the C++ times, the module's and the module's on the copied view, and the
# ratio of the first two.
#
# Usage: /usr/bin/python3 scripts/bench_python.py <threads> <work dir>
# where the work dir holds cpp.times, python.times and copied.times, one time
# in seconds a line, as scripts/bench-python writes them.
import statistics, sys
threads, work = sys.argv[1:]
cpp, python, copied = (statistics.median(map(float, open(f"{work}/{name}.times")))
                       for name in ("cpp", "python", "copied"))
print(f"{threads:<8} {cpp:9.4f} {python:11.4f} {python / cpp:7.3f} {copied:22.4f}")
