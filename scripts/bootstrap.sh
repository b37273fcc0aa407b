#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine with CPython 3:
# the Debian packages (only the missing ones) and the virtual environment .venv
# with the pinned Python packages. Safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '==> %s\n' "$*"; }

DEB_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config binutils
  libtbb-dev libicu-dev libyaml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-venv
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  say "installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  say "Debian packages: all present"
fi

PYTHON=${PYTHON:-python3}
VENV=.venv
if [ ! -x "$VENV/bin/python" ]; then
  say "creating virtual environment $VENV with $($PYTHON --version 2>&1)"
  "$PYTHON" -m venv "$VENV"
fi

stamp="$VENV/.requirements.sha256"
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  say "installing pinned Python packages into $VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
else
  say "Python packages: up to date"
fi

# The Arrow and Parquet libraries of the pyarrow wheel carry version suffixes;
# the linker needs the plain libarrow.so / libparquet.so names.
"$VENV/bin/python" -c "import pyarrow; pyarrow.create_library_symlinks()"
say "bootstrap done"
