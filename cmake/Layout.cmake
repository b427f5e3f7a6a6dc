# Folder rules of the build.
#
#  <folder>/*.cpp              sources of the library that owns the folder
#  <folder>/tests/*_test.cpp   one GoogleTest executable per file (own process,
#                              so process-wide records start fresh per file)
#  <folder>/tests/support/*.cpp  helpers linked into every test of the folder
#  <folder>/tests/plugins/*.cpp  one test plug-in per file, built as <name>.dll
#                              in <build>/testplugins/<folder-id>/
#  <folder>/tests/extra.cmake  optional, included after the rules above
#  <folder>/fuzz/*_fuzz.cpp    libFuzzer targets (KT_FUZZ=ON, clang)
#
# Every header is included by its path from the repository root.
#
# A library or plug-in is declared with the folders it is made of; only the
# folders that exist take part. A library none of whose folders exists is
# not built, and the libraries that name it as a link leave it out, so a
# subsystem joins the build the moment its folder appears. The tests and fuzz
# targets of every folder that took part are gathered the same way
# (kt_folder_tests, kt_folder_fuzz), and KT_ALL_LIBS lists the libraries
# that were built, in the form tests and tools link.
#
# A deliverable declared with EXPORTS <version script> is built twice from
# one set of objects: the production library, which exports only the names
# of its script, in <build>/deliverables/, and a test form of the same name
# and soname, which hides nothing and adds the test-control sources of
# <folder>/testctl/*.cpp, in <build>/lib/. The deliverables link each other's
# production forms; tests, benchmarks, fuzz targets and the demonstration
# job link the test forms (KT_ALL_LIBS), and a production library loaded
# into such a process (the plug-in's blockkit) is the test form already
# loaded under the same soname.

set(KT_ROOT ${CMAKE_SOURCE_DIR})
# Tests run with TARVEX_TMPDIR pointing here.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp)

