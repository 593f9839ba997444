/*
 * Lists the names of the shares loaded for a user; names is replaced on success and untouched on
 * failure.
 */
#include <string>
#include <vector>

#include "shares.h"
#include "vlb_support.h"

int VlbLibShareNames(const char* user, std::vector<std::string>& names) {
    std::vector<vlb::Share> shares;
    if (!vlb::LoadShares(user, shares)) {
        return 0;
    }
    names.clear();
    for (const vlb::Share& share : shares) {
        names.push_back(share.name);
    }
    return 1;
}
