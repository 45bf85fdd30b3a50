"""scipy's running sums for the same box mean (the peer of runningsmoothc).

Reads an nr x nc float64 grid (row-major, NaN for missing) from a file, takes
uniform_filter over the values (missing as 0) and over the valid mask, both
with zero padding, and times that pair (what the mean needs) `reps` times on
the threads scipy uses (one). Writes the mean (sum / count, NaN where empty)
as float64 to the output file; prints the best time in seconds.
  box_scipy.py <in> <nr> <nc> <size> <reps> <out>
"""
import sys
import time

import numpy as np
from scipy.ndimage import uniform_filter


def main():
    path, nr, nc, size, reps, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5]), sys.argv[6]
    x = np.fromfile(path, dtype=np.float64).reshape(nr, nc)
    valid = ~np.isnan(x)
    z = np.where(valid, x, 0.0)
    m = valid.astype(np.float64)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        s = uniform_filter(z, size, mode="constant", cval=0.0)
        n = uniform_filter(m, size, mode="constant", cval=0.0)
        best = min(best, time.perf_counter() - t0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s / n
    mean[n < 0.5 / (size * size)] = np.nan
    mean.astype(np.float64).tofile(out)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
