# The web interface's tests, labelled "web": the type check, ESLint, the Vitest
# unit tests, then the browser journeys against the built program (headless
# Debian Chromium). `ctest -LE web` runs the C++ tests alone.
find_program(QELVO_NODE node REQUIRED)
set(_web "${CMAKE_SOURCE_DIR}/web")

add_test(NAME web_typecheck
  COMMAND "${_web}/node_modules/.bin/tsc" --noEmit -p tsconfig.json
  WORKING_DIRECTORY "${_web}")
add_test(NAME web_lint
  COMMAND "${_web}/node_modules/.bin/eslint" --max-warnings 0 .
  WORKING_DIRECTORY "${_web}")
add_test(NAME web_unit
  COMMAND "${_web}/node_modules/.bin/vitest" run
  WORKING_DIRECTORY "${_web}")

file(GLOB QELVO_E2E_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs")
add_test(NAME web_e2e
  COMMAND "${QELVO_NODE}" --test --test-concurrency=2 ${QELVO_E2E_TESTS}
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(web_e2e PROPERTIES
  ENVIRONMENT "QELVO_BINARY=$<TARGET_FILE:qelvo>;QELVO_FAKE_SERVICES=$<TARGET_FILE:qelvo_fake_services>;QELVO_TEST_ARTIFACTS=${CMAKE_SOURCE_DIR}/test-artifacts"
  TIMEOUT 600)

set_tests_properties(web_typecheck web_lint web_unit web_e2e PROPERTIES LABELS web)
