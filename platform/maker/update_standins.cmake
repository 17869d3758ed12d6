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

# The stand-ins' contract tests live with the other maker tests.
function(maker_link_update_standin_tests)
  if(TARGET test_platform_maker)
    target_link_libraries(test_platform_maker PRIVATE maker_tobrel maker_paskin)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL maker_link_update_standin_tests)
