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

  # Programs link at a fixed address in this build. The sanitizers keep a
  # pointer for every checked global and every check's source location; a
  # position-independent program relocates them all at every start (over
  # half a million for the command-line tool, 13 MB of relocation records),
  # and the tests start these programs thousands of times. Programs that link
  # Qt stay position-independent: Qt is built to reduce its relocations and
  # then needs them so (a program at a fixed address would see other addresses
  # for Qt's functions than Qt itself, which its signal connections compare).
  # The release build stays position-independent throughout.
  function(bv_links_qt target out)
    get_property(seen GLOBAL PROPERTY BV_LINK_WALK_SEEN)
    if(target IN_LIST seen)
      set(${out} OFF PARENT_SCOPE)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY BV_LINK_WALK_SEEN ${target})
    get_target_property(type ${target} TYPE)
    set(libraries)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND libraries ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libraries ${interface})
    endif()
    foreach(library IN LISTS libraries)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
      if(library MATCHES "^Qt[0-9]*::")
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
      if(TARGET ${library})
        bv_links_qt(${library} found)
        if(found)
          set(${out} ON PARENT_SCOPE)
          return()
        endif()
      endif()
    endforeach()
    set(${out} OFF PARENT_SCOPE)
  endfunction()
  #
  # Every program also links the runtime options of this build
  # (asan_default_options.cpp says which and why) and maps the pages its leak
  # check at exit reads in one call (leak_check_pages.cpp), so that the
  # programs the tests start run as the tests do.
  add_library(bv_sanitizer_program_setup OBJECT
    ${PROJECT_SOURCE_DIR}/cmake/asan_default_options.cpp
    ${PROJECT_SOURCE_DIR}/cmake/leak_check_pages.cpp)
  function(bv_fixed_address_programs directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set_property(GLOBAL PROPERTY BV_LINK_WALK_SEEN)
        bv_links_qt(${target} qt)
        if(NOT qt)
          set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS -no-pie)
        endif()
        target_link_libraries(${target} PRIVATE bv_sanitizer_program_setup)
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
      bv_fixed_address_programs(${subdirectory})
    endforeach()
  endfunction()
  cmake_language(DEFER CALL bv_fixed_address_programs ${PROJECT_SOURCE_DIR})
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

# Programs served through libfuse 2 carry its leak suppression in sanitizer builds.
function(bv_lsan_libfuse2_suppressions target)
  if(BV_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/lsan_libfuse2_suppressions.cpp)
  endif()
endfunction()
