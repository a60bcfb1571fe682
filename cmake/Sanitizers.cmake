# ASan + UBSan for the CI build; applied to every target so that libraries and
# tests agree on the runtime.
if(BV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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
