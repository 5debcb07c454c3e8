# Helpers shared by every folder.

if(KORVALUNE_SANITIZE)
  string(REPLACE ";" "," _san "${KORVALUNE_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  # These builds are only tested, never shipped: their executables are not position-independent,
  # so a process starts without relocating the binary's data first. The suites start the test
  # binaries and the program hundreds of times, and each start relocated about a million
  # pointers first (a quarter of the command-line suite's CPU time under ASan).
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  if("thread" IN_LIST KORVALUNE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns on every atomic_thread_fence (Boost.Asio has some) that TSan does not model;
    # the warning is about the tool, not our code.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Every unit compiles with -pthread, which some pkg-config packages add to their users' flags
# (pango, re2): one precompiled header then fits every target.
add_compile_options(-pthread)

# The lock-rank check (base/lock_rank.h) in debug and sanitizer builds. Defined for every unit
# of the build alike: it changes the layout of base::Mutex.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR KORVALUNE_SANITIZE)
  add_compile_definitions(KORVALUNE_LOCK_RANKS)
endif()

# The linker, when not the compiler's default: lld or mold link the large test binaries in a
# fraction of the time (CMake 3.25 has no CMAKE_LINKER_TYPE).
if(KORVALUNE_LINKER)
  add_link_options(-fuse-ld=${KORVALUNE_LINKER})
endif()

# The third-party headers most units parse, precompiled once for the whole build
# (KORVALUNE_PCH): JSON (through base/json.h), fmt and the common standard headers, with
# GoogleTest too for the targets that link it. A few small targets build them, one per kind of
# user (GoogleTest or not, compiled at KORVALUNE_TEST_OPTIMIZE or not: a precompiled header
# keeps the optimisation it was built with), and every other target reuses one: a header per
# target cost more than the parses it saved.
set(KORVALUNE_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
set(KORVALUNE_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# Warnings are errors on our code. clang also checks the lock annotations as it compiles
# (base/thread_annotations.h), lock order included; g++ has no such analysis. Every target of
# ours calls this once its sources and links are set; it also takes the precompiled header
# (korvalune_precompiled_headers).
function(korvalune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
  if(KORVALUNE_PCH)
    set_property(GLOBAL APPEND PROPERTY KORVALUNE_PCH_USERS ${target})
  endif()
endfunction()

# Called once every target is defined (the end of the top-level CMakeLists.txt): gives each
# target of ours the precompiled header of its kind.
function(korvalune_precompiled_headers)
  if(NOT KORVALUNE_PCH)
    return()
  endif()
  get_property(_users GLOBAL PROPERTY KORVALUNE_PCH_USERS)
  foreach(target ${_users})
    get_target_property(_links ${target} LINK_LIBRARIES)
    get_target_property(_options ${target} COMPILE_OPTIONS)
    if(_options MATCHES "-fsanitize=fuzzer")
      # Coverage instrumentation is a target feature clang checks against the header's.
      continue()
    endif()
    set(_kind korvalune_pch)
    set(_headers ${KORVALUNE_PCH_HEADERS})
    set(_extra_links)
    if(_links MATCHES "GTest::|korvalune_test_support|korvalune_e2e_world")
      string(APPEND _kind _test)
      list(APPEND _headers ${KORVALUNE_PCH_TEST_HEADERS})
      set(_extra_links GTest::gmock)
    endif()
    set(_extra_options)
    if(KORVALUNE_TEST_OPTIMIZE AND "${KORVALUNE_TEST_OPTIMIZE}" IN_LIST _options)
      string(APPEND _kind _optimize)
      set(_extra_options ${KORVALUNE_TEST_OPTIMIZE})
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      # Under g++ 12 a precompiled header changes the inlining of optimised code enough to raise
      # false -Warray-bounds in std::string: only the test sources (-O0) take one.
      continue()
    endif()
    if(NOT TARGET ${_kind})
      set(_src ${CMAKE_BINARY_DIR}/generated/${_kind}.cpp)
      file(CONFIGURE OUTPUT ${_src} CONTENT "// Builds a shared precompiled header.\n")
      add_library(${_kind} OBJECT ${_src})
      target_link_libraries(${_kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                                             ${_extra_links})
      target_compile_options(${_kind} PRIVATE ${_extra_options})
      target_precompile_headers(${_kind} PRIVATE ${_headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${_kind})
  endforeach()
endfunction()

# The layer order: the folders under src/, lowest first (cmake/layers.txt). A nested folder
# ("core/voice") is a layer of its own, library korvalune_core_voice; its parent's entry comes
# after all of them. KORVALUNE_LAYER_TARGETS holds the library name of each, in the same order.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/layers.txt KORVALUNE_LAYERS
     REGEX "^[a-z0-9_]+(/[a-z0-9_]+)*$")
set(KORVALUNE_LAYER_TARGETS)
foreach(_layer ${KORVALUNE_LAYERS})
  string(REPLACE "/" "_" _layer_target "korvalune_${_layer}")
  list(APPEND KORVALUNE_LAYER_TARGETS ${_layer_target})
endforeach()

# korvalune_include_root(<target> <scope> <include path prefix> <source dir>)
# Gives the target an include root of its own that holds only the headers of <source dir> (and
# its subfolders, except testing/ and the nested layers, which are libraries of their own), as
# "<prefix>/x.h", through links in the build tree. Users see exactly the headers of the
# libraries they link, never all of src/.
function(korvalune_include_root target scope prefix dir)
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h ${dir}/*.inc)
  file(REMOVE_RECURSE ${_root})
  foreach(h ${_headers})
    set(_nested_layer OFF)
    if(h MATCHES "^([^/]+)/")
      list(FIND KORVALUNE_LAYERS "${prefix}/${CMAKE_MATCH_1}" _nested)
      if(NOT _nested EQUAL -1)
        set(_nested_layer ON)
      endif()
    endif()
    if(NOT h MATCHES "^testing/" AND NOT _nested_layer)
      get_filename_component(_sub ${h} DIRECTORY)
      file(MAKE_DIRECTORY ${_root}/${prefix}/${_sub})
      file(CREATE_LINK ${dir}/${h} ${_root}/${prefix}/${h} SYMBOLIC)
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${_root})
  target_include_directories(${target} ${scope} ${_root})
endfunction()

# Fails unless every korvalune_* library in DEPS sits below <folder> in the layer order and is
# a product library (no *_testing). <folder> may be nested ("core/voice").
function(korvalune_check_deps folder)
  list(FIND KORVALUNE_LAYERS ${folder} _own)
  if(_own EQUAL -1)
    message(FATAL_ERROR "src/${folder} is not listed in cmake/layers.txt")
  endif()
  list(GET KORVALUNE_LAYER_TARGETS ${_own} _own_name)
  foreach(dep ${ARGN})
    if(dep MATCHES "^korvalune_(.+)_testing$")
      message(FATAL_ERROR "${_own_name} links the testing library ${dep}")
    elseif(dep MATCHES "^korvalune_")
      list(FIND KORVALUNE_LAYER_TARGETS ${dep} _dep)
      if(NOT _dep EQUAL -1 AND NOT _dep LESS _own)
        message(FATAL_ERROR "${_own_name} links ${dep}, which is not below it "
                            "in cmake/layers.txt")
      endif()
    endif()
  endforeach()
endfunction()

# korvalune_batches(<target> [<sources that stay out of the batches>...])
# Builds the target as unity batches of KORVALUNE_UNITY_BATCH sources, each batch one unit. A
# batch shares one namespace scope: a source whose file-local names (anonymous namespace,
# static, using, macros) meet another source's is listed and compiles on its own.
function(korvalune_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${KORVALUNE_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes a batched source for a header, and a type of a source's anonymous namespace
    # used in a class for one that every includer would define anew.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  foreach(f ${ARGN})
    if(NOT IS_ABSOLUTE ${f})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "korvalune_batches(${target}): no source ${f}")
    endif()
    set_source_files_properties(${f} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# korvalune_library(<folder> DEPS <libs...> [UNITY_SKIP <sources...>])
# Builds src/<folder>/*.cpp into korvalune_<folder> ("/" in a nested folder becomes "_": core/voice
# is korvalune_core_voice); its headers are included as "<folder>/x.h".
function(korvalune_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;UNITY_SKIP" ${ARGN})
  korvalune_check_deps(${folder} ${ARG_DEPS})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" _name "korvalune_${folder}")
  if(_srcs)
    add_library(${_name} STATIC ${_srcs})
    korvalune_include_root(${_name} PUBLIC ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_name} PUBLIC ${ARG_DEPS})
    korvalune_warnings(${_name})
    if(KORVALUNE_UNITY_LIBS)
      korvalune_batches(${_name} ${ARG_UNITY_SKIP})
    endif()
  else()
    add_library(${_name} INTERFACE)
    korvalune_include_root(${_name} INTERFACE ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvalune_testing_library(<folder> DEPS <libs...>)
# Builds src/<folder>/testing/*.cpp into korvalune_<folder>_testing ("/" in a nested folder
# becomes "_": core/shared's is korvalune_core_shared_testing): simulators and fakes that tests
# and benchmarks link and the product never does. Headers: "<folder>/testing/x.h".
function(korvalune_testing_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;UNITY_SKIP" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" _name "korvalune_${folder}_testing")
  add_library(${_name} STATIC ${_srcs})
  korvalune_include_root(${_name} PUBLIC ${folder}/testing ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${_name} PUBLIC ${ARG_DEPS})
  korvalune_warnings(${_name})
  if(KORVALUNE_UNITY_LIBS)
    korvalune_batches(${_name} ${ARG_UNITY_SKIP})
  endif()
endfunction()

# Fails when <target> links a testing library, directly or through another library.
function(korvalune_check_no_testing target)
  set(_seen)
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t MATCHES "_testing$")
      message(FATAL_ERROR "${target} links the testing library ${_t}")
    endif()
    get_target_property(_links ${_t} LINK_LIBRARIES)
    get_target_property(_interface ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${_links} ${_interface})
      if(TARGET ${l})
        list(APPEND _todo ${l})
      endif()
    endforeach()
  endwhile()
endfunction()

# korvalune_test_sources(<target> [<sources that stay out of the batches>...])
# How the test binary <target> compiles its own sources. At KORVALUNE_TEST_OPTIMIZE (-O0 by
# default): the code under test sits in the libraries, built as the product is, while a test's
# own code spends its compile time in optimisation it does not need. With
# KORVALUNE_UNITY_TESTS, in unity batches (korvalune_batches).
function(korvalune_test_sources target)
  target_compile_options(${target} PRIVATE ${KORVALUNE_TEST_OPTIMIZE})
  if(KORVALUNE_UNITY_TESTS)
    korvalune_batches(${target} ${ARGN})
  endif()
endfunction()

# korvalune_test(<folder> DEPS <libs...> [LABELS <labels...>] [SUBDIRS <folders...>]
#                [UNITY_SKIP <files...>])
# Builds tests/<folder>/*.cpp, and the *.cpp of each of its SUBDIRS, into one test binary,
# registered with CTest. UNITY_SKIP: sources that do not go into a unity batch
# (korvalune_test_sources).
function(korvalune_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;SUBDIRS;UNITY_SKIP" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB _sub_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND _srcs ${_sub_srcs})
  endforeach()
  set(_name test_${folder})
  add_executable(${_name} ${_srcs})
  target_link_libraries(${_name} PRIVATE ${ARG_DEPS} korvalune_test_support GTest::gmock GTest::gtest_main)
  korvalune_warnings(${_name})
  korvalune_test_sources(${_name} ${ARG_UNITY_SKIP})
  add_test(NAME ${folder} COMMAND ${_name} --gtest_brief=1)
  set_tests_properties(${folder} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${folder} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
