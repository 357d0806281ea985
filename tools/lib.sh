# Shared by the build tools (sourced, not run): the `-p PYTHON` option, the
# CMake configure of a build directory, and the copy of a build's package tree
# (modules and generated files) into a source or staging tree.

# Reads an optional leading `-p PYTHON` from the tool's arguments: sets
# `python` (an absolute path; python3 without -p) and `args` (the rest).
vantrel_parse_python() {
  python=python3
  if [[ "${1:-}" == "-p" ]]; then
    [[ $# -ge 2 ]] || { echo "$(basename "$0"): -p needs a Python interpreter" >&2; exit 2; }
    python=$2
    shift 2
  fi
  local found
  found=$(command -v "$python") || { echo "$(basename "$0"): no interpreter $python" >&2; exit 2; }
  python=$found
  args=("$@")
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
}

# The interpreter's cache tag (e.g. cpython-311), which names build directories;
# a free-threaded build adds a t (cpython-313t), as its modules differ from
# those of the same version with the GIL.
vantrel_python_tag() {
  "$python" -c 'import sys, sysconfig
print(sys.implementation.cache_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# Succeeds when `python` is a free-threaded build.
vantrel_free_threaded() {
  "$python" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'
}

# vantrel_configure BUILD_DIR [cmake arguments ...]: configures BUILD_DIR for
# `python` with Ninja. VANTREL_WERROR=ON in the environment (as CI sets it)
# turns warnings into errors.
vantrel_configure() {
  local build=$1
  shift
  cmake -S "$root" -B "$build" -G Ninja -DPython_EXECUTABLE="$python" \
    -DVANTREL_WERROR="${VANTREL_WERROR:-OFF}" "$@" >/dev/null
}

# vantrel_place BUILD_DIR TREE: copies every file of the build's package tree
# (BUILD_DIR/package/vantrel) to the same place under TREE/vantrel. Each file
# is copied under a temporary name and renamed, so a process that has the old
# library mapped keeps its file intact.
vantrel_place() {
  local package=$1/package/vantrel tree=$2/vantrel file rel
  while IFS= read -r -d '' file; do
    rel=${file#"$package"/}
    mkdir -p "$tree/$(dirname "$rel")"
    cp "$file" "$tree/$rel.tmp.$$" && mv -f "$tree/$rel.tmp.$$" "$tree/$rel" || return 1
  done < <(find "$package" -type f -print0)
}
