/*
 * Tells whether stat succeeds; a null path or a dangling link gives 0.
 */
#include "corx_core.h"

#include <sys/stat.h>

int CORXFileExist(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}
