# The Windows suite runs under Wine. Wine builds its prefix on first use and
# says so on standard error, so a prefix is made once inside the build tree
# before any test that checks the program's output.
set(wine_env
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)

# The prefix is ready once wineboot's Wine session has ended, so that each
# test starts a session of its own rather than one on its way out.
add_test(NAME wine_prefix
  COMMAND sh -c "\"$0\" wineboot --init && wineserver -w"
          ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)

add_test(NAME exe_needs_only_windows_dlls
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/pe_imports.py
          ${CMAKE_OBJDUMP} $<TARGET_FILE:reference_transfer>)

# Starts the program with each kind of handle a parent can give it as
# standard output.
add_executable(handle_launcher handle_launcher.cpp)
target_link_libraries(handle_launcher
  PRIVATE reference_transfer_options reference_transfer_linking)
add_test(NAME output_handles
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/output_handles.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:handle_launcher>
          $<TARGET_FILE:reference_transfer>
          ${CMAKE_CURRENT_SOURCE_DIR}/report.txt)
list(APPEND program_tests output_handles)

add_test(NAME console_shows_chinese_under_code_page_437
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/console_cp437.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:reference_transfer>
          ${CMAKE_CURRENT_SOURCE_DIR}/report.txt)
list(APPEND program_tests console_shows_chinese_under_code_page_437)

foreach(test wine_prefix ${program_tests})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${wine_env})
  set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION DISPLAY=unset:)
endforeach()
set_tests_properties(${program_tests} PROPERTIES FIXTURES_REQUIRED wine)
