# The PHP interpreter: Debian's libphp8.2-embed, headers and paths from php8.2-dev. Sets
# PHP_INCLUDE_DIRS, PHP_LIBRARY and PHP_EXTENSION_DIR.
#
# A cross build (cmake/cross.cmake) takes them from VELQOR_TARGET_ROOT instead: a directory into
# which the target's libphp8.2-embed and php8.2-dev packages are unpacked (scripts/cross.sh). Their headers there
# carry the target's own php_config.h (sizes of long and size_t); the extension directory is the
# path on the target.
if(CMAKE_CROSSCOMPILING AND VELQOR_TARGET_ROOT)
    file(GLOB php_include_root LIST_DIRECTORIES true "${VELQOR_TARGET_ROOT}/usr/include/php/20*")
    if(NOT php_include_root OR NOT EXISTS "${php_include_root}/main/php.h")
        message(FATAL_ERROR "no PHP headers under ${VELQOR_TARGET_ROOT}/usr/include/php")
    endif()
    set(PHP_INCLUDE_DIRS ${php_include_root})
    foreach(sub main TSRM Zend ext ext/date/lib)
        list(APPEND PHP_INCLUDE_DIRS "${php_include_root}/${sub}")
    endforeach()
    get_filename_component(php_api "${php_include_root}" NAME)
    set(PHP_EXTENSION_DIR "/usr/lib/php/${php_api}")
    set(PHP_LIBRARY "${VELQOR_TARGET_ROOT}/usr/lib/libphp8.2.so")
    if(NOT EXISTS "${PHP_LIBRARY}")
        message(FATAL_ERROR "${PHP_LIBRARY} not found")
    endif()
    return()
endif()

find_program(PHP_CONFIG php-config8.2)
if(NOT PHP_CONFIG)
    message(FATAL_ERROR "php-config8.2 not found: install php8.2-dev and libphp8.2-embed (scripts/deps.sh)")
endif()
execute_process(COMMAND ${PHP_CONFIG} --includes OUTPUT_VARIABLE PHP_INCLUDE_FLAGS
                RESULT_VARIABLE php_config_result OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PHP_CONFIG} --extension-dir OUTPUT_VARIABLE PHP_EXTENSION_DIR
                RESULT_VARIABLE php_config_result2 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT php_config_result EQUAL 0 OR NOT php_config_result2 EQUAL 0 OR PHP_INCLUDE_FLAGS STREQUAL ""
   OR PHP_EXTENSION_DIR STREQUAL "")
    message(FATAL_ERROR "${PHP_CONFIG} gave no include directories or extension directory")
endif()
separate_arguments(PHP_INCLUDE_FLAGS UNIX_COMMAND "${PHP_INCLUDE_FLAGS}")
set(PHP_INCLUDE_DIRS "")
foreach(flag IN LISTS PHP_INCLUDE_FLAGS)
    string(REGEX REPLACE "^-I" "" dir "${flag}")
    list(APPEND PHP_INCLUDE_DIRS "${dir}")
endforeach()
list(GET PHP_INCLUDE_DIRS 0 php_include_root)
if(NOT EXISTS "${php_include_root}/main/php.h")
    message(FATAL_ERROR "PHP headers not found in ${php_include_root}: install php8.2-dev")
endif()
find_library(PHP_LIBRARY php8.2)
if(NOT PHP_LIBRARY)
    message(FATAL_ERROR "libphp8.2 not found: install libphp8.2-embed")
endif()
