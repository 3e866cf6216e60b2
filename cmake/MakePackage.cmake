# Builds one installer package (cmake -P): installs (stripped) the given install
# components into a staging folder, lists every staged file in the manifest
# and packs manifest and files into a gzip-compressed tar archive, the
# manifest first (the installer reads it before any file).
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -DOUT=... -DCOMPONENTS=a,b
#         (COMPONENTS separated by commas) -DHEADER=<file with the manifest's first lines>
#         -DFOOTER=<file with the manifest's last lines> -P MakePackage.cmake
foreach(v BUILD_DIR STAGE OUT COMPONENTS HEADER FOOTER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "MakePackage.cmake: ${v} is not set")
  endif()
endforeach()

string(REPLACE "," ";" COMPONENTS "${COMPONENTS}")
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/files)
foreach(component IN LISTS COMPONENTS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}/files --component ${component} --strip
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Installing the component ${component} failed:\n${out}")
  endif()
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${STAGE}/files ${STAGE}/files/*)
list(SORT staged)
if(NOT staged)
  message(FATAL_ERROR "The package ${OUT} would hold no file")
endif()
file(READ ${HEADER} manifest)
foreach(f IN LISTS staged)
  string(APPEND manifest "File=${f}\n")
endforeach()
file(READ ${FOOTER} footer)
string(APPEND manifest "${footer}")
file(WRITE ${STAGE}/manifest.txt "${manifest}")

file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT} manifest.txt files
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Packing ${OUT} failed")
endif()
