# What cmake --install gives the desktop: quorlin-app beside the other
# programs and linked from bin, a valid desktop entry that starts it for
# ".xqm" files, its icon in the hicolor theme, and the MIME type that names
# ".xqm", which the shared-mime-info tools accept.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

foreach(file IN ITEMS libexec/brimvale/quorlin-app libexec/brimvale/DATA-SAFETY.txt
                      share/applications/quorlin-app.desktop
                      share/icons/hicolor/scalable/apps/quorlin-app.svg
                      share/mime/packages/quorlin-app.xml)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
if(NOT IS_SYMLINK ${PREFIX}/bin/quorlin-app)
  message(FATAL_ERROR "bin/quorlin-app is not a link to the program")
endif()
file(REAL_PATH ${PREFIX}/bin/quorlin-app linked)
file(REAL_PATH ${PREFIX}/libexec/brimvale/quorlin-app program)
if(NOT linked STREQUAL program)
  message(FATAL_ERROR "bin/quorlin-app leads to ${linked}")
endif()

set(entry ${PREFIX}/share/applications/quorlin-app.desktop)
file(READ ${entry} text)
if(NOT text MATCHES "\nExec=\"[^\"\n]*/libexec/brimvale/quorlin-app\" %F\n")
  message(FATAL_ERROR "the entry does not start the installed program:\n${text}")
endif()
if(NOT text MATCHES "\nMimeType=application/x-xqm-container;\n")
  message(FATAL_ERROR "the entry does not open .xqm files:\n${text}")
endif()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE valid OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT valid EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate: ${out}${err}")
  endif()
else()
  message(STATUS "desktop-file-validate is not installed: the entry is not validated")
endif()

set(mime ${PREFIX}/share/mime/packages/quorlin-app.xml)
file(READ ${mime} types)
if(NOT types MATCHES "<glob pattern=\"\\*\\.xqm\"/>")
  message(FATAL_ERROR "the MIME type does not name .xqm:\n${types}")
endif()
find_program(XMLLINT xmllint)
if(XMLLINT)
  execute_process(COMMAND ${XMLLINT} --noout ${mime} ${PREFIX}/share/icons/hicolor/scalable/apps/quorlin-app.svg
    RESULT_VARIABLE parsed ERROR_VARIABLE err)
  if(NOT parsed EQUAL 0)
    message(FATAL_ERROR "xmllint: ${err}")
  endif()
endif()
# The shared-mime-info database built from the package knows the type.
find_program(UPDATE_MIME update-mime-database)
if(UPDATE_MIME)
  execute_process(COMMAND ${UPDATE_MIME} ${PREFIX}/share/mime RESULT_VARIABLE updated
    ERROR_VARIABLE err)
  if(NOT updated EQUAL 0)
    message(FATAL_ERROR "update-mime-database: ${err}")
  endif()
  file(READ ${PREFIX}/share/mime/globs2 globs)
  if(NOT globs MATCHES "application/x-xqm-container:\\*\\.xqm")
    message(FATAL_ERROR "the MIME database has no .xqm glob:\n${globs}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
