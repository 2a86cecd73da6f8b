# Shared by the project's scripts: finds CPython interpreters and prepares virtual environments.
# TESSAVON_PYTHON overrides the interpreter of the main environment (CPython 3.9 by default);
# TESSAVON_VENV that environment's folder.

# Prints the path of a CPython X.Y interpreter: on PATH, or among pyenv's versions.
find_python() {
  local version="$1"
  local check="import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))"
  if command -v "python$version" >/dev/null 2>&1 && "python$version" -c "$check" >/dev/null 2>&1; then
    command -v "python$version"
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local candidate
    for candidate in "$(pyenv root)"/versions/"$version".*/bin/python"$version"; do
      if [ -x "$candidate" ] && "$candidate" -c "$check" >/dev/null 2>&1; then
        echo "$candidate"
        return 0
      fi
    done
  fi
  echo "CPython $version was not found; install it (pyenv install $version) or set TESSAVON_PYTHON." >&2
  return 1
}

# Creates the environment VENV (if needed) from the given interpreter and installs the project
# into it with the given extras.
make_venv() {
  local venv="$1" python="$2" extras="$3"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  "$venv/bin/python" -m pip install -q "$ROOT[$extras]"
}

# The main environment, in VENV: CPython 3.9, the oldest supported, unless TESSAVON_PYTHON says.
prepare_venv() {
  VENV="${TESSAVON_VENV:-$ROOT/.venv}"
  local python=""
  if [ ! -x "$VENV/bin/python" ]; then
    python="${TESSAVON_PYTHON:-$(find_python 3.9)}"
  fi
  make_venv "$VENV" "$python" "$1"
}
