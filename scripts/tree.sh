# Sourced by the build scripts: `configure_tree BUILD [cmake args...]`
# configures a Ninja tree, with ccache when it is installed (PYX_NO_CCACHE=1
# leaves it out: a fresh machine has an empty cache, and CI pays only its
# overhead). PYX_CLANG=1 builds with clang, as the sanitizer trees do: it
# compiles them about twice as fast as GCC.
configure_tree() {
  local build=$1
  shift
  local args=(-G Ninja)
  if [ -z "${PYX_NO_CCACHE:-}" ] && command -v ccache >/dev/null; then
    args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Precompiled headers are cached only with these.
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  fi
  if [ -n "${PYX_CLANG:-}" ]; then
    args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    CC=clang CXX=clang++ cmake -S . -B "$build" "${args[@]}" "$@" >/dev/null
  else
    cmake -S . -B "$build" "${args[@]}" "$@" >/dev/null
  fi
}
