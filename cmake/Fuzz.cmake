# -DFUZZ=ON (with CC=clang CXX=clang++): our code is built with coverage for libFuzzer plus ASan and
# UBSan; the targets in tests/fuzz link libFuzzer's driver. Without FUZZ the same targets are linked
# with a replay main and run their committed corpora under ctest.
option(FUZZ "Build the fuzz targets with libFuzzer, ASan and UBSan (clang only)" OFF)
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  # vptr checks need RTTI on both sides; libnode is built without it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
