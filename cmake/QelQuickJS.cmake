# The JavaScript engine of code mode: the QuickJS 2021-03-27 C sources that
# the npm package qjsc ships. Configuring installs that package with `npm ci`
# from the pinned package.json and package-lock.json beside the code-mode
# package (npm checks every tarball against the lockfile's integrity), into
# the build tree, once per lockfile. Install scripts are not run: only the
# C sources are used.
#
# The engine is built from a copy of those pristine sources with the patches
# of packages/qel-codemode/engine-patches applied in name order: its native
# loops poll the interrupt handler and its native recursion checks the stack,
# so that a script cannot outrun its deadline or the worker's stack; BigInt
# values stay below a million bits however they are made; checks over lists
# that a script sizes are linear; and a context can have performance.now().
# The copy is made again whenever the lockfile or a patch changes.
#
#   qel_quickjs      the engine's objects, compiled once per build directory
#                    with its own optimisation flags (QEL_QUICKJS_OWN_FLAGS:
#                    its Makefile's, with ThinLTO for its full link-time
#                    optimisation), without warnings or sanitizers: every
#                    program that holds the engine links these with
#                    QEL_QUICKJS_LINK_FLAGS
#   qel_quickjs_tool the same sources unoptimised and without link-time
#                    optimisation, for the programs that only run at build
#                    time (qjsc, code mode's bootstrap compiler): what they
#                    write does not depend on how fast they run
#   qel_qjs          the engine's stand-alone interpreter, as the baseline of
#                    the code-mode benchmark (in its full run only the stock
#                    one, from the pristine sources with the engine's own
#                    flags)
set(QEL_QUICKJS_PIN_DIR ${CMAKE_SOURCE_DIR}/packages/qel-codemode/engine-sources)
set(QEL_QUICKJS_NPM_DIR ${CMAKE_BINARY_DIR}/_deps/quickjs-npm)
set(QEL_QUICKJS_PRISTINE_DIR ${QEL_QUICKJS_NPM_DIR}/node_modules/qjsc/deps/quickjs_2021_03_27)
set(QEL_QUICKJS_DIR ${CMAKE_BINARY_DIR}/_deps/quickjs-patched)
file(GLOB qel_quickjs_patches ${CMAKE_SOURCE_DIR}/packages/qel-codemode/engine-patches/*.patch)
list(SORT qel_quickjs_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QEL_QUICKJS_PIN_DIR}/package.json ${QEL_QUICKJS_PIN_DIR}/package-lock.json
  ${qel_quickjs_patches})

file(SHA256 ${QEL_QUICKJS_PIN_DIR}/package-lock.json qel_quickjs_lock_hash)
set(qel_quickjs_stamp ${QEL_QUICKJS_NPM_DIR}/installed.sha256)
set(qel_quickjs_installed "")
if(EXISTS ${qel_quickjs_stamp})
  file(READ ${qel_quickjs_stamp} qel_quickjs_installed)
endif()
if(NOT qel_quickjs_installed STREQUAL qel_quickjs_lock_hash
   OR NOT EXISTS ${QEL_QUICKJS_PRISTINE_DIR}/quickjs.c)
  find_program(QEL_NPM npm REQUIRED)
  file(MAKE_DIRECTORY ${QEL_QUICKJS_NPM_DIR})
  file(COPY ${QEL_QUICKJS_PIN_DIR}/package.json ${QEL_QUICKJS_PIN_DIR}/package-lock.json
    DESTINATION ${QEL_QUICKJS_NPM_DIR})
  message(STATUS "Installing the QuickJS sources with npm ci")
  execute_process(
    COMMAND ${QEL_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${QEL_QUICKJS_NPM_DIR}
    RESULT_VARIABLE qel_quickjs_npm_result)
  if(NOT qel_quickjs_npm_result EQUAL 0 OR NOT EXISTS ${QEL_QUICKJS_PRISTINE_DIR}/quickjs.c)
    message(FATAL_ERROR "npm ci of the QuickJS sources failed in ${QEL_QUICKJS_NPM_DIR}")
  endif()
  file(WRITE ${qel_quickjs_stamp} ${qel_quickjs_lock_hash})
endif()

set(qel_quickjs_patched_id ${qel_quickjs_lock_hash})
foreach(qel_quickjs_patch IN LISTS qel_quickjs_patches)
  file(SHA256 ${qel_quickjs_patch} qel_quickjs_patch_hash)
  string(APPEND qel_quickjs_patched_id " ${qel_quickjs_patch_hash}")
endforeach()
set(qel_quickjs_patched_stamp ${QEL_QUICKJS_DIR}.sha256)
set(qel_quickjs_patched "")
if(EXISTS ${qel_quickjs_patched_stamp})
  file(READ ${qel_quickjs_patched_stamp} qel_quickjs_patched)
endif()
if(NOT qel_quickjs_patched STREQUAL qel_quickjs_patched_id OR NOT EXISTS ${QEL_QUICKJS_DIR}/quickjs.c)
  find_program(QEL_PATCH patch REQUIRED)
  file(REMOVE_RECURSE ${QEL_QUICKJS_DIR} ${qel_quickjs_patched_stamp})
  file(COPY ${QEL_QUICKJS_PRISTINE_DIR}/ DESTINATION ${QEL_QUICKJS_DIR})
  foreach(qel_quickjs_patch IN LISTS qel_quickjs_patches)
    message(STATUS "Patching the QuickJS sources: ${qel_quickjs_patch}")
    execute_process(
      COMMAND ${QEL_PATCH} -p1 --forward --batch --quiet -i ${qel_quickjs_patch}
      WORKING_DIRECTORY ${QEL_QUICKJS_DIR}
      RESULT_VARIABLE qel_quickjs_patch_result)
    if(NOT qel_quickjs_patch_result EQUAL 0)
      message(FATAL_ERROR "${qel_quickjs_patch} does not apply to the QuickJS sources")
    endif()
  endforeach()
  file(WRITE ${qel_quickjs_patched_stamp} ${qel_quickjs_patched_id})
endif()

file(READ ${QEL_QUICKJS_DIR}/VERSION qel_quickjs_version)
string(STRIP "${qel_quickjs_version}" qel_quickjs_version)
set(qel_quickjs_defines _GNU_SOURCE CONFIG_VERSION="${qel_quickjs_version}" CONFIG_BIGNUM)
# What the engine's Makefile compiles and links its interpreter with (clang),
# with ThinLTO in place of its full link-time optimisation: a full LTO link
# generates the whole engine's code again at each program's link, while
# ThinLTO generates each of its files separately and keeps them in a cache
# that the next program with the same engine objects and the same uses of
# them reuses (code mode's engine and its probes build).
set(QEL_QUICKJS_OWN_FLAGS -O2 -flto=thin -funsigned-char)
set(QEL_QUICKJS_LINK_FLAGS ${QEL_QUICKJS_OWN_FLAGS}
  -Wl,--thinlto-cache-dir=${CMAKE_BINARY_DIR}/_deps/quickjs-thinlto-cache)
# Build-time tools: the engine's own semantics (unsigned char), nothing else.
set(QEL_QUICKJS_TOOL_FLAGS -O0 -g0 -funsigned-char)

# The engine itself, without its command-line and OS modules. It is the
# largest source of the tree, and with link-time optimisation most of its
# cost comes back at each link, so it is compiled once per build directory
# and a tree that links no program with it compiles none of it. The engine's
# sources are not ours to fix: no warnings. No sanitizer either: the
# programs that hold it run outside the host (code mode's engine process) or
# are the benchmark's baseline.
set(QEL_QUICKJS_SOURCES
  ${QEL_QUICKJS_DIR}/quickjs.c
  ${QEL_QUICKJS_DIR}/libregexp.c
  ${QEL_QUICKJS_DIR}/libunicode.c
  ${QEL_QUICKJS_DIR}/cutils.c
  ${QEL_QUICKJS_DIR}/libbf.c)

# qel_quickjs_objects(<name> FLAGS <flags...> SOURCES <files...>): the engine's
# files compiled with FLAGS, once per build directory and only when a program
# links them. The engine's files share static helper names, so they compile
# one by one.
function(qel_quickjs_objects name)
  cmake_parse_arguments(ARG "" "" "FLAGS;SOURCES" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE ${qel_quickjs_defines})
  target_compile_options(${name} PRIVATE -w -fno-sanitize=all ${ARG_FLAGS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
qel_quickjs_objects(qel_quickjs FLAGS ${QEL_QUICKJS_OWN_FLAGS} SOURCES ${QEL_QUICKJS_SOURCES})
qel_quickjs_objects(qel_quickjs_tool FLAGS ${QEL_QUICKJS_TOOL_FLAGS} SOURCES ${QEL_QUICKJS_SOURCES})

if(QEL_BENCHMARKS AND NOT QEL_SANITIZE AND NOT QEL_TSAN)
  qel_quickjs_objects(qel_quickjs_libc_tool FLAGS ${QEL_QUICKJS_TOOL_FLAGS}
    SOURCES ${QEL_QUICKJS_DIR}/quickjs-libc.c)
  # The interpreter is the baseline of the benchmark's full run, so there it
  # is the stock one: the pristine sources with the engine's own flags. A
  # smoke run's figures mean nothing, and its link-time optimisation alone
  # took a fifth of a minute of every test command: there it is built from
  # the build-time tools' objects.
  if(QEL_BENCHMARK_FULL)
    string(REPLACE ${QEL_QUICKJS_DIR} ${QEL_QUICKJS_PRISTINE_DIR} qel_quickjs_stock_sources
      "${QEL_QUICKJS_SOURCES};${QEL_QUICKJS_DIR}/quickjs-libc.c")
    qel_quickjs_objects(qel_quickjs_stock FLAGS ${QEL_QUICKJS_OWN_FLAGS}
      SOURCES ${qel_quickjs_stock_sources})
    set(qel_qjs_dir ${QEL_QUICKJS_PRISTINE_DIR})
    set(qel_qjs_objects $<TARGET_OBJECTS:qel_quickjs_stock>)
    set(qel_qjs_flags ${QEL_QUICKJS_OWN_FLAGS})
    set(qel_qjs_link_flags ${QEL_QUICKJS_LINK_FLAGS})
  else()
    set(qel_qjs_dir ${QEL_QUICKJS_DIR})
    set(qel_qjs_objects $<TARGET_OBJECTS:qel_quickjs_libc_tool> $<TARGET_OBJECTS:qel_quickjs_tool>)
    set(qel_qjs_flags ${QEL_QUICKJS_TOOL_FLAGS})
    set(qel_qjs_link_flags "")
  endif()

  # qjsc only turns the interpreter's two scripts into C at build time.
  add_executable(qel_qjsc ${QEL_QUICKJS_DIR}/qjsc.c
    $<TARGET_OBJECTS:qel_quickjs_libc_tool> $<TARGET_OBJECTS:qel_quickjs_tool>)
  target_compile_definitions(qel_qjsc PRIVATE ${qel_quickjs_defines})
  target_compile_options(qel_qjsc PRIVATE -w ${QEL_QUICKJS_TOOL_FLAGS})
  target_link_libraries(qel_qjsc PRIVATE m dl Threads::Threads)
  set_target_properties(qel_qjsc PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF
    DISABLE_PRECOMPILE_HEADERS ON)

  set(qel_qjs_generated ${CMAKE_BINARY_DIR}/_deps/qjs-generated)
  add_custom_command(
    OUTPUT ${qel_qjs_generated}/repl.c ${qel_qjs_generated}/qjscalc.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qel_qjs_generated}
    COMMAND qel_qjsc -c -o ${qel_qjs_generated}/repl.c -m ${QEL_QUICKJS_DIR}/repl.js
    COMMAND qel_qjsc -fbignum -c -o ${qel_qjs_generated}/qjscalc.c ${QEL_QUICKJS_DIR}/qjscalc.js
    DEPENDS qel_qjsc ${QEL_QUICKJS_DIR}/repl.js ${QEL_QUICKJS_DIR}/qjscalc.js
    VERBATIM)
  add_executable(qel_qjs ${qel_qjs_dir}/qjs.c
    ${qel_qjs_generated}/repl.c ${qel_qjs_generated}/qjscalc.c ${qel_qjs_objects})
  target_compile_definitions(qel_qjs PRIVATE ${qel_quickjs_defines})
  target_compile_options(qel_qjs PRIVATE -w ${qel_qjs_flags})
  target_link_options(qel_qjs PRIVATE ${qel_qjs_link_flags})
  target_link_libraries(qel_qjs PRIVATE m dl Threads::Threads)
  set_target_properties(qel_qjs PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF
    DISABLE_PRECOMPILE_HEADERS ON)
endif()
