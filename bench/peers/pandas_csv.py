"""pandas side of the CSV benchmarks: read the CSV, then write it as CSV or
as HDF5 (fixed format, blosc:lz4 at level 9, as the program writes).
  pandas_csv.py csv|hdf5 IN OUT"""
import sys

import pandas as pd

kind, source, target = sys.argv[1:4]
df = pd.read_csv(source)
if kind == "csv":
    df.to_csv(target, float_format="%.3f", index=False)
else:
    df.to_hdf(target, key="log0", mode="w", format="fixed", complib="blosc:lz4", complevel=9)
