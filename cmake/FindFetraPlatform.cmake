# The switch platform's SDK, as libfetra.so builds against it: headers and libraries under a
# prefix that the builder names with CMAKE_PREFIX_PATH (<prefix>/include, <prefix>/lib).
#
# Gives, like the in-tree stand-ins (platform/):
#   platform::quen_tftp   the TFTP client library (quen_tftp.h)
#   platform::uriparse    the URI parser (uriparse.h)
#   platform::qarvutil    the utility library (qarv_util.h)
#   platform::netlibs     the network libraries' declarations (platform_netlibs.h), headers
#                         only: libfetra.so opens those libraries by name at run time.

set(_fetra_platform_libs quen_tftp uriparse qarvutil)
set(_fetra_platform_header_quen_tftp quen_tftp.h)
set(_fetra_platform_header_uriparse uriparse.h)
set(_fetra_platform_header_qarvutil qarv_util.h)

set(_fetra_platform_vars)
foreach(lib ${_fetra_platform_libs})
  find_path(FetraPlatform_${lib}_INCLUDE_DIR ${_fetra_platform_header_${lib}})
  find_library(FetraPlatform_${lib}_LIBRARY ${lib})
  list(APPEND _fetra_platform_vars FetraPlatform_${lib}_INCLUDE_DIR FetraPlatform_${lib}_LIBRARY)
endforeach()
find_path(FetraPlatform_netlibs_INCLUDE_DIR platform_netlibs.h)
list(APPEND _fetra_platform_vars FetraPlatform_netlibs_INCLUDE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FetraPlatform REQUIRED_VARS ${_fetra_platform_vars}
  REASON_FAILURE_MESSAGE "name the platform's SDK prefix (include/, lib/) with CMAKE_PREFIX_PATH")

if(FetraPlatform_FOUND)
  foreach(lib ${_fetra_platform_libs})
    if(NOT TARGET platform::${lib})
      add_library(platform::${lib} SHARED IMPORTED)
      set_target_properties(platform::${lib} PROPERTIES
        IMPORTED_LOCATION "${FetraPlatform_${lib}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${FetraPlatform_${lib}_INCLUDE_DIR}")
    endif()
  endforeach()
  if(NOT TARGET platform::netlibs)
    add_library(platform::netlibs INTERFACE IMPORTED)
    set_target_properties(platform::netlibs PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${FetraPlatform_netlibs_INCLUDE_DIR}")
  endif()
endif()
mark_as_advanced(${_fetra_platform_vars})
