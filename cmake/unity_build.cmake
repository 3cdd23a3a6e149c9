# Unity builds: the files of one folder are compiled a few at a time as one
# translation unit. Most of a file's compile time goes to instantiating and
# optimising the same templates (nlohmann/json, the record codec, GoogleTest)
# that its neighbours instantiate too; a batch does that once. Seven files of
# accounts/ and backups/ took a third of their separate compile time as one
# unit.
#
# A batch never mixes folders, so two files can only meet when they share a
# folder: a name clash between anonymous namespaces shows up when a file is
# added beside the one it clashes with, and is mended by renaming. A build to
# edit one file over and over can turn batches off with
# -DCORVATEL_UNITY_BUILD=OFF; the code must build either way.
option(CORVATEL_UNITY_BUILD "Compile the files of a folder in batches" ON)
set(CORVATEL_UNITY_BATCH_SIZE 8 CACHE STRING
  "Largest number of files compiled as one translation unit")

# Puts the C++ sources of `target` into batches of at most
# CORVATEL_UNITY_BATCH_SIZE files of one folder, spread evenly over the
# folder's batches. Call it in the directory that defines the target.
function(corvatel_unity_build target)
  if(NOT CORVATEL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "f_${folder}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} ${path})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key IN LISTS folders)
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    math(EXPR batches "(${count} + ${CORVATEL_UNITY_BATCH_SIZE} - 1) / ${CORVATEL_UNITY_BATCH_SIZE}")
    set(index 0)
    foreach(path IN LISTS files_${key})
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_source_files_properties(${path} PROPERTIES UNITY_GROUP "${target}_${key}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every file but the batch's own is an included file, and GCC
  # then warns of any class holding a type from an anonymous namespace, which
  # is sound in a file of its own.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
