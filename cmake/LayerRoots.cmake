# The include root of an app layer's target: a folder in the build tree holding a link to each layer
# folder (or single header) the target may use and nothing else, so that <hosts/NvHTTP.h> resolves only
# where hosts may be used and an include of a higher layer fails to compile. Entries are paths under
# app/: a folder ("hosts", "streaming/video") or a header ("service/StreamPresence.h"). The root is
# private: a target that includes this one's headers has its own root, which holds at least the layers
# those headers use, since a layer may use whatever the layers below it use.
function(vantorell_layer_root target)
    set(root ${CMAKE_BINARY_DIR}/layer-roots/${target})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(entry IN LISTS ARGN)
        set(source ${PROJECT_SOURCE_DIR}/app/${entry})
        if(NOT EXISTS ${source})
            message(FATAL_ERROR "Layer root of ${target}: app/${entry} does not exist")
        endif()
        get_filename_component(parent ${root}/${entry} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${source} ${root}/${entry} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PRIVATE ${root})
endfunction()
