# Assembles the installable tree DEST/quillon from the product tree SRC and
# the built stand-in command QN (placed at the top as "qn"), then touches
# DEST/quillon.stamp. Symbolic links are copied as links, modes are kept.
#   cmake -DSRC=... -DQN=... -DDEST=... -P assemble.cmake
foreach(v SRC QN DEST)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "assemble.cmake: ${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${DEST}/quillon)
file(MAKE_DIRECTORY ${DEST}/quillon)
file(COPY ${SRC}/ DESTINATION ${DEST}/quillon)
file(COPY ${QN} DESTINATION ${DEST}/quillon)
get_filename_component(qn_name ${QN} NAME)
if(NOT qn_name STREQUAL "qn")
  file(RENAME ${DEST}/quillon/${qn_name} ${DEST}/quillon/qn)
endif()
file(TOUCH ${DEST}/quillon.stamp)
