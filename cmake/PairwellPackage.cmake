# Installer packages built from the project's install components.
#
# pairwell_package(<output .msi>
#   COMPONENTS <install component>...
#   DEPENDS <targets or files the components install>...
#   HEADER <manifest lines before the file list>
#   FOOTER <manifest lines after it>)
#
# The package is what `cmake --install --component` puts into a fresh prefix,
# with the RUNPATHs the install rules give (relative to $ORIGIN), so the
# installed programs never reach into the build tree. The manifest's File=
# lines list exactly the staged files.
set(PAIRWELL_MAKE_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/MakePackage.cmake)

function(pairwell_package out)
  cmake_parse_arguments(P "" "HEADER;FOOTER" "COMPONENTS;DEPENDS" ${ARGN})
  get_filename_component(name ${out} NAME_WE)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${name}.stage)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest-header.txt)
  set(footer ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest-footer.txt)
  file(GENERATE OUTPUT ${header} CONTENT "${P_HEADER}")
  file(GENERATE OUTPUT ${footer} CONTENT "${P_FOOTER}")
  # A list would split the command's argument; the script splits at commas.
  string(REPLACE ";" "," components "${P_COMPONENTS}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSTAGE=${stage} -DOUT=${out}
            -DCOMPONENTS=${components} -DHEADER=${header} -DFOOTER=${footer}
            -P ${PAIRWELL_MAKE_PACKAGE_SCRIPT}
    DEPENDS ${P_DEPENDS} ${header} ${footer} ${PAIRWELL_MAKE_PACKAGE_SCRIPT}
            ${PROJECT_SOURCE_DIR}/cmake/PairwellInstall.cmake
    COMMENT "Building the installer package ${name}"
    VERBATIM)
endfunction()
