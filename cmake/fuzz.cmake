# libFuzzer targets over the core, built with clang and the address and
# undefined-behaviour sanitizers (scripts/fuzz configures and runs them).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QELVO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(QELVO_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                     -fno-omit-frame-pointer)
target_compile_options(qelvo_core PRIVATE -fsanitize=fuzzer-no-link ${QELVO_SANITIZERS})

foreach(target dispatch split_reply)
  add_executable(qelvo_fuzz_${target} tests/fuzz/${target}_fuzz.cpp)
  target_compile_options(qelvo_fuzz_${target} PRIVATE -fsanitize=fuzzer ${QELVO_SANITIZERS})
  target_link_options(qelvo_fuzz_${target} PRIVATE -fsanitize=fuzzer ${QELVO_SANITIZERS})
  target_link_libraries(qelvo_fuzz_${target} PRIVATE qelvo_core)
endforeach()
