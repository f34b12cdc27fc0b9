# The web interface: its npm packages are installed (npm ci) when the lock file
# changes or node_modules is missing, then Vite builds the static pages into
# the build folder, and that folder is embedded into the program.
find_program(QELVO_NPM npm REQUIRED)

set(QELVO_WEB_SOURCE_DIR "${CMAKE_SOURCE_DIR}/web")
set(QELVO_WEB_DIST "${CMAKE_BINARY_DIR}/web-dist")
# npm ci rewrites this file on every install; it stands for "node_modules is current".
set(QELVO_WEB_INSTALLED "${QELVO_WEB_SOURCE_DIR}/node_modules/.package-lock.json")

add_custom_command(
  OUTPUT "${QELVO_WEB_INSTALLED}"
  COMMAND "${QELVO_NPM}" ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch "${QELVO_WEB_INSTALLED}"
  WORKING_DIRECTORY "${QELVO_WEB_SOURCE_DIR}"
  DEPENDS "${QELVO_WEB_SOURCE_DIR}/package.json" "${QELVO_WEB_SOURCE_DIR}/package-lock.json"
  COMMENT "Installing the web interface's npm packages"
  VERBATIM)

file(GLOB_RECURSE QELVO_WEB_SOURCES CONFIGURE_DEPENDS
  "${QELVO_WEB_SOURCE_DIR}/src/*" "${QELVO_WEB_SOURCE_DIR}/public/*" "${QELVO_WEB_SOURCE_DIR}/tools/*")
list(FILTER QELVO_WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")

set(QELVO_WEB_STAMP "${CMAKE_BINARY_DIR}/web-dist.stamp")
add_custom_command(
  OUTPUT "${QELVO_WEB_STAMP}"
  COMMAND "${QELVO_WEB_SOURCE_DIR}/node_modules/.bin/vite" build
          --outDir "${QELVO_WEB_DIST}" --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch "${QELVO_WEB_STAMP}"
  WORKING_DIRECTORY "${QELVO_WEB_SOURCE_DIR}"
  DEPENDS "${QELVO_WEB_INSTALLED}" ${QELVO_WEB_SOURCES}
          "${QELVO_WEB_SOURCE_DIR}/index.html" "${QELVO_WEB_SOURCE_DIR}/vite.config.ts"
          "${QELVO_WEB_SOURCE_DIR}/tsconfig.json"
  COMMENT "Building the web interface"
  VERBATIM)

# The folder is rewritten by the build, so the embedding follows the stamp
# rather than a listing taken at configure time.
set(QELVO_WEB_DEPENDS "${QELVO_WEB_STAMP}")
set(QELVO_WEB_EMBED_OPTIONS GENERATED)
