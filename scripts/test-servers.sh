#!/usr/bin/env bash
# Starts, stops or reports the local MariaDB servers used by the tests, the
# benchmarks and the demo: a master on <net>.2 and slaves on <net>.3, <net>.4, ...
# all on port 3306, each from its own mariadb-install-db folder. More sets of
# the same shape, for tests that stop, kill or freeze servers beside the others,
# follow on <net>.12, <net>.22, ... (TEVRA_SERVER_SETS).
#
#   scripts/test-servers.sh start|stop|kill|freeze|thaw|status|env [ADDRESS...]
#
# With addresses, start, stop, kill, freeze and thaw act on those servers only
# (kill sends SIGKILL, as a crash would; freeze sends SIGSTOP, so the server
# keeps its connections but answers nothing, and thaw SIGCONT; the fault tests
# use them).
#
# Environment:
#   TEVRA_NET           first three octets of the loopback addresses (default 127.0.0)
#   TEVRA_SLAVES        number of slave servers (default 2; at most 9 with more than one set)
#   TEVRA_SERVER_SETS   number of server sets (default 1): set n has its master on
#                       <net>.(10n-8), so set 2 on <net>.12, set 3 on <net>.22; env
#                       names set n's servers TEVRA_TEST_MASTER_n and TEVRA_TEST_SLAVES_n
#   TEVRA_SERVERS_DIR   where the data folders live (default /tmp/tevra-servers-<net>)
#   TEVRA_TEST_USER / TEVRA_TEST_PASSWORD   the account created on every server
#   TEVRA_SERVER_OPTIONS  more lines for the [mysqld] section of the servers this call
#                       starts (e.g. "default_time_zone=+07:00"); a server that already
#                       answers keeps the options it was started with
#
# Safe to run again: a server that already answers is kept, a stale pid file or
# a data folder left half-made by a killed run is cleaned up first.
set -euo pipefail

NET=${TEVRA_NET:-127.0.0}
SLAVES=${TEVRA_SLAVES:-2}
SETS=${TEVRA_SERVER_SETS:-1}
BASE=${TEVRA_SERVERS_DIR:-/tmp/tevra-servers-$NET}
USER_NAME=${TEVRA_TEST_USER:-tevra}
USER_PASSWORD=${TEVRA_TEST_PASSWORD:-tevra-test-pw}

set_addresses() { # set number -> its addresses, the master first
  local first=$((10 * $1 - 8)) i
  for ((i = first; i <= first + SLAVES; i++)); do echo "$NET.$i"; done
}

addresses() {
  local n
  for ((n = 1; n <= SETS; n++)); do set_addresses "$n"; done
}

die() { echo "test-servers: $*" >&2; exit 1; }

[ "$SETS" -le 1 ] || [ "$SLAVES" -le 9 ] || die "at most 9 slaves in each of several server sets"
[ $((10 * SETS - 8 + SLAVES)) -le 254 ] || die "$SETS server sets of $SLAVES slaves do not fit in $NET"

dir_of() { echo "$BASE/$1"; }

