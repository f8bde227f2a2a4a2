# Readies the unit for a run: makes the state folder, writes the image from standard input
# (base64) when $write is yes, to a temporary file beside it that replaces the image only when
# its digest is the expected one, and sets the last result file aside, so that a run that ends
# without writing leaves none rather than the last run's. Prints what it changed; an error
# goes to standard error, on one line. Also makes node_exporter's textfile folder when one is
# given. Arguments: state folder, result, previous, image, digest, write, textfile folder.
# Run as sh -c by tasks/flash.yml and tasks/test.yml.
state=$1 result=$2 previous=$3 image=$4 sha=$5 write=$6 textfiles=$7
# An early end still reads the image the controller sends, so that its writer never meets
# a closed pipe (and loses the reason below to a broken pipe).
drain() { [ "$write" != yes ] || cat >/dev/null; }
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
