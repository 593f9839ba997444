# Modules link the C++ runtime and jsoncpp as shared libraries, as a device's modules do; the
# platform comes from the host that loads them, which exports exactly the symbols they use.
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
  # Every answer is a Json::Value. Only what the module calls is needed: no libm for nothing.
  target_link_libraries(${target} PRIVATE JsonCpp::JsonCpp)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  if(plugin_EXPORTS_MAP)
    target_link_options(${target} PRIVATE -Wl,--version-script=${plugin_EXPORTS_MAP})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plugin_EXPORTS_MAP})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZUVO_PLUGIN_MODULES ${target})
endfunction()

# The host exports, and pulls out of the platform's archives it links, every platform symbol
# that a module built with zuvo_add_plugin_module leaves undefined. Called once every module
# is defined.
# Taken where this file lies, so the project builds as well from a parent's add_subdirectory.
set(ZUVO_HOST_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/host_exports.sh)

function(zuvo_export_to_modules host)
  get_property(modules GLOBAL PROPERTY ZUVO_PLUGIN_MODULES)
  set(archives zuvo_webapi krt_taskstore vlb_support vlb_support_text corx_core)
  set(list ${CMAKE_BINARY_DIR}/host_exports/dynamic.list)
  set(options ${CMAKE_BINARY_DIR}/host_exports/link.rsp)
  set(archive_files)
  foreach(archive ${archives})
    list(APPEND archive_files $<TARGET_FILE:${archive}>)
  endforeach()
  set(module_files)
  foreach(module ${modules})
    list(APPEND module_files $<TARGET_FILE:${module}>)
  endforeach()
  add_custom_command(OUTPUT ${list} ${options}
    COMMAND ${ZUVO_HOST_EXPORTS_SCRIPT} ${list} ${options}
      ${archive_files} -- ${module_files}
    DEPENDS ${ZUVO_HOST_EXPORTS_SCRIPT} ${archives} ${modules}
    COMMENT "Listing the symbols the modules take from the host"
    VERBATIM)
  add_custom_target(${host}_exports DEPENDS ${list} ${options})
  add_dependencies(${host} ${host}_exports)
  target_link_libraries(${host} PRIVATE ${archives})
  target_link_options(${host} PRIVATE -Wl,@${options})
  set_property(TARGET ${host} APPEND PROPERTY LINK_DEPENDS ${list} ${options})
endfunction()