pid_of() {
  local pidfile; pidfile="$(dir_of "$1")/mariadbd.pid"
  [ -s "$pidfile" ] || return 1
  local pid; pid=$(cat "$pidfile")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

answers() { # address -> 0 when our account can log in over TCP
  mariadb-admin --no-defaults --connect-timeout=2 -h "$1" -P 3306 -u "$USER_NAME" -p"$USER_PASSWORD" ping >/dev/null 2>&1
}

socket_answers() {
  mariadb-admin --no-defaults --connect-timeout=2 --socket="$(dir_of "$1")/mariadbd.sock" -u root ping >/dev/null 2>&1
}

write_config() {
  local addr=$1 dir; dir=$(dir_of "$addr")
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user=root"
  # A temporary folder of its own: a starting server deletes every "#sql"
  # file it finds in its tmpdir, which would pull the temporary tables from
  # under the other servers if they shared /tmp.
  mkdir -p "$dir/tmp"
  cat >"$dir/my.cnf" <<CNF
[mysqld]
$user_line
datadir=$dir/data
tmpdir=$dir/tmp
socket=$dir/mariadbd.sock
pid-file=$dir/mariadbd.pid
log-error=$dir/error.log
bind-address=$addr
port=3306
skip-name-resolve
skip-log-bin
max_connections=1000
innodb_buffer_pool_size=128M
innodb_log_file_size=64M
innodb_flush_log_at_trx_commit=2
innodb_use_native_aio=0
performance_schema=OFF
CNF
  if [ -n "${TEVRA_SERVER_OPTIONS:-}" ]; then
    printf '%s\n' "$TEVRA_SERVER_OPTIONS" >>"$dir/my.cnf"
  fi
}

start_one() {
  local addr=$1 dir; dir=$(dir_of "$addr")
  if answers "$addr"; then
    echo "test-servers: $addr already up"
    return 0
  fi
  mkdir -p "$dir"
  # A server of ours that runs but does not let our account in is stopped and
  # started again; anything else on the address is not ours to touch.
  if pid=$(pid_of "$addr"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/mariadbd.pid" "$dir/mariadbd.sock"
  write_config "$addr"
  if [ ! -f "$dir/installed" ]; then
    rm -rf "$dir/data"
    mariadb-install-db --defaults-file="$dir/my.cnf" --auth-root-authentication-method=normal \
      --skip-test-db >"$dir/install.log" 2>&1 || die "mariadb-install-db failed for $addr, see $dir/install.log"
    touch "$dir/installed"
  fi
  setsid mariadbd --defaults-file="$dir/my.cnf" </dev/null >>"$dir/mariadbd.out" 2>&1 &
  for _ in $(seq 150); do
    socket_answers "$addr" && break
    sleep 0.2
  done
  socket_answers "$addr" || die "server on $addr did not start, see $dir/error.log"
  mariadb --no-defaults --socket="$dir/mariadbd.sock" -u root -e "
    CREATE USER IF NOT EXISTS '$USER_NAME'@'%' IDENTIFIED BY '$USER_PASSWORD';
    ALTER USER '$USER_NAME'@'%' IDENTIFIED BY '$USER_PASSWORD';
    GRANT ALL ON *.* TO '$USER_NAME'@'%' WITH GRANT OPTION;" \
    || die "could not create the test account on $addr"
  answers "$addr" || die "server on $addr is up but does not accept $USER_NAME over TCP (is another server bound to $addr:3306?)"
  echo "test-servers: $addr started"
}

stop_one() {
  local addr=$1 dir pid; dir=$(dir_of "$addr")
  if pid=$(pid_of "$addr"); then
    kill "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # a frozen server must run to stop
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    echo "test-servers: $addr stopped"
  fi
  rm -f "$dir/mariadbd.pid"
}

kill_one() {
  local addr=$1 pid
  if pid=$(pid_of "$addr"); then
    kill -9 "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

signal_one() {
  local addr=$1 signal=$2 pid
  pid=$(pid_of "$addr") || die "$addr: no server running"
  kill "-$signal" "$pid"
}

# Runs the action on every server at once; fails when it failed on any.
each() { # action address...
  local action=$1 pid pids=() failed=0
  shift
  for a in "$@"; do "$action" "$a" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return "$failed"
}

command=${1:-}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(addresses)

case "$command" in
  start)
    command -v mariadbd >/dev/null || die "mariadbd not found: run scripts/install-deps.sh"
    each start_one "${targets[@]}" ;;
  stop)
    each stop_one "${targets[@]}" ;;
  kill)
    for a in "${targets[@]}"; do kill_one "$a"; done ;;
  freeze)
    for a in "${targets[@]}"; do signal_one "$a" STOP; done ;;
  thaw)
    for a in "${targets[@]}"; do signal_one "$a" CONT; done ;;
  status)
    for a in $(addresses); do
      if answers "$a"; then echo "$a up"; else echo "$a down"; fi
    done ;;
  env)
    # The variables the tests read, for `eval "$(scripts/test-servers.sh env)"`.
    for ((n = 1; n <= SETS; n++)); do
      suffix=""
      [ "$n" -eq 1 ] || suffix="_$n"
      echo "export TEVRA_TEST_MASTER$suffix=$(set_addresses "$n" | head -n 1)"
      echo "export TEVRA_TEST_SLAVES$suffix=$(set_addresses "$n" | tail -n +2 | paste -sd, -)"
    done
    echo "export TEVRA_TEST_USER=$USER_NAME"
    echo "export TEVRA_TEST_PASSWORD=$USER_PASSWORD"
    echo "export TEVRA_SERVERS_DIR=$BASE" ;;
  *)
    echo "usage: $0 start|stop|kill|freeze|thaw|status|env [ADDRESS...]" >&2; exit 2 ;;
esac
