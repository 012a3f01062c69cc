# Sourced by scripts/test and scripts/run, from the checkout's root: the compiler cache and the one
# configure line of their build folders. The run command's folder and the test command's last one are
# configured alike, so each reuses from the cache what the other compiled.

# Every build folder compiles through ccache. The cache lives outside the checkout, in
# ~/.cache/velmora/ccache unless CCACHE_DIR names another, so a fresh clone (CI's among them) reuses
# what any earlier build on this machine compiled. Paths are hashed relative to the checkout, so
# another clone of the same sources, or another folder at the same depth (build/<name>), hits the
# same entries.
if [ -z "${CCACHE_DIR:-}" ]; then
  export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/velmora/ccache
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
# Units built with a precompiled header are cached only when ccache may ignore the __DATE__/__TIME__
# macros, the defines inside the header and the headers' modification times (a fresh checkout
# changes them all); nothing in the build depends on any of these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
mkdir -p build

# Line tables only (-g1): file and line in every sanitizer report and backtrace, at a fraction of full
# debug information's size (four folders with -g took over 30 GB).
configure() { # folder, optimisation level, then extra cmake arguments
  local dir=$1 flags="$2 -g1 -DNDEBUG"; shift 2
  cmake -S . -B "$dir" -G Ninja -DVELMORA_WERROR=ON -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
    "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}
