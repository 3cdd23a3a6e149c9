# The console's compiled-in file tree `frontendFS` (src/web/frontend_fs.h):
# our own templates, style sheets, scripts and icon from src/web/frontend/,
# and the browser libraries that npm installs into node_modules/ at the exact
# versions of package-lock.json. A small tool built here (embed_files) turns
# them into one generated C++ source that joins corvatel_core; the program
# serves them from memory.
#
# Included by the top CMakeLists.txt after corvatel_core is defined.

set(FRONTEND_SOURCE_DIR ${CMAKE_SOURCE_DIR}/src/web/frontend)
set(FRONTEND_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)

# The browser libraries under the names the console's pages load them by:
# "served name=file in node_modules[+file...]". DataTables is served as one
# script and one style sheet (the core, its Bootstrap 5 integration, and the
# Responsive extension with its own Bootstrap 5 integration, which folds the
# columns that do not fit a narrow screen into a row's details), the way its
# own download builder bundles them. Chart.js publishes its browser build already
# minified as chart.umd.js. Swagger UI, for the API reference page, is its
# self-contained bundle with the style sheet.
set(FRONTEND_VENDOR_FILES
  "vendor/bootstrap.min.css=bootstrap/dist/css/bootstrap.min.css"
  "vendor/bootstrap.bundle.min.js=bootstrap/dist/js/bootstrap.bundle.min.js"
  "vendor/bootstrap-icons.min.css=bootstrap-icons/font/bootstrap-icons.min.css"
  "vendor/fonts/bootstrap-icons.woff=bootstrap-icons/font/fonts/bootstrap-icons.woff"
  "vendor/fonts/bootstrap-icons.woff2=bootstrap-icons/font/fonts/bootstrap-icons.woff2"
  "vendor/jquery-3.7.1.min.js=jquery/dist/jquery.min.js"
  "vendor/datatables.min.css=datatables.net-bs5/css/dataTables.bootstrap5.min.css+datatables.net-responsive-bs5/css/responsive.bootstrap5.min.css"
  "vendor/datatables.min.js=datatables.net/js/dataTables.min.js+datatables.net-bs5/js/dataTables.bootstrap5.min.js+datatables.net-responsive/js/dataTables.responsive.min.js+datatables.net-responsive-bs5/js/responsive.bootstrap5.min.js"
  "vendor/select2.min.css=select2/dist/css/select2.min.css"
  "vendor/select2.min.js=select2/dist/js/select2.min.js"
  "vendor/select2-bootstrap-5-theme.min.css=select2-bootstrap-5-theme/dist/select2-bootstrap-5-theme.min.css"
  "vendor/chart.umd.min.js=chart.js/dist/chart.umd.js"
  "vendor/toastr.min.css=toastr/build/toastr.min.css"
  "vendor/toastr.min.js=toastr/build/toastr.min.js"
  "vendor/swagger-ui.css=swagger-ui-dist/swagger-ui.css"
  "vendor/swagger-ui-bundle.js=swagger-ui-dist/swagger-ui-bundle.js"
)

# One manifest line per embedded file: its path in the tree, a tab, and its
# source files separated by tabs.
set(frontend_manifest "")
set(frontend_inputs "")
set(frontend_missing "")

foreach(entry IN LISTS FRONTEND_VENDOR_FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 sources)
  string(REPLACE "+" ";" sources "${sources}")
  set(line "frontend/${served}")
  foreach(source IN LISTS sources)
    set(file ${FRONTEND_NODE_MODULES}/${source})
    if(NOT EXISTS ${file})
      list(APPEND frontend_missing ${source})
    endif()
    string(APPEND line "\t${file}")
    list(APPEND frontend_inputs ${file})
  endforeach()
  string(APPEND frontend_manifest "${line}\n")
endforeach()

if(frontend_missing)
  list(JOIN frontend_missing "\n  " missing_text)
  message(FATAL_ERROR
    "The console's browser libraries are not installed in ${FRONTEND_NODE_MODULES}.\n"
    "Run scripts/install-deps.sh (it runs `npm ci`), then build again.\n"
    "Missing:\n  ${missing_text}")
endif()

# Re-run cmake when a library file goes missing or changes, so that a build
# after node_modules was removed stops with the message above rather than
# with a bare "missing and no known rule to make it".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${frontend_inputs})

# Our own files: every file under src/web/frontend/ keeps its relative path.
# CONFIGURE_DEPENDS: a new template is picked up without re-running cmake.
file(GLOB_RECURSE frontend_own_files CONFIGURE_DEPENDS ${FRONTEND_SOURCE_DIR}/*)
list(SORT frontend_own_files)
foreach(file IN LISTS frontend_own_files)
  file(RELATIVE_PATH relative ${FRONTEND_SOURCE_DIR} ${file})
  string(APPEND frontend_manifest "frontend/${relative}\t${file}\n")
  list(APPEND frontend_inputs ${file})
endforeach()

set(FRONTEND_MANIFEST ${CMAKE_BINARY_DIR}/generated/frontend_files.manifest)
set(FRONTEND_GENERATED ${CMAKE_BINARY_DIR}/generated/frontend_files.cpp)
# Rewritten only when the list changes, so a re-run of cmake alone does not
# regenerate or recompile the file tree.
file(CONFIGURE OUTPUT ${FRONTEND_MANIFEST} CONTENT "${frontend_manifest}" @ONLY)

add_executable(embed_files cmake/embed_files.cpp)

add_custom_command(
  OUTPUT ${FRONTEND_GENERATED}
  COMMAND embed_files ${FRONTEND_GENERATED} ${FRONTEND_MANIFEST}
  DEPENDS embed_files ${FRONTEND_MANIFEST} ${frontend_inputs}
  COMMENT "Embedding the console's files"
  VERBATIM)

target_sources(corvatel_core PRIVATE ${FRONTEND_GENERATED})
