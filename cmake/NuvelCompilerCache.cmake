# The compiler cache for every preset. The cache lives outside the tree (ccache's own folder, or CCACHE_DIR),
# so a fresh clone on the same machine starts from what the last build left there. Paths under the source tree
# are hashed relative to it (base_dir) and the build folder is not hashed, so two clones share their hits; the
# file-prefix maps (set on every target) are left out of the hash because they only make those same paths
# relative, which is what base_dir already does for the cache key.
find_program(NUVEL_CCACHE ccache)
if(NUVEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(nuvel_ccache_launcher
    env
    "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1
    "CCACHE_IGNOREOPTIONS=-ffile-prefix-map=*"
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    ${NUVEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${nuvel_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${nuvel_ccache_launcher})
endif()
