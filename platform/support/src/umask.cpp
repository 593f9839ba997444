/*
 * Sets the process-wide mask to 022 and restores a saved one.
 */
#include <sys/stat.h>

#include "vlb_support.h"

unsigned int VlbLibUmask() { return umask(022); }

void VlbLibRestoreUmask(unsigned int saved) { umask(static_cast<mode_t>(saved & 0777)); }
