# Embedding files into the executable, and reading the string constants of a header as
# data. The build passes every constant of the deployment identity and of the release facts
# to tools/embed, so the tool needs none of the site's code and a file may name any of them.

# headerConstants sets var to a list of Name=Value, one for each string constant of header
# written as `inline constexpr std::string_view Name = "..." "...";`. The literals of a
# constant are joined; a literal with a backslash escape stops the build, since its value
# would need C++ to read.
function(headerConstants var header)
  file(READ ${header} text)
  string(REGEX MATCHALL "inline constexpr std::string_view [A-Za-z0-9_]+ =[^;]*" constants
         "${text}")
  set(pairs)
  foreach(constant IN LISTS constants)
    string(REGEX MATCH "std::string_view ([A-Za-z0-9_]+) =(.*)" _ "${constant}")
    set(name ${CMAKE_MATCH_1})
    set(literals "${CMAKE_MATCH_2}")
    if(NOT literals MATCHES "^[ \n]*(\"[^\"\\\\]*\"[ \n]*)+$")
      message(FATAL_ERROR "${header}: constant ${name} is not plain string literals")
    endif()
    string(REGEX REPLACE "\"[ \n]*\"" "" literals "${literals}")
    string(REGEX REPLACE "^[ \n]*\"(.*)\"[ \n]*$" "\\1" value "${literals}")
    list(APPEND pairs "${name}=${value}")
  endforeach()
  set(${var} ${pairs} PARENT_SCOPE)
endfunction()

# headerConstant sets var to the value of the string constant name in header.
function(headerConstant var header name)
  headerConstants(pairs ${header})
  foreach(pair IN LISTS pairs)
    if(pair MATCHES "^${name}=(.*)$")
      set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${header} defines no string constant ${name}")
endfunction()

# The deployment identity and the release facts, the headers whose constants files use.
set(QV_IDENTITY_HEADER ${CMAKE_CURRENT_LIST_DIR}/../internal/identity/identity.h)
set(QV_EMBED_CONSTANTS ${QV_IDENTITY_HEADER}
                       ${CMAKE_CURRENT_LIST_DIR}/../internal/site/release.h)

# embedFiles(OUTPUT file DIR dir [TOOL target] [COMMENT text]) makes the command that
# writes OUTPUT, a C++ source defining site::lookupEmbedded over every file of dir (not its
# subdirectories), with every @Name@ replaced by that constant of the identity and release
# headers. TOOL is the embed executable's target, embed unless given. Adding a file to dir
# adds it to the build.
function(embedFiles)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;DIR;TOOL;COMMENT" "")
  if(NOT arg_TOOL)
    set(arg_TOOL embed)
  endif()
  if(NOT arg_COMMENT)
    set(arg_COMMENT "Embedding the files of ${arg_DIR}")
  endif()
  file(GLOB names LIST_DIRECTORIES false RELATIVE ${arg_DIR} CONFIGURE_DEPENDS ${arg_DIR}/*)
  list(SORT names)
  set(defines)
  foreach(header IN LISTS QV_EMBED_CONSTANTS)
    headerConstants(pairs ${header})
    foreach(pair IN LISTS pairs)
      list(APPEND defines "-D${pair}")
    endforeach()
  endforeach()
  set(paths ${names})
  list(TRANSFORM paths PREPEND ${arg_DIR}/)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${arg_TOOL} ${arg_OUTPUT} ${arg_DIR} ${defines} ${names}
    DEPENDS ${arg_TOOL} ${paths} ${QV_EMBED_CONSTANTS}
    COMMENT "${arg_COMMENT}"
    VERBATIM)
endfunction()
