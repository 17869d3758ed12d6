# The common library "Tobrel" and the screen engine "Paskin" that the update program links
# against. Tobrel's zip extraction is the agent's zip reader, linked in and kept private
# (--exclude-libs), so the program's own copy of the agent code never meets it.
add_library(maker_tobrel SHARED ${CMAKE_CURRENT_LIST_DIR}/tobrel/Tobrel.cpp)
set_target_properties(maker_tobrel PROPERTIES OUTPUT_NAME Tobrel CXX_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(maker_tobrel PUBLIC maker_headers PRIVATE agent_core)
target_link_options(maker_tobrel PRIVATE -Wl,--exclude-libs,ALL)

add_library(maker_paskin SHARED ${CMAKE_CURRENT_LIST_DIR}/paskin/Paskin.cpp)
set_target_properties(maker_paskin PROPERTIES OUTPUT_NAME Paskin CXX_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(maker_paskin PUBLIC maker_headers)

# The update-repository library "Wenlo" (HTTPS through OpenSSL) and the network-control library
# "Nimbrel", which the update program links against.
find_package(OpenSSL REQUIRED)
add_library(maker_wenlo SHARED ${CMAKE_CURRENT_LIST_DIR}/wenlo/Wenlo.cpp)
set_target_properties(maker_wenlo PROPERTIES OUTPUT_NAME Wenlo CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(maker_wenlo PUBLIC maker_headers PRIVATE OpenSSL::SSL OpenSSL::Crypto)

add_library(maker_nimbrel SHARED ${CMAKE_CURRENT_LIST_DIR}/nimbrel/Nimbrel.cpp)
set_target_properties(maker_nimbrel PROPERTIES OUTPUT_NAME Nimbrel CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(maker_nimbrel PUBLIC maker_headers)

# The cash-dispenser driver "PZCdmDrv.dll", loaded by name; a variant without CDM_GetVersion in
# bin/maker-variants/cdm-noversion/.
function(add_pzcdm target dir)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/pzcdm/PZCdmDrv.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME PZCdmDrv CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(dir)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/maker-variants/${dir})
  endif()
  target_link_libraries(${target} PRIVATE maker_headers)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()
add_pzcdm(maker_pzcdm "")
add_pzcdm(maker_pzcdm_noversion cdm-noversion PZCDM_WITHOUT_VERSION)
add_dependencies(maker_standins maker_pzcdm maker_pzcdm_noversion)

# The stand-ins' contract tests live with the other maker tests.
function(maker_link_update_standin_tests)
  if(TARGET test_platform_maker)
    target_link_libraries(test_platform_maker PRIVATE maker_tobrel maker_paskin maker_wenlo maker_nimbrel)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL maker_link_update_standin_tests)
