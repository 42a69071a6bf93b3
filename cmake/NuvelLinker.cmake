# lld links the programs, tests and shared libraries when it is installed: the biggest test program (220 MB
# with its line tables) links in about a third of the CPU time that the GNU linker takes.
find_program(NUVEL_LLD ld.lld)
if(NUVEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()
