# Shared by the project's scripts: finds CPython 3.9 and prepares the virtual environment.
# TESSAVON_PYTHON overrides the search; TESSAVON_VENV the environment's folder.

find_python39() {
  if [ -n "${TESSAVON_PYTHON:-}" ]; then
    echo "$TESSAVON_PYTHON"
    return 0
  fi
  local is39='import sys; sys.exit(sys.version_info[:2] != (3, 9))'
  if command -v python3.9 >/dev/null 2>&1 && python3.9 -c "$is39" >/dev/null 2>&1; then
    command -v python3.9
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local candidate
    for candidate in "$(pyenv root)"/versions/3.9*/bin/python3.9; do
      if [ -x "$candidate" ] && "$candidate" -c "$is39" >/dev/null 2>&1; then
        echo "$candidate"
        return 0
      fi
    done
  fi
  echo "CPython 3.9 was not found; set TESSAVON_PYTHON to its interpreter." >&2
  return 1
}

# Creates the environment if needed and installs the project into it with the given extras.
prepare_venv() {
  local extras="$1"
  VENV="${TESSAVON_VENV:-$ROOT/.venv}"
  if [ ! -x "$VENV/bin/python" ]; then
    local python
    python="$(find_python39)"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
  fi
  "$VENV/bin/python" -m pip install -q "$ROOT[$extras]"
}
