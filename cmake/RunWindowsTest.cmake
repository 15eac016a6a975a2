# Runs one Windows test program under the emulator (Wine) for CTest, with its
# output in a file that is printed afterwards:
#   cmake -DEMULATOR=<wine> -DPROGRAM=<test.exe> -DLOG=<file> -P RunWindowsTest.cmake
# Helper processes the system starts for a test and keeps for a while (the
# pseudo console's host, for one) inherit the test's standard handles; on a
# pipe they would hold CTest until its time-out, on a file they hold nothing.
execute_process(COMMAND ${EMULATOR} ${PROGRAM}
                OUTPUT_FILE ${LOG} ERROR_FILE ${LOG}
                RESULT_VARIABLE result)
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${LOG})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
