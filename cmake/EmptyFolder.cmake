# cmake -DFOLDER=<path> -P EmptyFolder.cmake: the folder, emptied (made
# when missing).
if(NOT FOLDER)
  message(FATAL_ERROR "EmptyFolder.cmake: no FOLDER given")
endif()
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
