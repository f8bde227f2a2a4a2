# Runs the program once the image's digest was checked again, then sends its result file
# (send-result.py, given as $reader). The last three lines of the output are "q7-exit=STATUS"
# and those of send-result.py. Arguments: image ("" for the board test), digest, result,
# limit, reader, then the command. Standard error is the program's own (and timeout's), whose
# last line the role puts in the unit's reason. Run as sh -c by tasks/run.yml.
image=$1 sha=$2 result=$3 max=$4 reader=$5
shift 5
if [ -n "$image" ]; then
  digest=$(sha256sum < "$image" 2>/dev/null) || digest=
  digest=${digest%% *}
  if [ "$digest" != "$sha" ]; then
    echo "q7-refused=the image on the unit has the SHA-256 ${digest:-(none)}, not $sha; it was not flashed"
    exit 3
  fi
fi
"$@"
status=$?
echo
echo "q7-exit=$status"
python3 -c "$reader" "$result" "$max" 2>/dev/null || echo 'q7-result=unreadable'
exit "$status"
