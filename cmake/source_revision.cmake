# sourceRevision sets commitVar to the commit checked out in dir (40 hexadecimal digits, all
# zeros outside a Git checkout) and epochVar to its commit time in seconds since 1970, or
# to SOURCE_DATE_EPOCH when that is set (0 when neither is known). Builds of one revision
# thus carry the same times, whatever the clock says.
function(sourceRevision commitVar epochVar dir)
  set(commit "0000000000000000000000000000000000000000")
  set(epoch "0")

  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                    WORKING_DIRECTORY "${dir}"
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_result ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                    WORKING_DIRECTORY "${dir}"
                    OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE committed_result ERROR_QUIET)
    if(head_result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      string(LENGTH "${head}" head_length)
      if(head_length EQUAL 40)
        set(commit "${head}")
        if(committed_result EQUAL 0 AND committed MATCHES "^[0-9]+$")
          set(epoch "${committed}")
        endif()
      endif()
    endif()
  endif()

  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(${commitVar} "${commit}" PARENT_SCOPE)
  set(${epochVar} "${epoch}" PARENT_SCOPE)
endfunction()

# formatEpoch sets var to the time epoch (seconds since 1970) in UTC, formatted as
# string(TIMESTAMP) formats, which takes SOURCE_DATE_EPOCH for the time when it is set.
function(formatEpoch var epoch format)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP formatted "${format}" UTC)
  set(${var} "${formatted}" PARENT_SCOPE)
endfunction()
