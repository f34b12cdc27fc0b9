# libFuzzer targets over the core, built with clang and instrumented by the
# sanitizers of QELVO_SANITIZE (scripts/fuzz configures and runs them).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QELVO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT QELVO_SANITIZE)
  message(WARNING "QELVO_FUZZ without QELVO_SANITIZE finds crashes only")
endif()

target_compile_options(qelvo_core PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(qelvo_shell PRIVATE -fsanitize=fuzzer-no-link)
foreach(target ${QELVO_FUZZ_TARGETS})
  add_executable(qelvo_fuzz_${target} tests/fuzz/${target}_fuzz.cpp)
  target_compile_options(qelvo_fuzz_${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(qelvo_fuzz_${target} PRIVATE -fsanitize=fuzzer)
  # The targets share the tests' support headers.
  target_include_directories(qelvo_fuzz_${target} PRIVATE tests)
  target_link_libraries(qelvo_fuzz_${target} PRIVATE qelvo_core ${QELVO_FUZZ_LIBS_${target}})
endforeach()
