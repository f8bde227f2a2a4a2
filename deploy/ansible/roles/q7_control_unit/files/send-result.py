# Sends the result file a command on the unit ends with: send-result.py FILE LIMIT prints its
# state on one line ("q7-result=ok", "missing", "link", "not a regular file", "too big N",
# "unreadable") and, when it is ok, its contents in base64 on the next. The file is opened once,
# never through a symbolic link (O_NOFOLLOW), and read once, no further than one byte beyond
# LIMIT: what it holds is judged on the controller alone (filter_plugins/q7.py), from this one
# reading. Run by probe.sh and run.sh as python3 -c (the unit has no copy of it).
import base64, errno, os, stat, sys
path, limit = sys.argv[1], int(sys.argv[2])
try:
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
except OSError as e:
    print("q7-result=" + {errno.ENOENT: "missing", errno.ELOOP: "link"}.get(e.errno, "unreadable"))
    sys.exit(0)
info = os.fstat(fd)
if not stat.S_ISREG(info.st_mode):
    print("q7-result=not a regular file")
elif info.st_size > limit:
    print("q7-result=too big %d" % info.st_size)
else:
    data = b""
    while len(data) <= limit:
        part = os.read(fd, limit + 1 - len(data))
        if not part:
            break
        data += part
    print("q7-result=ok")
    print(base64.b64encode(data).decode())
