/*
 * Turns shared objects into a list of method and check tables and searches that list for a
 * request. Both loading methods list the folder first and hand one path at a time to Load, which
 * adds a module only once its tables are in hand. Find walks the modules in the order they were
 * added, so loading must come before lookup, and that order settles which of two modules serving
 * the same method answers. The rows stay in the modules' own memory, and a lookup returns pointers
 * into it.
 */
#include "module_registry.h"

#include "host_codes.h"
#include "zuvo_log_text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool EndsWithSo(const std::string& name) {
    // The length test keeps size() - 3 from wrapping, and turns away a file called just ".so".
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// Tables carry no length, so a wholly empty row ends them. A row with a null api but version 1 is
// not the end: the search steps over it.
bool IsEnd(const ZUVO::APIMethodRow& row) {
    return row.api == nullptr && row.version == 0 && row.method == nullptr && row.entry == nullptr;
}

bool IsEnd(const ZUVO::APICheckRow& row) {
    return row.api == nullptr && row.version == 0 && row.method == nullptr &&
           row.check == nullptr && row.reserved1 == nullptr && row.reserved2 == nullptr;
}

// A row with a null name cannot be compared, so it serves nothing.
bool IsUsable(const char* api, const char* method) { return api != nullptr && method != nullptr; }

// A null table means the module has no checks and gives null, as does a table without a matching
// row.
const ZUVO::APICheckRow* FindCheck(const ZUVO::APICheckRow* checks, const std::string& api,
                                   int version, const std::string& method) {
    for (const ZUVO::APICheckRow* row = checks; row != nullptr && !IsEnd(*row); ++row) {
        // IsUsable must come first: comparing a std::string with a null pointer is undefined.
        if (IsUsable(row->api, row->method) && row->version == version && api == row->api &&
            method == row->method) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> ModuleRegistry::ModuleNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        syslog(LOG_WARNING, "cannot read module folder %s: %s", zuvo::LogText(dir).c_str(),
               std::strerror(errno));
        // An unreadable folder counts as an empty one, so nothing is loaded from it.
        return names;
    }
    while (dirent* entry = readdir(folder)) {
        if (EndsWithSo(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(folder);
    // readdir promises no order; sorting makes the precedence between modules the same on every
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

void ModuleRegistry::LoadFolder(const std::string& dir) {
    for (const std::string& name : ModuleNames(dir)) {
        Load(dir + "/" + name);
    }
}

void ModuleRegistry::LoadFolderFor(const std::string& dir, const std::string& api, int version,
                                   const std::string& method) {
    const std::vector<std::string> names = ModuleNames(dir);
    // Matched against the folder's own names, so the request's API never builds a path.
    const auto named = std::find(names.begin(), names.end(), api + ".so");
    if (named != names.end()) {
        Load(dir + "/" + *named);
        // A named module that lacks this version or method stays loaded and is searched ahead of
        // the ones added below.
        if (Find(api, version, method).hostCode == 0) {
            return;
        }
    }
    for (auto name = names.begin(); name != names.end(); ++name) {
        // Skips the module already tried above. Without one, named is end(), which no name equals,
        // so the whole folder loads.
        if (name != named) {
            Load(dir + "/" + *name);
        }
    }
}

void ModuleRegistry::Load(const std::string& path) {
    // Never closed: the request runs in module code until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const std::string reason = dlerror();
        syslog(LOG_WARNING, "skipping module %s: %s", zuvo::LogText(path).c_str(),
               zuvo::LogText(reason).c_str());
        return;
    }
    auto getMethods = reinterpret_cast<GetAPITableFunc>(dlsym(handle, "GetAPITable"));
    auto getChecks = reinterpret_cast<GetAPICheckTableFunc>(dlsym(handle, "GetAPICheckTable"));
    if (getMethods == nullptr || getChecks == nullptr) {
        syslog(LOG_WARNING, "skipping %s: it does not export GetAPITable and GetAPICheckTable",
               zuvo::LogText(path).c_str());
        // No pointer into the module has been kept yet, so it can be unloaded; after the push_back
        // below that would leave Find with dangling rows.
        dlclose(handle);
        return;
    }
    const ZUVO::APIMethodRow* methods = getMethods();
    const ZUVO::APICheckRow* checks = getChecks();
    if (methods == nullptr) {
        syslog(LOG_WARNING, "skipping %s: it has no method table", zuvo::LogText(path).c_str());
        dlclose(handle);
        return;
    }
    modules_.push_back(Module{methods, checks});
}

MethodLookup ModuleRegistry::Find(const std::string& api, int version,
                                  const std::string& method) const {
    // The two flags remember, across all modules, how far the closest row matched: asking for
    // version 2 of an API served only in version 1 sets just the first and gives
    // HOST_NO_SUCH_VERSION.
    bool apiServed = false;
    bool versionServed = false;
    for (const Module& module : modules_) {
        for (const ZUVO::APIMethodRow* row = module.methods; !IsEnd(*row); ++row) {
            if (!IsUsable(row->api, row->method) || api != row->api) {
                continue;
            }
            apiServed = true;
            if (row->version != version) {
                continue;
            }
            versionServed = true;
            if (method == row->method) {
                return MethodLookup{0, row, FindCheck(module.checks, api, version, method)};
            }
        }
    }
    MethodLookup missing;
    missing.hostCode = versionServed ? HOST_NO_SUCH_METHOD
                       : apiServed   ? HOST_NO_SUCH_VERSION
                                     : HOST_NO_SUCH_API;
    return missing;
}
