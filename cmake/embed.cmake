# oz_embed(target files...): a static library whose function
# oz::embedded_file("relative/path") returns each file's bytes.
function(oz_embed target)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(inputs "")
  foreach(file IN LISTS ARGN)
    list(APPEND inputs "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DOUT=${out} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} "-DFILES=${ARGN}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake"
    DEPENDS ${inputs} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
endfunction()
