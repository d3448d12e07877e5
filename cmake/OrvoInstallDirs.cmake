# Where "cmake --install" puts each piece (the usual Linux layout; lib/ may be
# lib/<multiarch> for the /usr prefix):
#   bin/OrvoRoddier                           the program
#   lib/libvantor_kestrel.so                  the GPU backend library (loaded by path)
#   libexec/OrvoRoddier/roddier_vulkan_probe  the backend's driver probe
#   lib/libOrvoSuiteImaging.so*               the suite image library
#   include/OrvoSuiteImaging/                 its headers
#   lib/cmake/OrvoSuiteImaging/               its CMake package
#   share/OrvoRoddier/Help/                   the user guide
#   share/applications/, share/icons/hicolor/ the desktop entry and the icon
# The program and the backend find each other by these folders' positions
# relative to their own, so the tree works under any prefix; in the build
# tree everything lies together in bin/ (and the guide in Resources/Help/).
include(GNUInstallDirs)

set(ORVO_INSTALL_PROBEDIR ${CMAKE_INSTALL_LIBEXECDIR}/OrvoRoddier)
set(ORVO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/OrvoRoddier)
set(ORVO_INSTALL_HELPDIR ${ORVO_INSTALL_DATADIR}/Help)
set(ORVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvoSuiteImaging)

# orvo_relative_install_path(<var> <from> <to>): the path from one install
# folder to another ("../lib"), from their full forms, so that absolute
# settings of the folders work too.
function(orvo_relative_install_path var from to)
  foreach(dir from to)
    if(IS_ABSOLUTE "${${dir}}")
      set(${dir}_full "${${dir}}")
    else()
      set(${dir}_full "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  file(RELATIVE_PATH relative "${from_full}" "${to_full}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(${var} "${relative}" PARENT_SCOPE)
endfunction()

orvo_relative_install_path(ORVO_BIN_TO_LIB ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
orvo_relative_install_path(ORVO_BIN_TO_DATA ${CMAKE_INSTALL_BINDIR} ${ORVO_INSTALL_DATADIR})
orvo_relative_install_path(ORVO_LIB_TO_PROBE ${CMAKE_INSTALL_LIBDIR} ${ORVO_INSTALL_PROBEDIR})
