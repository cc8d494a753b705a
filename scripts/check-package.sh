#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it:
#   - the release build it comes from has no warning;
#   - lintian: no error, and no warning that the package does not override
#     with its reason (packaging/lintian-overrides, listed in the README);
#   - its files, their modes and owners, its conffile, nothing under
#     /usr/local;
#   - its control fields: the project's version, the dependencies computed
#     from the binaries;
#   - systemd-analyze verify on the unit as packaged;
#   - the packaged programs' --version and --help, run from the unpacked
#     tree, and the manual page against --help and the settings keys;
#   - the from-source install into a staging folder, its unit's paths;
#   - where the machine allows (root, the package not installed, no
#     /etc/tevra-replication of another install, no agent running from
#     /usr/bin), a real install: the user, the folder and the settings file
#     with their modes, the unit known to systemctl and not enabled, the
#     maintainer scripts' requests to systemd (stubbed), a reinstall, a
#     removal that keeps the settings, and a purge that leaves nothing behind
#     but the user; then the machine as it was found. Otherwise that part is
#     skipped with its reason.
# Runs every check and exits non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(scripts/package.sh | tail -n1)
echo "check-package: $deb"
build=${TEVRA_RELEASE_BUILD_DIR:-build/release}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
failures=0
cleanup_install=""
cleanup() {
  [ -z "$cleanup_install" ] || eval "$cleanup_install"
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "check-package: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "check-package: ok: $*"; }

# A fresh build compiles everything, so a warning of the optimised build shows
# here (-Werror makes the others errors already).
if grep -E 'warning:' "$build/build.log" >"$work/warnings"; then
  cat "$work/warnings" >&2; fail "the release build warns"
else
  pass "the release build has no warning"
fi
[ "$(basename "$deb")" = "tevra-replication_${version}_${arch}.deb" ] \
  && pass "file name $(basename "$deb")" || fail "file name $(basename "$deb"), expected tevra-replication_${version}_${arch}.deb"

# --- lintian -----------------------------------------------------------------
if lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
  pass "lintian: no error, no warning left unexplained"
else
  cat "$work/lintian"
  fail "lintian"
fi

# --- control fields ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tevra-replication ] && pass "Package" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version $version (the project's)" || fail "Version '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] && pass "Architecture $arch" || fail "Architecture '$(field Architecture)'"
depends=$(field Depends)
# From dpkg-shlibdeps: each library the binaries link, with its minimum version.
missing=""
for library in libc6 libqt6core6 libqt6network6 libmariadb3 libgcrypt20 adduser; do
  grep -q "$library" <<<"$depends" || missing+=" $library"
done
if [ -z "$missing" ] && grep -q 'libc6 (>= ' <<<"$depends"; then
  pass "Depends computed: $depends"
else
  fail "Depends '$depends' lacks:${missing:- a computed version}"
fi
for name in Maintainer Section Priority Description; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./conffiles 2>/dev/null || true
[ "$(cat "$work/conffiles" 2>/dev/null)" = /etc/tevra-replication/TVR-WIN32.INI ] \
  && pass "conffile /etc/tevra-replication/TVR-WIN32.INI" || fail "conffiles: '$(cat "$work/conffiles" 2>/dev/null)'"

# --- files and modes ---------------------------------------------------------
# Every file and folder of the package with its mode and owner, nothing else.
# The folder and the settings file are root's in the archive: the postinst
# gives them the group tevra-repl (checked by the install below).
cat >"$work/expected" <<'EOF'
drwxr-x--- root/root ./etc/tevra-replication/
-rw-r----- root/root ./etc/tevra-replication/TVR-WIN32.INI
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/tevra-replication.service
-rwxr-xr-x root/root ./usr/bin/tevra-encode-credential
-rwxr-xr-x root/root ./usr/bin/tevra-replication
drwxr-xr-x root/root ./usr/libexec/tevra-replication/
-rwxr-xr-x root/root ./usr/libexec/tevra-replication/master-is-set
-rw-r--r-- root/root ./usr/share/doc/tevra-replication/README.md
-rw-r--r-- root/root ./usr/share/doc/tevra-replication/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tevra-replication/copyright
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/tevra-replication
-rw-r--r-- root/root ./usr/share/man/man8/tevra-encode-credential.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/tevra-replication.8.gz
-rw-r--r-- root/root ./usr/share/tevra-replication/tevra-replication.rules.yml
EOF
# The folders above the package's own (./usr/, ./usr/share/, ...) are 0755.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort >"$work/listed"
awk 'NR == FNR { want[$3] = 1; next } !($3 in want) && !($1 == "drwxr-xr-x" && $2 == "root/root")' \
  "$work/expected" "$work/listed" >"$work/stray"
[ -s "$work/stray" ] && { fail "entries not expected in the package:"; cat "$work/stray" >&2; }
if diff <(sort "$work/expected") \
        <(awk 'NR == FNR { want[$3] = 1; next } $3 in want' "$work/expected" "$work/listed") >"$work/diff"; then
  pass "files and modes ($(wc -l <"$work/listed") entries)"
else
  fail "files and modes differ (< expected, > packaged):"; cat "$work/diff" >&2
fi
grep -q ' \./usr/local' "$work/listed" && fail "files under /usr/local" || pass "nothing under /usr/local"

# --- the unpacked tree: unit, programs, manual page, settings example ----------
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
unit=$tree/lib/systemd/system/tevra-replication.service
grep -q '^ExecStart=/usr/bin/tevra-replication ' "$unit" \
  && pass "ExecStart in /usr/bin" || fail "ExecStart: $(grep ExecStart= "$unit")"
# systemd-analyze resolves the unit's programs and dependencies in the root
# it is given: the unpacked package beside a copy of the machine's units.
mkdir -p "$work/root/usr/lib/systemd"
cp -a /lib/systemd/system "$work/root/usr/lib/systemd/"
cp -a "$tree/." "$work/root/"
if systemd-analyze verify --man=no --root="$work/root" tevra-replication.service >"$work/verify" 2>&1 \
   && [ ! -s "$work/verify" ]; then
  pass "systemd-analyze verify"
else
  cat "$work/verify" >&2; fail "systemd-analyze verify"
fi

agent=$tree/usr/bin/tevra-replication
out=$("$agent" --version 2>&1) && [ "$out" = "tevra-replication $version" ] \
  && pass "--version: $out" || fail "--version printed '$out'"
help=$("$agent" --help 2>&1) && grep -q -- '--headless' <<<"$help" \
  && pass "--help" || fail "--help printed '$help'"
"$tree/usr/bin/tevra-encode-credential" --help >/dev/null 2>"$work/encoder-help" \
  && grep -q 'usage: tevra-encode-credential' "$work/encoder-help" \
  && pass "tevra-encode-credential --help" || fail "tevra-encode-credential --help: $(cat "$work/encoder-help")"
v2=$(printf '%s' 'not a real password' | "$tree/usr/bin/tevra-encode-credential") && [[ $v2 == v2:* ]] \
  && pass "tevra-encode-credential writes the v2: form" || fail "tevra-encode-credential printed '$v2'"

# The manual page names every option --help lists and every settings key the
# code reads, so that it cannot fall behind the program.
man --warnings -l "$tree/usr/share/man/man8/tevra-replication.8.gz" 2>"$work/man-warnings" >/dev/null
[ ! -s "$work/man-warnings" ] && pass "manual page formats cleanly" \
  || { cat "$work/man-warnings" >&2; fail "manual page warnings"; }
page=$(MANWIDTH=200 man -l "$tree/usr/share/man/man8/tevra-replication.8.gz" 2>/dev/null | col -b)
options=$(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u)
keys=$(grep -rhoE --include='*.cpp' 'Read(String|Integer)\(kSection, "[A-Z_]+"' . \
         --exclude-dir=build --exclude-dir=tests | grep -oE '"[A-Z_]+"' | tr -d '"' | sort -u)
[ -n "$keys" ] || fail "no settings keys found in the source"
absent=""
for word in $options $keys SECURITY REPLICATION SIGTERM /metrics /status; do
  grep -qF -- "$word" <<<"$page" || absent+=" $word"
done
[ -z "$absent" ] && pass "manual page names every option and settings key" \
  || fail "manual page does not name:$absent"

settings=$tree/etc/tevra-replication/TVR-WIN32.INI
if "$tree/usr/libexec/tevra-replication/master-is-set" "$settings" 2>/dev/null; then
  fail "the example settings file names a master: the service would start against it"
else
  pass "the example settings file names no master (the service stays inactive)"
fi
grep -qiE '^[[:space:]]*PASSWORD[[:space:]]*=' "$settings" \
  && fail "the example settings file holds a password" || pass "no password in the example settings file"

# --- the from-source install (README, "Running as a service") -------------------
# Into a staging folder: the unit names the programs under the prefix, and the
# package's own files (/etc, the copyright, the changelog) stay out.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr/local >"$work/install" 2>&1 \
  || { cat "$work/install" >&2; fail "cmake --install"; }
staged=$work/stage/usr/local/lib/systemd/system/tevra-replication.service
if grep -q '^ExecStart=/usr/local/bin/tevra-replication ' "$staged" 2>/dev/null \
   && grep -q '^ExecCondition=/usr/local/libexec/tevra-replication/master-is-set ' "$staged" \
   && [ -x "$work/stage/usr/local/libexec/tevra-replication/master-is-set" ] \
   && [ -x "$work/stage/usr/local/bin/tevra-replication" ] \
   && [ "$(find "$work/stage" -mindepth 1 -maxdepth 1)" = "$work/stage/usr" ]; then
  pass "cmake --install --prefix /usr/local: the unit names /usr/local, nothing outside it"
else
  find "$work/stage" >&2; fail "cmake --install --prefix /usr/local"
fi

# --- a real install, where the machine allows ---------------------------------
# (grep reads whole outputs here: with pipefail, grep -q ending a pipe early
# would fail the command that still writes.)
package_status() { dpkg-query -W -f='${Status}' tevra-replication 2>/dev/null || true; }
skip=""
if [ "$(id -u)" -ne 0 ]; then
  skip="not root"
elif grep -q 'installed\|config-files' <<<"$(package_status)"; then
  skip="tevra-replication is installed on this machine already"
elif [ -e /etc/tevra-replication ]; then
  skip="/etc/tevra-replication exists (an install from source?)"
elif pgrep -f '^/usr/(local/)?bin/tevra-replication( |$)' >/dev/null; then
  skip="an agent is running from /usr/bin or /usr/local/bin"
elif [ -d /run/systemd/system ] && systemctl is-active --quiet tevra-replication.service; then
  skip="the service tevra-replication is running"
fi

if [ -n "$skip" ]; then
  echo "check-package: SKIPPED the install into this machine: $skip"
else
  # One install check at a time on a shared machine; apt waits for dpkg's lock.
  exec 9>/run/lock/tevra-check-package.lock
  flock 9
  apt=(apt-get -qq -y -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0)
  user_existed=0
  getent passwd tevra-repl >/dev/null && user_existed=1
  systemd_units=$(find /etc/systemd/system -name 'tevra-replication*' 2>/dev/null | sort)
  # Whatever happens below, the machine is left as it was found: the package
  # purged and, should the purge fail to, what it would have removed.
  cleanup_install='DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge tevra-replication >/dev/null 2>&1 || true
    rm -rf /etc/tevra-replication /run/tevra-replication
    comm -13 <(echo "$systemd_units") <(find /etc/systemd/system -name "tevra-replication*" | sort) | xargs -r rm -f
    rm -f /var/lib/systemd/deb-systemd-helper-*/*tevra-replication* /var/lib/systemd/deb-systemd-helper-*/*/*tevra-replication*
    [ "$user_existed" = 1 ] || deluser --system --quiet tevra-repl >/dev/null 2>&1 || true'

  echo "check-package: installing $deb into this machine (purged again below)"
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$(realpath "$deb")" >"$work/apt" 2>&1 \
    || { cat "$work/apt" >&2; fail "install"; exit 1; }

  entry=$(getent passwd tevra-repl) || true
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  if [ -n "$entry" ] && [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] \
     && [ "$(getent group tevra-repl | cut -d: -f3)" = "$gid" ] && [ ! -e "$home" ]; then
    pass "system user and group tevra-repl ($uid:$gid, no login, no home)"
  else
    fail "user tevra-repl: '$entry'"
  fi
  [ "$(stat -c '%a %U:%G' /etc/tevra-replication)" = "750 root:tevra-repl" ] \
    && pass "/etc/tevra-replication 0750 root:tevra-repl" \
    || fail "/etc/tevra-replication is $(stat -c '%a %U:%G' /etc/tevra-replication)"
  [ "$(stat -c '%a %U:%G' /etc/tevra-replication/TVR-WIN32.INI)" = "640 root:tevra-repl" ] \
    && pass "settings file 0640 root:tevra-repl" \
    || fail "settings file is $(stat -c '%a %U:%G' /etc/tevra-replication/TVR-WIN32.INI)"
  grep -q '/etc/tevra-replication/TVR-WIN32.INI ' <<<"$(dpkg-query -W -f='${Conffiles}' tevra-replication)" \
    && pass "dpkg keeps the settings file as a conffile" || fail "the settings file is no conffile"
  # systemctl reads unit files without a running systemd too.
  if grep -q '^tevra-replication.service .*disabled' <<<"$(systemctl list-unit-files tevra-replication.service 2>&1)"; then
    pass "systemctl knows the unit, not enabled"
  else
    systemctl list-unit-files tevra-replication.service >&2 || true; fail "systemctl does not list the unit as disabled"
  fi
  if [ -d /run/systemd/system ] && systemctl is-active --quiet tevra-replication.service; then
    fail "the install started the service"
  fi
  # As the service's user, the start condition reads the settings file and
  # finds no master.
  if setpriv --reuid=tevra-repl --regid=tevra-repl --init-groups \
       /usr/libexec/tevra-replication/master-is-set /etc/tevra-replication/TVR-WIN32.INI 2>/dev/null; then
    fail "the start condition passes on the example settings file"
  else
    pass "the start condition keeps the service from starting on the example"
  fi

  # The maintainer scripts as they run under systemd: in a mount namespace
  # where /run/systemd/system exists, with systemctl, deb-systemd-invoke and
  # deb-systemd-helper replaced by stubs that log what they are asked.
  dpkg-deb -e "$deb" "$work/control"
  mkdir -p "$work/stubs"
  # The helper answers as for a unit never enabled before.
  for stub in systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$work/calls" >"$work/stubs/$stub"
    [ $stub != deb-systemd-helper ] \
      || printf 'case "$*" in *debian-installed* | *was-enabled*) exit 1 ;; esac\n' >>"$work/stubs/$stub"
    chmod +x "$work/stubs/$stub"
  done
  # What a script asks of the service (start, stop, restart, enable), or "nothing".
  under_systemd() { # script arguments...
    : >"$work/calls"
    PATH=$work/stubs:$PATH unshare --mount -- sh -c \
      'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec sh "$@"' \
      sh "$work/control/$1" "${@:2}" >/dev/null 2>&1 || echo "$* failed" >>"$work/calls"
    local asked
    asked=$(grep -E 'start|stop|enable|failed' "$work/calls" | grep -v 'was-enabled' | tr '\n' ';')
    echo "${asked:-nothing}"
  }
  for expectation in "postinst configure|nothing" \
                     "postinst configure $version|deb-systemd-invoke try-restart tevra-replication.service;" \
                     "prerm upgrade $version|nothing" \
                     "prerm remove|deb-systemd-invoke stop tevra-replication.service;"; do
    IFS='|' read -r call expected <<<"$expectation"
    read -r -a words <<<"$call"
    asked=$(under_systemd "${words[@]}")
    [ "$asked" = "$expected" ] && pass "under systemd, $call asks: $asked" \
      || fail "under systemd, $call asks '$asked', expected '$expected'"
  done

  # A reinstall (as an upgrade runs the maintainer scripts) keeps a changed
  # settings file and its modes.
  printf '[SECURITY]\nDB_SERVER=192.0.2.1\n' >>/etc/tevra-replication/TVR-WIN32.INI
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" -o Dpkg::Options::=--force-confold reinstall "$(realpath "$deb")" \
    >"$work/apt" 2>&1 || { cat "$work/apt" >&2; fail "reinstall"; }
  grep -q 'DB_SERVER=192.0.2.1' /etc/tevra-replication/TVR-WIN32.INI \
    && [ "$(stat -c '%a %U:%G' /etc/tevra-replication/TVR-WIN32.INI)" = "640 root:tevra-repl" ] \
    && pass "reinstall keeps the edited settings file, 0640 root:tevra-repl" \
    || fail "reinstall changed the settings file"

  # The DBA's enable, then removal: settings and user stay.
  systemctl enable tevra-replication.service >/dev/null 2>&1 \
    && [ -L /etc/systemd/system/multi-user.target.wants/tevra-replication.service ] \
    || fail "systemctl enable made no link"
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" remove tevra-replication >"$work/apt" 2>&1 \
    || { cat "$work/apt" >&2; fail "remove"; }
  [ -f /etc/tevra-replication/TVR-WIN32.INI ] && getent passwd tevra-repl >/dev/null \
    && [ ! -e /usr/bin/tevra-replication ] && [ ! -e /lib/systemd/system/tevra-replication.service ] \
    && pass "remove: programs and unit gone, settings and user kept" || fail "remove"

  # Purge: nothing of the package left but the user, not even the files the
  # DBA and the service added.
  cp -p /etc/tevra-replication/TVR-WIN32.INI /etc/tevra-replication/TVR-WIN32.INI.before-upgrade
  install -d -m 0750 -o tevra-repl -g tevra-repl /run/tevra-replication
  install -m 0640 -o tevra-repl -g tevra-repl /dev/null /run/tevra-replication/status.json
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge tevra-replication >"$work/apt" 2>&1 \
    || { cat "$work/apt" >&2; fail "purge"; }
  left=""
  grep -q 'installed\|config-files' <<<"$(package_status)" && left+=" the package's dpkg status"
  while read -r line; do
    path=${line#* ./}; path=/${path%/}
    case $path in /etc/tevra-replication* | */tevra-replication* | */tevra-encode-credential* | */master-is-set)
      [ -e "$path" ] && left+=" $path" ;;
    esac
  done <"$work/listed"
  [ -e /run/tevra-replication ] && left+=" /run/tevra-replication"
  now=$(find /etc/systemd/system -name 'tevra-replication*' 2>/dev/null | sort)
  [ "$now" = "$systemd_units" ] || left+=" $(comm -13 <(echo "$systemd_units") <(echo "$now") | tr '\n' ' ')"
  find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*tevra-replication*' 2>/dev/null | grep . >/dev/null && left+=" deb-systemd-helper state"
  [ -z "$left" ] && pass "purge left nothing behind (the user tevra-repl stays by design)" \
    || fail "purge left:$left"
  getent passwd tevra-repl >/dev/null && pass "purge kept the user tevra-repl" || fail "purge removed the user"

  eval "$cleanup_install"
  cleanup_install=""
  [ "$user_existed" = 1 ] || echo "check-package: removed the user tevra-repl this check made"
fi

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: all checks passed"
