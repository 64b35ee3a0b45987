# orva_own_headers(TARGET SCOPE PATH...): the target's includes name headers from the source root
# ("plugin/control/AppData.h"), but only the folders (or single files) it lists resolve, and, through
# its links, those of the targets below it. Each target gets a folder of its own under the build tree
# holding one link for each PATH, and that folder is its include directory: a file that includes a
# header of a layer above its own does not compile. SCOPE is PUBLIC, PRIVATE or INTERFACE as for
# target_include_directories.
function(orva_own_headers target scope)
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    foreach(path ${ARGN})
        get_filename_component(parent ${root}/${path} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} ${root})
endfunction()
