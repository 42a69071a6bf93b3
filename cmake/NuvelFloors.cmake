# The tree's floors: every top-level folder is one floor, and a file includes only headers of its own floor or
# of the floors below it. The link checks (nuvel_add_link_check) prove it for what a library's objects call;
# this covers the headers too, whose inline code and types reach a lower floor without a symbol to link.
# The runtime's layers inside apps/runtime/ are checked the same way (apps/runtime/CMakeLists.txt).

# nuvel_check_floors(FLOORS folder ... [ALLOW file:floor ...]): the top-level folders, lowest first; ALLOW names
# each file that may include a header of one higher floor, on purpose. Configuring fails when a file of a
# floor includes a header that only a higher floor holds, or when a top-level folder with sources is given no
# floor. An include is placed by its spelling: "a/b.hpp" names the lowest floor with a header whose path ends
# in /a/b.hpp, so a higher floor's namesake of a lower floor's header never reads as an upward include. The
# tests of a floor (any tests/ folder) stand on testing/, which stands on every product floor, and are left
# out; testing/ itself is a floor.
function(nuvel_check_floors)
  cmake_parse_arguments(ARG "" "" "FLOORS;ALLOW" ${ARGN})
  set(rank 0)
  foreach(floor ${ARG_FLOORS})
    set(floor_rank_${floor} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()

  # Every folder with sources has a floor.
  file(GLOB top_folders LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/*)
  foreach(folder ${top_folders})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder} OR folder MATCHES "^(\\.|build)" OR
       DEFINED floor_rank_${folder})
      continue()
    endif()
    file(GLOB_RECURSE stray LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/${folder}/*.cpp
      ${CMAKE_SOURCE_DIR}/${folder}/*.hpp ${CMAKE_SOURCE_DIR}/${folder}/*.h ${CMAKE_SOURCE_DIR}/${folder}/*.c)
    if(stray)
      message(FATAL_ERROR "The top-level folder ${folder}/ holds sources but is given no floor (CMakeLists.txt)")
    endif()
  endforeach()

  # Each spelling of each header, from its last two path parts up to its whole path in its floor, names the
  # lowest floor that holds it.
  foreach(floor ${ARG_FLOORS})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${floor}
      ${CMAKE_SOURCE_DIR}/${floor}/*.hpp ${CMAKE_SOURCE_DIR}/${floor}/*.h)
    foreach(header ${headers})
      string(REPLACE "/" ";" parts "${header}")
      list(LENGTH parts count)
      set(spelling "")
      while(count GREATER 0)
        math(EXPR count "${count} - 1")
        list(GET parts ${count} part)
        if(spelling STREQUAL "")
          set(spelling "${part}")
        else()
          set(spelling "${part}/${spelling}")
          if(NOT DEFINED spelling_floor_${spelling})
            set(spelling_floor_${spelling} ${floor})
          endif()
        endif()
      endwhile()
    endforeach()
  endforeach()

  set(upward_includes)
  foreach(floor ${ARG_FLOORS})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${floor}
      ${CMAKE_SOURCE_DIR}/${floor}/*.cpp ${CMAKE_SOURCE_DIR}/${floor}/*.hpp ${CMAKE_SOURCE_DIR}/${floor}/*.h
      ${CMAKE_SOURCE_DIR}/${floor}/*.c)
    list(FILTER files EXCLUDE REGEX "(^|/)tests/")
    foreach(file ${files})
      file(STRINGS ${CMAKE_SOURCE_DIR}/${floor}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" spelling "${line}")
        if(NOT DEFINED spelling_floor_${spelling})
          continue()
        endif()
        set(included_floor ${spelling_floor_${spelling}})
        if(floor_rank_${included_floor} GREATER floor_rank_${floor} AND
           NOT "${floor}/${file}:${included_floor}" IN_LIST ARG_ALLOW)
          list(APPEND upward_includes "${floor}/${file} includes ${included_floor}/ (\"${spelling}\")")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(upward_includes)
    list(JOIN upward_includes "\n  " upward_text)
    message(FATAL_ERROR "A lower floor includes a higher one:\n  ${upward_text}")
  endif()
endfunction()

# nuvel_check_rooms(ROOT folder ROOMS room ...): the same rule for the rooms of one library's include root, a
# room being a folder directly in ROOT and an include being spelled from ROOT's parent ("bridge/tasks/...", the
# root's own name first), lowest room first. Configuring fails when a file includes a header of a higher room,
# or when a folder of ROOT is given no room.
function(nuvel_check_rooms)
  cmake_parse_arguments(ARG "" "ROOT" "ROOMS" ${ARGN})
  get_filename_component(root_name ${ARG_ROOT} NAME)
  set(rank 0)
  foreach(room ${ARG_ROOMS})
    set(room_rank_${room} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${ARG_ROOT} ${ARG_ROOT}/*.cpp ${ARG_ROOT}/*.hpp)
  set(upward_includes)
  foreach(file ${files})
    string(REGEX REPLACE "/.*$" "" room "${file}")
    if(NOT DEFINED room_rank_${room})
      message(FATAL_ERROR "${ARG_ROOT}/${room}/ is given no room (nuvel_check_rooms)")
    endif()
    file(STRINGS ${ARG_ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"${root_name}/[^/\"]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"${root_name}/([^/\"]+)/.*$" "\\1" included_room "${line}")
      if(DEFINED room_rank_${included_room} AND room_rank_${included_room} GREATER room_rank_${room})
        list(APPEND upward_includes "${root_name}/${file} includes ${root_name}/${included_room}/")
      endif()
    endforeach()
  endforeach()
  if(upward_includes)
    list(JOIN upward_includes "\n  " upward_text)
    message(FATAL_ERROR "A lower room includes a higher one:\n  ${upward_text}")
  endif()
endfunction()
