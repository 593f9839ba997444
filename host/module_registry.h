// The modules of a folder and the API methods their tables serve.
#pragma once

#include "zuvo_webapi.h"

#include <string>
#include <vector>

// Where a request lands: a host code when nothing serves it, else the row to
// call and the check row of the same module (null when it has none).
struct MethodLookup {
    int hostCode = 0;
    const ZUVO::APIMethodRow* method = nullptr;
    const ZUVO::APICheckRow* check = nullptr;
};

class ModuleRegistry {
public:
    // Loads every "*.so" in the folder in name order; one that fails to load
    // or lacks the table functions is logged and skipped.
    void LoadFolder(const std::string& dir);

    // For a process that serves one request: the module named after the API ("API.so") is
    // loaded alone when it serves the method, else every module as LoadFolder does.
    void LoadFolderFor(const std::string& dir, const std::string& api, int version,
                       const std::string& method);

    // The first method row matching API, version and method, in load order.
    MethodLookup Find(const std::string& api, int version, const std::string& method) const;

private:
    struct Module {
        const ZUVO::APIMethodRow* methods;
        const ZUVO::APICheckRow* checks;
    };

    static std::vector<std::string> ModuleNames(const std::string& dir);
    void Load(const std::string& path);

    std::vector<Module> modules_;
};
