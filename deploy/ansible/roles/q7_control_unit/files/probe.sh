# Reads the unit in one go: the installed package's version (only when $admindir is given),
# the digest of the image, whether the state folder can be written, and the last result file
# (send-result.py, given as $reader). Changes nothing. Arguments: state folder, result file,
# image, limit, package database, package name, reader. Run as sh -c by tasks/probe.yml.
state=$1 result=$2 image=$3 max=$4 admindir=$5 package=$6 reader=$7
if [ -n "$admindir" ]; then
  version=$(dpkg-query --admindir="$admindir" --show \
    --showformat='${db:Status-Status} ${Version}' "$package" 2>/dev/null) || version=
  echo "q7-installed=$version"
fi
digest=$(sha256sum < "$image" 2>/dev/null) || digest=
echo "q7-image=${digest%% *}"
folder=$state
while [ ! -e "$folder" ] && [ "$folder" != / ]; do folder=$(dirname -- "$folder"); done
if [ -d "$folder" ] && [ -w "$folder" ]; then echo 'q7-writable=ok'; else echo "q7-writable=$folder"; fi
python3 -c "$reader" "$result" "$max" || echo 'q7-result=unreadable'
