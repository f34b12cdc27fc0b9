# The web interface embedded into the program. Until the interface is built
# from web/, a single page stands in for it.
set(QELVO_WEB_DIST "${CMAKE_SOURCE_DIR}/resources/placeholder-web")
set(QELVO_WEB_DEPENDS "")
