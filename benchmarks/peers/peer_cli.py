"""The command line shared by the peer workers: FILE METRICS REPEATS [--dump PREFIX].

Each worker supplies run(path, metric) -> (wall seconds, CPU seconds, matrix); this prints
"metric wall cpu" once per repeat and, with --dump, saves each metric's last matrix as .npy.
"""

from __future__ import annotations

import argparse


def peer_main(run, description: str, argv=None) -> int:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("file")
    parser.add_argument("metrics")
    parser.add_argument("repeats", type=int)
    parser.add_argument("--dump")
    args = parser.parse_args(argv)
    for metric in args.metrics.split(","):
        for _ in range(args.repeats):
            seconds, cpu, matrix = run(args.file, metric)
            print(metric, f"{seconds:.6f}", f"{cpu:.6f}", flush=True)
        if args.dump:
            import numpy as np

            np.save(f"{args.dump}_{metric}.npy", matrix)
    return 0
