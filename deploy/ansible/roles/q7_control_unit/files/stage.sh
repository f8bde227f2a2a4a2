# Readies the unit for a run: makes the state folder, writes the image from standard input
# (base64) when $write is yes, to a temporary file beside it that replaces the image only when
# its digest is the expected one, and sets the last result file aside, so that a run that ends
# without writing leaves none rather than the last run's. Prints what it changed; an error
# goes to standard error, on one line. Also makes node_exporter's textfile folder when one is
# given. All of it under the unit's lock (flock on $lock, the file the programs lock): while
# another program holds the unit nothing is changed under it, neither its image nor its result
# file, and the command exits 75 with the holder on standard error. Arguments: state folder,
# result, previous, image, digest, write, textfile folder, lock file ("" for none).
# Run as sh -c by tasks/flash.yml and tasks/test.yml.
state=$1 result=$2 previous=$3 image=$4 sha=$5 write=$6 textfiles=$7 lock=$8
# An early end still reads the image the controller sends, so that its writer never meets
# a closed pipe (and loses the reason below to a broken pipe).
drain() { [ "$write" != yes ] || cat >/dev/null; }
# A lock file that cannot be opened leaves the decision to the program's own lock.
if [ -n "$lock" ] && { [ -w "$lock" ] || { [ ! -e "$lock" ] && [ -w "${lock%/*}" ]; }; }; then
  exec 9>>"$lock"
  if ! flock -n 9; then
    # The holder's record, as the programs write it: "PROGRAM PID SECONDS".
    set -- $(head -c 200 -- "$lock" 2>/dev/null | tr -c '[:alnum:]._-' ' ')
    holder="another program"
    if [ $# -eq 3 ]; then
      since=$(date -u -d "@$3" +%Y-%m-%dT%H:%M:%SZ 2>/dev/null) && holder="$1 (pid $2)" && since=" since $since"
    fi
    echo "the unit is busy: $holder holds its lock $lock${since:-}; nothing was changed" >&2
    drain
    exit 75
  fi
fi
mkdir -p -- "$state" 2>&1 >/dev/null | head -n 1 >&2
[ -d "$state" ] || { drain; exit 3; }
if [ -n "$textfiles" ]; then
  mkdir -p -- "$textfiles" 2>&1 >/dev/null | head -n 1 >&2
  [ -d "$textfiles" ] || { drain; exit 7; }
fi
if [ "$write" = yes ]; then
  tmp=$(mktemp -- "$image.XXXXXX" 2>&1) || { echo "$tmp" >&2; drain; exit 4; }
  if ! base64 -d > "$tmp"; then rm -f -- "$tmp"; echo "the image could not be written to $image" >&2; exit 4; fi
  digest=$(sha256sum < "$tmp"); digest=${digest%% *}
  if [ "$digest" != "$sha" ]; then
    rm -f -- "$tmp"
    echo "the image copied to the unit has the SHA-256 $digest, not $sha; it was not put in place" >&2
    exit 5
  fi
  chmod 0644 -- "$tmp" && mv -f -- "$tmp" "$image" || { rm -f -- "$tmp"; exit 4; }
  echo 'q7-changed=the image'
fi
if [ -e "$result" ] || [ -L "$result" ]; then
  mv -f -- "$result" "$previous" || exit 6
  echo 'q7-changed=the last result'
fi
