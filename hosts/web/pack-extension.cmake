# Packs the extension folder it runs in into a zip with the files at the
# archive root, as Firefox expects of an .xpi:
#   cd <folder> && cmake -DOUTPUT=<file.xpi> -P pack-extension.cmake
if(NOT OUTPUT)
  message(FATAL_ERROR "pack-extension: OUTPUT is required")
endif()
# Relative names keep the folder's own path out of the archive.
file(GLOB_RECURSE files RELATIVE "${CMAKE_CURRENT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "pack-extension: no files in ${CMAKE_CURRENT_BINARY_DIR}")
endif()
# Written under another name first, so a failed run never leaves a
# half-written package as the output.
file(ARCHIVE_CREATE OUTPUT "${OUTPUT}.part" PATHS ${files} FORMAT zip)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
