# ASan + UBSan for the CI build; applied to every target so that libraries and
# tests agree on the runtime.
#
# Debug information at level 1: the function names and line tables that the
# sanitizers' stack traces print (file:line for every frame), without the
# descriptions of types and local variables, which a debugger needs and these
# reports do not. It comes after the build type's -g, so it wins. A unit
# compiles up to a fifth faster and its object is up to five times smaller,
# which the links feel most (use the dev preset to step through code in a
# debugger).
# The optimisation level stays at -O0 but for one loop (below): -O1 doubles
# the compile time of the test sources (GoogleTest's macros) and adds up to
# half to the product's, while the tests' time goes mostly to starting and
# ending processes (the leak check at exit) and to hashing in OpenSSL.
if(BV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(-g1)
  add_link_options(-fsanitize=address,undefined)

  # Every key derivation at the production cost runs the PBKDF2 loop 600,000
  # times per output block, and the tests' child processes derive at that cost.
  # At -O0 the sanitizers check each byte of its XOR and each copy of the hash
  # states, which takes longer than the hashing in OpenSSL. The file that holds
  # the loop compiles at -O1 (still instrumented): a derivation takes about a
  # 30% less CPU time. Set once every directory is known, as the file belongs to
  # the platform library.
  function(bv_sanitizer_optimised_sources)
    if(TARGET platform)
      set_source_files_properties(${PROJECT_SOURCE_DIR}/platform/linux/crypto_openssl.cpp
        DIRECTORY ${PROJECT_SOURCE_DIR}/platform PROPERTIES COMPILE_OPTIONS -O1)
    endif()
  endfunction()
  cmake_language(DEFER CALL bv_sanitizer_optimised_sources)
endif()

# ThreadSanitizer for the tests of the code that runs threads (the decoding
# threads of copies): `cmake --preset tsan`, then build and run those tests.
if(BV_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Programs that load libsmbclient carry its leak suppressions in sanitizer builds.
function(bv_lsan_samba_suppressions target)
  if(BV_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/lsan_samba_suppressions.cpp)
  endif()
endfunction()
