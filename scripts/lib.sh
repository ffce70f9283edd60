# Shared set-up steps for the scripts in this folder (sourced, not run).
# Finds CPython 3.10 (pyenv first), makes the project's virtual environment
# and installs what is missing.
HERE=${HERE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VENV=${VENV:-$HERE/.venv}

find_python310() {
  local py=""
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    local v; v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.[0-9]+)?$' | sort -V | tail -1 || true)
    if [ -z "$v" ]; then
      v=$(pyenv install --list | tr -d ' ' | grep -E '^3\.10\.[0-9]+$' | sort -V | tail -1)
      pyenv install -s "$v" >&2
    fi
    py="$root/versions/$v/bin/python"
  fi
  if [ -z "$py" ] || [ ! -x "$py" ]; then
    py=$(command -v python3.10 || true)
  fi
  if [ -z "$py" ]; then
    echo "CPython 3.10 not found: install it with pyenv" >&2
    return 1
  fi
  echo "$py"
}

ensure_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    rm -rf "$VENV"
    "$(find_python310)" -m venv "$VENV"
  fi
  if ! "$VENV/bin/python" -c 'import pytest, pymysql, scikit_build_core, ninja, cmake' 2>/dev/null; then
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
      pytest pymysql scikit-build-core ninja cmake 2>&1 | grep -v '^WARNING: Location' >&2 || true
  fi
}

# MariaDB's server binaries, installed from Debian's packages when missing
# and no server is named by MYSQL_HOST.
ensure_mariadb() {
  [ -n "${MYSQL_HOST:-}" ] && return 0
  if ! command -v mariadbd >/dev/null 2>&1 && ! command -v mysqld >/dev/null 2>&1 \
     && [ ! -x /usr/sbin/mariadbd ] && [ ! -x /usr/sbin/mysqld ]; then
    echo "installing mariadb-server ..." >&2
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mariadb-server) >&2
  fi
}

# mkfs.btrfs, for the tests that save INI files on a copy-on-write file
# system (a loop-mounted image; they skip where it or the mount is missing),
# installed from Debian's packages by the superuser when missing.
ensure_btrfs_progs() {
  command -v mkfs.btrfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.btrfs ] || [ -x /sbin/mkfs.btrfs ] && return 0
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 0
  echo "installing btrfs-progs ..." >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq btrfs-progs) >&2 \
    || echo "btrfs-progs could not be installed: the copy-on-write tests will skip" >&2
}

install_project() {
  local log rc=0
  log=$(mktemp)
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$HERE" \
    >"$log" 2>&1 || rc=$?
  grep -v '^WARNING: Location' "$log" >&2 || true
  rm -f "$log"
  if [ "$rc" -ne 0 ]; then
    echo "building and installing the package failed" >&2
    return "$rc"
  fi
  "$VENV/bin/python" -c 'import Qelvoria, Wendrith, Pellucor, Ostravel, Kimbrask, Drasmund' >/dev/null
}
