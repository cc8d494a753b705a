#!/usr/bin/env bash
# The demo: builds the agent, starts a local master and two slaves, creates the
# control tables and a small application table, registers the slaves, keeps
# logging statements on the master, and runs the agent (the window when a
# display is available, else headless with a status file). Ctrl-C stops the
# agent (which releases its lock), the statement feed and the demo servers.
#
# Environment: TEVRA_NET (default 127.0.0: master .2, slaves .3 and .4),
# TEVRA_DEMO_BUILD_DIR (default build/release), TEVRA_DEMO_KEEP_SERVERS=1 to
# leave the servers running at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${TEVRA_DEMO_BUILD_DIR:-build/release}
echo "run-demo: building in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
targets=(tevra-replication)
# grep reads the whole list (no -q), so that cmake never dies of a closed pipe.
if cmake --build "$build" --target help | grep 'tevra-encode-credential' >/dev/null; then
  targets+=(tevra-encode-credential)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
encoder=$(find "$build" -type f -name tevra-encode-credential -perm -u+x 2>/dev/null | head -n1)
agent="$build/app/tevra-replication"
[ -x "$agent" ] || { echo "run-demo: $agent was not built" >&2; exit 1; }

net=${TEVRA_NET:-127.0.0}
export TEVRA_NET=$net
export TEVRA_SERVERS_DIR=${TEVRA_SERVERS_DIR:-/tmp/tevra-demo-servers-$net}
scripts/test-servers.sh start
eval "$(scripts/test-servers.sh env)"

demo_db=tvr_demo
work=$(mktemp -d /tmp/tevra-demo.XXXXXX)
sql() { # host statements...
  local host=$1; shift
  mariadb --no-defaults -h "$host" -P 3306 -u "$TEVRA_TEST_USER" -p"$TEVRA_TEST_PASSWORD" "$@"
}

feeder=""
monitor=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null || true
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${TEVRA_DEMO_KEEP_SERVERS:-0}" = 1 ]; then
    echo "run-demo: the demo servers keep running; stop them with" \
         "TEVRA_NET=$net TEVRA_SERVERS_DIR=$TEVRA_SERVERS_DIR scripts/test-servers.sh stop"
  else
    echo "run-demo: stopping the demo servers"
    scripts/test-servers.sh stop >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "run-demo: creating $demo_db on the master ($net.2) and the slaves"
table="create table ward_stock (item_id int primary key, item_name varchar(50), qty int, updated_at datetime)"
# Each slave starts with its cursor at 0 for this master, so it replays the whole log.
cursor="create table replicate_cfg (server varchar(20) not null primary key, lastreplicate int(11) default null)"
for slave in ${TEVRA_TEST_SLAVES//,/ }; do
  sql "$slave" -e "drop database if exists $demo_db; create database $demo_db; use $demo_db;
    $table; $cursor; insert into replicate_cfg values ('$TEVRA_TEST_MASTER', 0);"
done
slave_rows=""
number=1
for slave in ${TEVRA_TEST_SLAVES//,/ }; do
  slave_rows+="${slave_rows:+,}($number, '$slave', '$demo_db', '$TEVRA_TEST_USER', '$TEVRA_TEST_PASSWORD', NULL)"
  number=$((number + 1))
done
sql "$TEVRA_TEST_MASTER" -e "
  drop database if exists $demo_db; create database $demo_db; use $demo_db;
  create table replicate_log (event_id int not null auto_increment primary key,
    event_time datetime, client varchar(50), \`sql\` text);
  create table replicate_slave (slave_no int primary key, host varchar(50), \`database\` varchar(50),
    username varchar(50), password varchar(50), init_wait varchar(1));
  create table replicate_lock (last_active datetime null, computer_name varchar(15));
  $table;
  insert into replicate_slave values $slave_rows;"

# The master's settings as the hospital client keeps them, the password in the "v2:" form.
if [ -n "$encoder" ]; then
  password=$(printf '%s' "$TEVRA_TEST_PASSWORD" | "$encoder")
else
  echo "run-demo: tevra-encode-credential is not built yet; the demo INI keeps the password in plain text" >&2
  password=$TEVRA_TEST_PASSWORD
fi
ini="$work/TVR-WIN32.INI"
printf '[SECURITY]\r\nDB_SERVER=%s\r\nDB_NAME=%s\r\nUSERNAME=%s\r\nPASSWORD=%s\r\n' \
  "$TEVRA_TEST_MASTER" "$demo_db" "$TEVRA_TEST_USER" "$password" >"$ini"
status="$work/status.json"

# Like the hospital's programs: change the master and log each statement in replicate_log.
feed() {
  local i=0 stmt quoted
  while :; do
    i=$((i + 1))
    if ((i % 3 == 0)); then
      stmt="update ward_stock set qty = qty - 1, updated_at = '$(date '+%F %T')' where item_id = $((i - 1))"
    else
      stmt="insert into ward_stock (item_id, item_name, qty, updated_at) values ($i, 'item $i', $((i * 10)), '$(date '+%F %T')')"
    fi
    quoted=${stmt//\\/\\\\}
    quoted=${quoted//\'/\'\'}
    sql "$TEVRA_TEST_MASTER" "$demo_db" -e "$stmt;
      insert into replicate_log (event_time, client, \`sql\`) values (now(), 'DEMO-WARD', '$quoted');" \
      || echo "run-demo: could not log statement $i" >&2
    sleep 2
  done
}

# Every few seconds, when something changed: each slave's state from the
# status file, and how many rows its copy of the table holds.
watch_status() {
  local last="" now
  while :; do
    sleep 3
    [ -s "$status" ] || continue
    now=$(python3 - "$status" <<'PY' || true
import json, sys
for row in json.load(open(sys.argv[1])):
    print("status: %-12s %-10s %-12s event %s of %s  %s" % (
        row["slave"], row["database"], row["SlaveStatus"] or "-",
        row["LastReplicationID"], row["MaxReplicationID"], (row["sql"] or "")[:70]))
PY
    )
    for slave in "$TEVRA_TEST_MASTER" ${TEVRA_TEST_SLAVES//,/ }; do
      now+=$'\n'"rows:   $slave ward_stock $(sql "$slave" "$demo_db" -N -e 'select count(*) from ward_stock' 2>/dev/null || echo '?')"
    done
    [ "$now" = "$last" ] || echo "$now"
    last=$now
  done
}

feed &
feeder=$!
watch_status &
monitor=$!

# Ctrl-C reaches the agent too: it stops its workers, releases the lock and exits.
trap 'echo "run-demo: stopping"' INT TERM
mode=(--headless)
[ -n "${DISPLAY:-}" ] && mode=()
echo "run-demo: starting the agent (${mode[*]:-window}); Ctrl-C ends the demo"
set +e
"$agent" "${mode[@]}" --ini "$ini" --status-file "$status"
code=$?
set -e
echo "run-demo: the agent ended with status $code"
