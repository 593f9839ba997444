#include "answer_path.h"

#include "base64.h"
#include "zuvo_utf8_text.h"

namespace browse {

void PutPath(Json::Value& data, const std::string& path) {
    data["path"] = zuvo::ValidUtf8(path);
    if (!zuvo::IsUtf8(path)) {
        // The shown path names another file or none; these bytes name this one.
        data["path_bytes"] = Base64(path);
    }
}

}  // namespace browse
