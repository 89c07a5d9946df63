# Applied to every target of ours (not to third-party code).
function(vantorell_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wno-missing-field-initializers)
    if(VANTORELL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
