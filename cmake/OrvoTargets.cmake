# orvo_library(<target> [QT] [SUBDIRS d1 d2 ...] [DEPS lib ...])
# Builds every .cpp of the calling folder (and of the named subfolders) into one
# static library. New modules need no edit of the folder's CMakeLists.
function(orvo_library target)
  cmake_parse_arguments(ARG "QT" "" "SUBDIRS;DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    # A folder whose first module has not landed yet: headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    # moc's dependency file lists only the files of its last run, so a
    # header or source added later would not be moc'ed: when the folder's
    # files change, drop moc's time stamp to make it run again.
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    set(moc_inputs "${sources};${headers}")
    if(DEFINED ORVO_MOC_INPUTS_${target} AND NOT "${ORVO_MOC_INPUTS_${target}}" STREQUAL "${moc_inputs}")
      file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
    set(ORVO_MOC_INPUTS_${target} "${moc_inputs}" CACHE INTERNAL "")
  endif()
endfunction()
