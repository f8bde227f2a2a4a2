#!/usr/bin/python3
# Makes the folder of one run's reports in the report folder given as the argument (made when
# missing): named by the time, UTC (20261221T131500Z), with "-2", "-3", ... when a run of the
# same second took the name, and holding results/. Prints the folder's name. Python's standard
# library only.
import os
import sys
import time


def main():
    base = sys.argv[1]
    os.makedirs(base, mode=0o755, exist_ok=True)
    stamp = time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())
    for n in range(1, 1000):
        name = stamp if n == 1 else '%s-%d' % (stamp, n)
        try:
            os.mkdir(os.path.join(base, name), 0o755)
        except FileExistsError:
            continue
        os.mkdir(os.path.join(base, name, 'results'), 0o755)
        print(name)
        return 0
    print('run-folder: no free name for a folder of %s in %s' % (stamp, base), file=sys.stderr)
    return 1


if __name__ == '__main__':
    sys.exit(main())
