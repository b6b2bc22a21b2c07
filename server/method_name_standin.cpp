// Stand-in until the request parser lands with the method names.
#include "server/request_parse.h"

const char* method_name(int code) {
    switch (code) {
    case HTTP_GET:
        return "GET";
    case HTTP_HEAD:
        return "HEAD";
    case HTTP_POST:
        return "POST";
    default:
        return "UNKNOWN";
    }
}
