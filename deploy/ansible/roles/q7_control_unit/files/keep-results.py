#!/usr/bin/python3
# Keeps on the controller the result file of every unit reached, in one step: reads from
# standard input a JSON object {"NAME-upgrade.json": "the file in base64", ...} and writes each
# file into the folder given as the argument, byte for byte, only when it differs (to a
# temporary file renamed over it); an empty text removes the file, so that a copy from an
# earlier rollout never stands for this one's. A name that is not a plain file name is never
# used. Prints "written NAME" for each file written. Python's standard library only.
import base64
import json
import os
import sys
import tempfile


def main():
    folder = sys.argv[1]
    files = json.load(sys.stdin)
    for name, text in files.items():
        if (not isinstance(name, str) or not isinstance(text, str) or name in ('.', '..')
                or name.startswith('.') or '/' in name or any(ord(c) < 32 or c == '\x7f' for c in name)):
            print('keep-results: not a file name of a unit, left out: %r' % (name,), file=sys.stderr)
            continue
        path = os.path.join(folder, name)
        if not text:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            continue
        data = base64.b64decode(text, validate=True)
        try:
            with open(path, 'rb') as kept:
                if kept.read(len(data) + 1) == data:
                    continue
        except FileNotFoundError:
            pass
        fd, tmp = tempfile.mkstemp(prefix=name + '.', dir=folder)
        try:
            with os.fdopen(fd, 'wb') as out:
                out.write(data)
            os.chmod(tmp, 0o644)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
        print('written ' + name)
    return 0


if __name__ == '__main__':
    sys.exit(main())
