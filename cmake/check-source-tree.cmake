# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=DIR -P check-source-tree.cmake - fails when DIR holds a
# temporary that pixneg leaves beside a destination it did not finish,
# `.NAME.pixneg-XXXXXX`: a test or a script that wrote into the source tree
# and did not clean up. The build directories (build*) and .git are not
# looked into; everything else is, hidden directories included.
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check-source-tree: SOURCE_DIR is not a directory: '${SOURCE_DIR}'")
endif()

file(GLOB top LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*" "${SOURCE_DIR}/.*")
set(left)
foreach(entry ${top})
  if(entry MATCHES "^(build.*|\\.git)$")
    continue()
  endif()
  if(IS_DIRECTORY "${SOURCE_DIR}/${entry}")
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
         "${SOURCE_DIR}/${entry}/.*.pixneg-*")
    list(APPEND left ${found})
  elseif(entry MATCHES "^\\..*\\.pixneg-")
    list(APPEND left "${entry}")
  endif()
endforeach()

if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "check-source-tree: temporaries left in ${SOURCE_DIR} "
                      "(a run wrote into the source tree; delete them):\n  ${names}")
endif()
message(STATUS "check-source-tree: no temporaries in ${SOURCE_DIR}")
