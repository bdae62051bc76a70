# Windows DLLs outside the loader's KnownDLLs list are linked through
# delay-import libraries: the executable's import table names none of them,
# and each is loaded at its first call, after main() has restricted the
# DLL search to System32 (src/cmd/talvane/main.cpp). A DLL named in the
# import table would be looked for in the executable's folder first, where a
# download folder may hold a planted copy (scripts/check-exe refuses that).
#
# tvn_delayed_<name> (for example tvn_delayed_iphlpapi) is an interface
# library to link instead of <name>. Its import library is made at configure
# time from mingw-w64's import library of the same DLL: every function it
# exports, in a .def file, turned into a delay-import library by dlltool;
# mingw-w64's CRT provides the helper that loads the DLL on first call.
set(TVN_DELAYED_DLLS iphlpapi winhttp crypt32 bcrypt comctl32 version)

function(tvn_make_delayed_dll name)
  set(dir ${PROJECT_BINARY_DIR}/delayimp)
  set(def ${dir}/${name}.def)
  set(lib ${dir}/lib${name}_delayed.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
    OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS "${import_lib}")
    message(FATAL_ERROR "no import library of ${name}.dll in the cross toolchain")
  endif()
  execute_process(COMMAND ${CMAKE_NM} ${import_lib}
    OUTPUT_VARIABLE symbols ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # Functions have a thunk ("T name") beside their import slot
  # ("I __imp_name"); data exports only the slot, and delay loading cannot
  # serve data.
  string(REGEX MATCHALL "[^\n]* T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
  string(REGEX MATCHALL "[^\n]* I __imp_[A-Za-z_][A-Za-z0-9_@]*" slots "${symbols}")
  set(functions)
  foreach(line IN LISTS slots)
    string(REGEX REPLACE ".* I __imp_" "" function "${line}")
    list(APPEND functions ${function})
  endforeach()
  set(thunk_names)
  foreach(line IN LISTS thunks)
    string(REGEX REPLACE ".* T " "" function "${line}")
    list(APPEND thunk_names ${function})
  endforeach()
  list(REMOVE_DUPLICATES functions)
  list(SORT functions)
  set(content "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(function IN LISTS functions)
    if(function IN_LIST thunk_names)
      string(APPEND content "  ${function}\n")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${dir})
  file(CONFIGURE OUTPUT ${def} CONTENT "${content}" @ONLY)
  if(NOT EXISTS ${lib} OR ${def} IS_NEWER_THAN ${lib})
    # Paths relative to the folder (dlltool names symbols after the output
    # path), a fixed temporary prefix and deterministic archives: the same
    # library whatever the build's path, as the reproducible release needs.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${name}.def --dllname ${name}.dll
                            --output-delaylib lib${name}_delayed.a --temp-prefix ${name}_tmp
                            --deterministic-libraries
      WORKING_DIRECTORY ${dir} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(tvn_delayed_${name} INTERFACE)
  target_link_libraries(tvn_delayed_${name} INTERFACE ${lib})
endfunction()

if(WIN32)
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL ${TVN_MINGW_TRIPLE}-dlltool REQUIRED)
  endif()
  foreach(dll IN LISTS TVN_DELAYED_DLLS)
    tvn_make_delayed_dll(${dll})
  endforeach()
endif()
