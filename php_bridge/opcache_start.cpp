// The compiled-script cache (OPcache) under the server's own module name.
//
// The cache's start-up (a Zend extension's startup hook) checks the server module's name against
// a list of its own and stays off for any other. Only that hook is given a listed name: it runs
// inside the interpreter's module start-up, after the settings file was found under the server's
// name and after PHP_SAPI was made, and the name is put back as soon as the hook returns, before
// the cache maps its shared memory (the interpreter's post-start-up step) and before any script.
// The hook reads the name nowhere else than in that check (and a huge-page move, done only for
// command-line, CGI and FastCGI names), so nothing but the check sees the other name.
#include "php_bridge/bridge_internal.h"

#include <cstring>

#include <Zend/zend_extensions.h>

namespace {

// The cache's name for itself, as it registers its Zend extension.
const char cache_extension_name[] = "Zend OPcache";
// A name on the cache's list; nothing else inside the hook compares with it.
char listed_module_name[] = "apache2handler";

startup_func_t cache_startup = nullptr;

int start_cache_under_listed_name(zend_extension* extension) {
    char* own_name = sapi_module.name;
    sapi_module.name = listed_module_name;
    const int rc = cache_startup(extension);
    sapi_module.name = own_name;
    return rc;
}

} // namespace

// Called from the server module's own start-up, which the interpreter runs after loading the Zend
// extensions the settings name and before starting them.
void bridge_let_cache_start() {
    zend_llist_position at;
    for (void* p = zend_llist_get_first_ex(&zend_extensions, &at); p != nullptr;
         p = zend_llist_get_next_ex(&zend_extensions, &at)) {
        zend_extension* e = static_cast<zend_extension*>(p);
        if (e->name == nullptr || strcmp(e->name, cache_extension_name) != 0) continue;
        if (e->startup == nullptr || e->startup == start_cache_under_listed_name) continue;
        cache_startup = e->startup;
        e->startup = start_cache_under_listed_name;
    }
}
