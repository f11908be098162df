# Headers nearly every C++ file includes (the JSON library comes in through the command
# surface), which halves the build. They are precompiled once for all modules and once for all
# tests (with GoogleTest): a precompiled header is well over 100 MB, and one per target filled
# small disks.
option(MORVANE_PCH "Precompile the common heavy headers" ON)
set(MORVANE_PCH_HEADERS
    "$<$<COMPILE_LANGUAGE:CXX>:<nlohmann/json.hpp>>" "$<$<COMPILE_LANGUAGE:CXX>:<string>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<vector>>" "$<$<COMPILE_LANGUAGE:CXX>:<memory>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<functional>>" "$<$<COMPILE_LANGUAGE:CXX>:<optional>>")
if(MORVANE_PCH)
  set(MORVANE_PCH_SOURCE ${CMAKE_BINARY_DIR}/morvane_pch.cpp)
  file(CONFIGURE OUTPUT ${MORVANE_PCH_SOURCE}
       CONTENT "// The precompiled headers are built with this empty file.\n")
  add_library(morvane_pch OBJECT ${MORVANE_PCH_SOURCE})
  target_precompile_headers(morvane_pch PRIVATE ${MORVANE_PCH_HEADERS})
endif()

# morvane_module(NAME SOURCES ... DEPS ... [PKG ...])
#   One static library per folder under src/, named morvane_<NAME>, with src/ on the include
#   path so headers are included as "module/header.hpp". PKG names pkg-config modules.
function(morvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(morvane_${name} STATIC ${M_SOURCES})
  target_include_directories(morvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(morvane_${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(MORVANE_PCH)
    target_precompile_headers(morvane_${name} REUSE_FROM morvane_pch)
  endif()
  foreach(pkg ${M_PKG})
    string(MAKE_C_IDENTIFIER "${pkg}" id)
    if(NOT TARGET PkgConfig::${id})
      pkg_check_modules(${id} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(morvane_${name} PUBLIC PkgConfig::${id})
  endforeach()
endfunction()

# morvane_test(NAME SOURCES ... LIBS ...)
#   One GoogleTest binary per module, registered with CTest under the label "unit".
function(morvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(MORVANE_PCH)
    if(NOT TARGET morvane_test_pch)
      add_library(morvane_test_pch OBJECT ${MORVANE_PCH_SOURCE})
      target_link_libraries(morvane_test_pch PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(morvane_test_pch PRIVATE ${MORVANE_PCH_HEADERS}
                                "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
    endif()
    target_precompile_headers(test_${name} REUSE_FROM morvane_test_pch)
  endif()
  # Tests that need services (a sound server, a window) carry their own label instead of "unit".
  if(T_LABELS)
    set(labels ${T_LABELS})
  else()
    set(labels unit)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS "${labels}" ENVIRONMENT "MORVANE_TEST=1")
endfunction()
