# Modules are linked against libc alone: the C++ runtime, jsoncpp and the platform come from
# the host that loads them, which exports exactly the symbols its modules use.
#   zuvo_add_plugin_module(TARGET OUTPUT_NAME NAME [EXPORTS_MAP FILE] [OUTPUT_DIRECTORY DIR]
#                          SOURCES SOURCE_OR_OBJECTS...)
# Link further static libraries and header targets to TARGET as usual; never a platform library.
function(zuvo_add_plugin_module target)
  cmake_parse_arguments(PARSE_ARGV 1 plugin "" "OUTPUT_NAME;EXPORTS_MAP;OUTPUT_DIRECTORY" "SOURCES")
  if(NOT plugin_OUTPUT_DIRECTORY)
    set(plugin_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  endif()
  add_library(${target} MODULE ${plugin_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${plugin_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${plugin_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # No libstdc++, libm or libgcc_s among its needs: the host's serve it.
  target_link_options(${target} PRIVATE -nodefaultlibs)
  target_link_libraries(${target} PRIVATE c gcc)
  if(plugin_EXPORTS_MAP)
    target_link_options(${target} PRIVATE -Wl,--version-script=${plugin_EXPORTS_MAP})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plugin_EXPORTS_MAP})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZUVO_PLUGIN_MODULES ${target})
endfunction()

# The host exports, and pulls out of the archives it links, every symbol of the platform,
# of jsoncpp and, with ZUVO_STATIC_RUNTIME, of the C++ runtime that a module built with
# zuvo_add_plugin_module leaves undefined. Called once every module is defined.
function(zuvo_export_to_modules host)
  get_property(modules GLOBAL PROPERTY ZUVO_PLUGIN_MODULES)
  set(archives zuvo_webapi krt_taskstore vlb_support vlb_support_text corx_core zuvo_jsoncpp)
  set(list ${CMAKE_BINARY_DIR}/host_exports/dynamic.list)
  set(options ${CMAKE_BINARY_DIR}/host_exports/link.rsp)
  set(archive_files)
  foreach(archive ${archives})
    list(APPEND archive_files $<TARGET_FILE:${archive}>)
  endforeach()
  if(ZUVO_STATIC_RUNTIME)
    # One C++ runtime in the process, the host's; the unwinder stays shared (libgcc_s), as
    # the static one cannot be exported.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
      OUTPUT_VARIABLE runtime_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND archive_files ${runtime_archive})
    target_link_options(${host} PRIVATE -static-libstdc++)
  endif()
  set(module_files)
  foreach(module ${modules})
    list(APPEND module_files $<TARGET_FILE:${module}>)
  endforeach()
  add_custom_command(OUTPUT ${list} ${options}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/host_exports.sh ${list} ${options}
      ${archive_files} -- ${module_files}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/host_exports.sh ${archives} ${modules}
    COMMENT "Listing the symbols the modules take from the host"
    VERBATIM)
  add_custom_target(${host}_exports DEPENDS ${list} ${options})
  add_dependencies(${host} ${host}_exports)
  target_link_libraries(${host} PRIVATE ${archives})
  target_link_options(${host} PRIVATE -Wl,@${options})
  set_property(TARGET ${host} APPEND PROPERTY LINK_DEPENDS ${list} ${options})
endfunction()
