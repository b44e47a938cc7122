# How the program is linked, with the C library chosen by WICKERFERRY_LIBC:
# musl, whole and static, or glibc, dynamically as a distribution links its
# programs (statically with WICKERFERRY_STATIC_GLIBC). "auto" takes musl
# where it is installed, else glibc. The program is a PIE unless
# WICKERFERRY_PIE is off. Every request starts a process, so what runs
# before main is paid on every request: with musl, no loader and little
# start-up.
#
# musl: the program uses no C++ runtime (no exceptions, RTTI, allocation or
# streams), only the header-only parts of libstdc++, so its C++ is compiled
# against musl's headers with libstdc++'s headers ahead of them, and linked
# with musl's start files and libc.a instead of the compiler's default
# libraries. Only the program is built this way; the unit tests, the
# sanitizer and the fuzz builds use the compiler's own C and C++ libraries.

if(NOT WICKERFERRY_LIBC MATCHES "^(auto|musl|glibc)$")
  message(FATAL_ERROR "WICKERFERRY_LIBC is auto, musl or glibc, not \"${WICKERFERRY_LIBC}\"")
endif()
if(WICKERFERRY_SANITIZE AND WICKERFERRY_LIBC STREQUAL "musl")
  message(FATAL_ERROR "The sanitizer build links the program dynamically with glibc: "
                      "configure it with -DWICKERFERRY_LIBC=glibc (the sanitize preset does)")
endif()

# Debian's musl-dev installs beside the multiarch triplet, with "musl" for
# "gnu"; a musl built from source installs under /usr/local/musl.
if(NOT WICKERFERRY_LIBC STREQUAL "glibc" AND NOT WICKERFERRY_SANITIZE)
  string(REPLACE "-gnu" "-musl" musl_triplet "${CMAKE_LIBRARY_ARCHITECTURE}")
  find_path(WICKERFERRY_MUSL_INCLUDE_DIR NAMES stdlib.h netdb.h NO_DEFAULT_PATH
            PATHS /usr/include/${musl_triplet} /usr/local/musl/include /usr/lib/musl/include
            DOC "musl's C headers")
  find_path(WICKERFERRY_MUSL_LIB_DIR NAMES rcrt1.o NO_DEFAULT_PATH
            PATHS /usr/lib/${musl_triplet} /usr/local/musl/lib /usr/lib/musl/lib
            DOC "musl's start files and libc.a")
  set(musl_found NO)
  if(WICKERFERRY_MUSL_INCLUDE_DIR AND WICKERFERRY_MUSL_LIB_DIR)
    set(musl_found YES)
  endif()
endif()

if(WICKERFERRY_SANITIZE)
  set(WICKERFERRY_LIBC_USED glibc)
  set(libc_reason "the sanitizers need the compiler's own C library, dynamically linked")
elseif(WICKERFERRY_LIBC STREQUAL "glibc")
  set(WICKERFERRY_LIBC_USED glibc)
  set(libc_reason "WICKERFERRY_LIBC=glibc")
elseif(musl_found)
  set(WICKERFERRY_LIBC_USED musl)
  set(libc_reason "WICKERFERRY_LIBC=${WICKERFERRY_LIBC} and musl is in ${WICKERFERRY_MUSL_LIB_DIR}")
elseif(WICKERFERRY_LIBC STREQUAL "musl")
  message(FATAL_ERROR "WICKERFERRY_LIBC=musl, but musl is not installed (Debian: musl-dev): "
                      "install it, or build with glibc (-DWICKERFERRY_LIBC=glibc or auto)")
else()
  set(WICKERFERRY_LIBC_USED glibc)
  string(CONCAT libc_reason "musl is not installed (Debian: musl-dev), so WICKERFERRY_LIBC=auto "
                "takes glibc; with musl each request would start faster")
endif()
if(WICKERFERRY_LIBC_USED STREQUAL "musl" OR (WICKERFERRY_STATIC_GLIBC AND NOT WICKERFERRY_SANITIZE))
  set(WICKERFERRY_STATIC ON)
  set(link_kind "statically")
else()
  set(WICKERFERRY_STATIC OFF)
  set(link_kind "dynamically")
endif()
if(WICKERFERRY_PIE)
  string(APPEND link_kind " as a PIE")
else()
  string(APPEND link_kind " at a fixed address")
endif()
message(STATUS "wickerferry is linked ${link_kind} with ${WICKERFERRY_LIBC_USED}: ${libc_reason}")

if(WICKERFERRY_LIBC_USED STREQUAL "musl")
  # The compiler's own headers (stddef.h, stdarg.h) come after musl's, as
  # musl's gcc wrapper orders them; libstdc++'s come first.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                    OUTPUT_VARIABLE compiler_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(compiler_include "${compiler_resources}/include")
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(musl_compile_options -nostdinc)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND musl_compile_options "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  list(APPEND musl_compile_options "SHELL:-isystem ${WICKERFERRY_MUSL_INCLUDE_DIR}"
       "SHELL:-isystem ${compiler_include}"
       # libstdc++'s configuration asks which glibc it has: none.
       "-D__GLIBC_PREREQ(major,minor)=0")
  set(WICKERFERRY_MUSL_COMPILE_OPTIONS ${musl_compile_options} CACHE INTERNAL "")
endif()

function(compiler_file variable name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${variable} ${path} PARENT_SCOPE)
endfunction()

function(link_libc target)
  if(NOT WICKERFERRY_STATIC)
    # CMake gives -pie or -no-pie. The C++ runtime, which the program does
    # not use, is not loaded.
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ${WICKERFERRY_PIE})
    target_link_options(${target} PRIVATE -Wl,--as-needed)
    return()
  endif()
  # CMake's own -pie or -no-pie would undo the static link: the property is
  # cleared and the flags are given here.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  if(WICKERFERRY_PIE)
    target_compile_options(${target} PRIVATE -fPIE)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_compile_options(${target} PRIVATE -fno-pie)
    target_link_options(${target} PRIVATE -static -no-pie)
  endif()
  if(NOT WICKERFERRY_LIBC_USED STREQUAL "musl")
    return()
  endif()

  target_compile_options(${target} PRIVATE ${WICKERFERRY_MUSL_COMPILE_OPTIONS})
  if(WICKERFERRY_PIE)
    set(start_file rcrt1.o) # relocates the program before main
    compiler_file(begin_file crtbeginS.o)
    compiler_file(end_file crtendS.o)
  else()
    set(start_file crt1.o)
    compiler_file(begin_file crtbeginT.o)
    compiler_file(end_file crtend.o)
  endif()
  compiler_file(libgcc libgcc.a)
  set(lib ${WICKERFERRY_MUSL_LIB_DIR})
  # Link options precede the objects, link libraries follow them.
  target_link_options(${target} PRIVATE -nostdlib ${lib}/${start_file} ${lib}/crti.o ${begin_file})
  target_link_libraries(${target} PRIVATE
                        "$<LINK_GROUP:RESCAN,${lib}/libc.a,${libgcc}>" ${end_file} ${lib}/crtn.o)
endfunction()