function(kt_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${KT_ROOT}/${dir}/*.cpp ${KT_ROOT}/${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# The folders of the list that exist in the checkout.
function(kt_existing_dirs out)
  set(present)
  foreach(dir ${ARGN})
    if(IS_DIRECTORY ${KT_ROOT}/${dir})
      list(APPEND present ${dir})
    endif()
  endforeach()
  set(${out} ${present} PARENT_SCOPE)
endfunction()

# Link items without the project libraries that were not built.
function(kt_present_links out)
  get_property(skipped GLOBAL PROPERTY KT_SKIPPED_LIBS)
  set(kept)
  foreach(item ${ARGN})
    if(NOT item IN_LIST skipped)
      list(APPEND kept ${item})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Records the folders that took part, for the tests and fuzz targets.
function(kt_record_dirs name)
  set_property(GLOBAL APPEND PROPERTY KT_BUILT_DIRS ${ARGN})
  if(TARGET ${name}_testing)
    set_property(GLOBAL APPEND PROPERTY KT_BUILT_LIBS ${name}_testing)
  else()
    set_property(GLOBAL APPEND PROPERTY KT_BUILT_LIBS ${name})
  endif()
endfunction()

# Link items with each deliverable replaced by its test form.
function(kt_testing_links out)
  set(mapped)
  foreach(item ${ARGN})
    if(TARGET ${item}_testing)
      list(APPEND mapped ${item}_testing)
    else()
      list(APPEND mapped ${item})
    endif()
  endforeach()
  set(${out} ${mapped} PARENT_SCOPE)
endfunction()


function(kt_stub_source out name)
  set(stub ${CMAKE_BINARY_DIR}/stub/${name}_empty.cpp)
  file(WRITE ${stub} "// ${name}: no sources yet\n")
  set(${out} ${stub} PARENT_SCOPE)
endfunction()

function(kt_library name)
  cmake_parse_arguments(A "" "EXPORTS" "DIRS;LINKS" ${ARGN})
  kt_existing_dirs(dirs ${A_DIRS})
  if(NOT dirs)
    set_property(GLOBAL APPEND PROPERTY KT_SKIPPED_LIBS ${name})
    message(STATUS "${name}: no folder of ${A_DIRS} in the checkout; not built")
    return()
  endif()
  kt_present_links(links ${A_LINKS})
  kt_sources(src ${dirs})
  if(NOT src)
    kt_stub_source(src ${name})
  endif()
  if(NOT A_EXPORTS)
    add_library(${name} SHARED ${src})
    target_include_directories(${name} PUBLIC ${KT_ROOT})
    target_link_libraries(${name} PUBLIC ${links} Threads::Threads)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    kt_record_dirs(${name} ${dirs})
    return()
  endif()
  add_library(${name}_objects OBJECT ${src})
  target_include_directories(${name}_objects PUBLIC ${KT_ROOT})
  target_link_libraries(${name}_objects PRIVATE ${links})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${KT_ROOT})
  target_link_libraries(${name} PUBLIC ${links} Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,--version-script=${KT_ROOT}/${A_EXPORTS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/deliverables
    LINK_DEPENDS ${KT_ROOT}/${A_EXPORTS})
  list(TRANSFORM dirs APPEND /testctl OUTPUT_VARIABLE testctl_dirs)
  kt_sources(testctl ${testctl_dirs})
  kt_testing_links(test_links ${links})
  add_library(${name}_testing SHARED $<TARGET_OBJECTS:${name}_objects> ${testctl})
  target_include_directories(${name}_testing PUBLIC ${KT_ROOT})
  target_link_libraries(${name}_testing PUBLIC ${test_links} Threads::Threads)
  set_target_properties(${name}_testing PROPERTIES
    OUTPUT_NAME ${name} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  kt_record_dirs(${name} ${dirs})
endfunction()

# A model plug-in: the sources go into an object library (so that tests can
# link them directly, with the test forms of the libraries) and into
# <build>/BlockmodelInterfaces/<name>.dll, which links the production forms
# and, with EXPORTS, exports only the names of that version script. The
# plug-in file is built even when none of its folders exists yet (the loader
# skips a plug-in without entry points).
function(kt_plugin name)
  cmake_parse_arguments(A "" "EXPORTS" "DIRS;LINKS" ${ARGN})
  kt_existing_dirs(dirs ${A_DIRS})
  kt_present_links(links ${A_LINKS})
  kt_testing_links(test_links ${links})
  kt_sources(src ${dirs})
  if(NOT src)
    kt_stub_source(src ${name})
  endif()
  add_library(${name}_objects OBJECT ${src})
  target_include_directories(${name}_objects PUBLIC ${KT_ROOT})
  target_link_libraries(${name}_objects PUBLIC ${test_links} Threads::Threads)
  add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} PRIVATE ${links} Threads::Threads)
  if(A_EXPORTS)
    target_link_options(${name} PRIVATE -Wl,--version-script=${KT_ROOT}/${A_EXPORTS})
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${KT_ROOT}/${A_EXPORTS})
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/BlockmodelInterfaces)
  set_property(GLOBAL APPEND PROPERTY KT_BUILT_DIRS ${dirs})
endfunction()

# The tests of every folder that took part in a library or plug-in. A test
# run starts by emptying their temporary folder: many tests name their files
# by process id, and a folder kept from run to run grew by every run's files
# (about 140 MB a run); what a failing test leaves stays until the next run.
function(kt_folder_tests)
  add_test(NAME kt_tmpdir_empty
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${CMAKE_BINARY_DIR}/tmp -P ${KT_ROOT}/cmake/EmptyFolder.cmake)
  set_tests_properties(kt_tmpdir_empty PROPERTIES FIXTURES_SETUP kt_tmpdir)
  get_property(dirs GLOBAL PROPERTY KT_BUILT_DIRS)
  foreach(dir ${dirs})
    kt_tests(${dir})
  endforeach()
endfunction()

# The fuzz targets of every folder that took part.
function(kt_folder_fuzz)
  get_property(dirs GLOBAL PROPERTY KT_BUILT_DIRS)
  foreach(dir ${dirs})
    kt_fuzz(${dir})
  endforeach()
endfunction()

function(kt_tests dir)
  if(NOT EXISTS ${KT_ROOT}/${dir}/tests)
    return()
  endif()
  string(REPLACE "/" "_" id ${dir})
  file(GLOB support CONFIGURE_DEPENDS ${KT_ROOT}/${dir}/tests/support/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${KT_ROOT}/${dir}/tests/*_test.cpp)
  set(libs ${KT_ALL_LIBS})
  if(dir MATCHES "^camera/" AND TARGET camera_objects)
    list(APPEND libs camera_objects)
  endif()
  if(support)
    add_library(${id}_testsupport STATIC ${support})
    target_link_libraries(${id}_testsupport PUBLIC ${libs} GTest::gtest GTest::gmock)
    set(libs ${id}_testsupport)
  endif()
  set(plugin_dir ${CMAKE_BINARY_DIR}/testplugins/${id})
  file(GLOB plugins CONFIGURE_DEPENDS ${KT_ROOT}/${dir}/tests/plugins/*.cpp)
  set(plugin_targets)
  foreach(p ${plugins})
    get_filename_component(stem ${p} NAME_WE)
    add_library(${id}_plugin_${stem} MODULE ${p})
    target_link_libraries(${id}_plugin_${stem} PRIVATE ${KT_ALL_LIBS})
    set_target_properties(${id}_plugin_${stem} PROPERTIES
      PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${stem}
      LIBRARY_OUTPUT_DIRECTORY ${plugin_dir})
    list(APPEND plugin_targets ${id}_plugin_${stem})
  endforeach()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(target ${id}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      KT_SOURCE_DIR="${KT_ROOT}"
      KT_BINARY_DIR="${CMAKE_BINARY_DIR}"
      KT_TESTDATA_DIR="${KT_ROOT}/testdata"
      KT_PLUGIN_DIR="${plugin_dir}")
    if(plugin_targets)
      add_dependencies(${target} ${plugin_targets})
    endif()
    if(TARGET camera)
      add_dependencies(${target} camera)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "TARVEX_TMPDIR=${CMAKE_BINARY_DIR}/tmp" FIXTURES_REQUIRED kt_tmpdir)
  endforeach()
  if(EXISTS ${KT_ROOT}/${dir}/tests/extra.cmake)
    include(${KT_ROOT}/${dir}/tests/extra.cmake)
  endif()
endfunction()

function(kt_fuzz dir)
  if(NOT IS_DIRECTORY ${KT_ROOT}/${dir}/fuzz)
    return()
  endif()
  file(GLOB targets CONFIGURE_DEPENDS ${KT_ROOT}/${dir}/fuzz/*_fuzz.cpp)
  set(libs ${KT_ALL_LIBS})
  if(dir MATCHES "^camera/" AND TARGET camera_objects)
    list(APPEND libs camera_objects)
  endif()
  foreach(f ${targets})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${stem} PRIVATE ${libs})
    target_compile_definitions(${stem} PRIVATE KT_SOURCE_DIR="${KT_ROOT}")
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    # a target that loads the camera plug-in as the host does needs it built
    if(dir MATCHES "^camera/" AND TARGET camera)
      add_dependencies(${stem} camera)
    endif()
  endforeach()
endfunction()
