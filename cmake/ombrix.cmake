# Compiler settings and small helpers shared by every directory.

add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
                    -fno-strict-aliasing)
# Source paths in log lines and assertion texts are relative to src/.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/src/=)
add_compile_definitions(_GNU_SOURCE)

if(TU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tu_add_library(name SOURCES...): a shared library with hidden symbols; exported ones carry TU_EXPORT.
function(tu_add_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE TU_BUILDING_LIBRARY)
endfunction()

# tu_add_gtest(name LABELS l1 l2 SOURCES a.cc b.cc LIBS x y)
# One GoogleTest binary registered with CTest as one test per suite run.
function(tu_add_gtest name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1500)
endfunction()

find_package(Threads REQUIRED)

# tu_add_module(name SOURCES...): a loadable module <name>.so, opened by name through libltdl.
# Its entry points are exported with C linkage under module_<name>_LTX_ (see core/module.h).
function(tu_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden
                                           CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE tunracore ${M_LIBS})
endfunction()
