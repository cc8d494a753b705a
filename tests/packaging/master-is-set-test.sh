#!/usr/bin/env bash
# The service's start condition against settings files written the ways a
# DBA or the hospital client writes them. Each case is run with every awk on
# the machine (mawk is Debian's default, gawk often installed beside it), as
# the condition runs with whichever one /usr/bin/awk is.
set -uo pipefail
check=${1:?usage: master-is-set-test.sh PATH/TO/master-is-set}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected status (0: a master is set, 1: none) | description | file contents (printf format)
cases=(
  "0|plain|[SECURITY]\nDB_SERVER=10.1.0.10\nDB_NAME=tvr\n"
  "0|CRLF line ends, as the hospital client writes them|[SECURITY]\r\nDB_SERVER=10.1.0.10\r\n"
  "0|CR line ends|[SECURITY]\rDB_SERVER=10.1.0.10\r"
  "0|byte-order mark, section and key in other letter case|\357\273\277[Security]\ndb_server=10.1.0.10\n"
  "0|blanks around names and value, section without its bracket|  [ SECURITY \n\t DB_SERVER \t= 10.1.0.10 \n"
  "0|quoted value|[SECURITY]\nDB_SERVER=\"10.1.0.10\"\n"
  "0|v2 form|[SECURITY]\nDB_SERVER=v2:AAAA\n"
  "0|after another section, no newline at the end|[REPLICATION]\nDB_SERVER=\n[SECURITY]\nDB_SERVER=10.1.0.10"
  "1|the example as shipped: every key commented out|[SECURITY]\n;DB_SERVER=10.1.0.10\n[REPLICATION]\n;READ_TIMEOUT=600\n"
  "1|empty file||"
  "1|no section SECURITY|[REPLICATION]\nDB_SERVER=10.1.0.10\n"
  "1|key before any section|DB_SERVER=10.1.0.10\n[SECURITY]\nDB_NAME=tvr\n"
  "1|empty value|[SECURITY]\nDB_SERVER=\n"
  "1|blank value|[SECURITY]\nDB_SERVER= \t \n"
  "1|a pair of quotes around nothing|[SECURITY]\nDB_SERVER=''\n"
  "1|the first key of the name wins|[SECURITY]\nDB_SERVER=\nDB_SERVER=10.1.0.10\n"
  "1|the first section of the name wins|[SECURITY]\nDB_NAME=tvr\n[SECURITY]\nDB_SERVER=10.1.0.10\n"
  "1|a key without =|[SECURITY]\nDB_SERVER 10.1.0.10\n"
  "1|a similar key|[SECURITY]\nDB_SERVERS=10.1.0.10\n"
)

awks=()
for name in mawk gawk original-awk; do
  path=$(command -v "$name") || continue
  mkdir -p "$work/$name"
  ln -s "$path" "$work/$name/awk"
  awks+=("$name")
done
[ ${#awks[@]} -gt 0 ] || { echo "no awk found" >&2; exit 1; }

failed=0
passed=0
for awk in "${awks[@]}"; do
  for entry in "${cases[@]}"; do
    IFS='|' read -r expected description contents <<<"$entry"
    printf "$contents" >"$work/TVR-WIN32.INI"
    PATH="$work/$awk:$PATH" "$check" "$work/TVR-WIN32.INI" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" != "$expected" ]; then
      echo "FAILED ($awk): $description: status $status, expected $expected"
      failed=$((failed + 1))
    elif [ "$status" = 1 ] && ! grep -q "no master in $work/TVR-WIN32.INI" "$work/err"; then
      echo "FAILED ($awk): $description: no reason on standard error"
      failed=$((failed + 1))
    else
      passed=$((passed + 1))
    fi
  done
done

# A missing file names itself; an unreadable one is left to the agent, which
# refuses it with its own reason (a failed service, not a skipped one).
"$check" "$work/missing.INI" 2>"$work/err"
if [ $? = 1 ] && grep -q "$work/missing.INI does not exist" "$work/err"; then
  passed=$((passed + 1))
else
  echo "FAILED: a missing file"; failed=$((failed + 1))
fi
printf '[SECURITY]\n' >"$work/unreadable.INI"
chmod 000 "$work/unreadable.INI"
as_other=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  as_other=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
if "${as_other[@]}" "$check" "$work/unreadable.INI"; then
  passed=$((passed + 1))
else
  echo "FAILED: an unreadable file"; failed=$((failed + 1))
fi

echo "master-is-set with ${awks[*]}: $passed passed, $failed failed"
[ "$failed" = 0 ]
