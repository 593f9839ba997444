// Serves requests of the browse API through its exported method table, each in a forked
// child that the request switches to the login user, against a real share tree.
#pragma once

#include "share_tree.h"

#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace browse_test {

struct Reply {
    int code = -1;  // -1 when the child gave no answer
    Json::Value data;
    std::string failure;  // how the child ended, when it gave no answer
};

// The share "files" of nobody, beside "private" that only root may list, and the shares
// "zeta" (nobody's) and "Alpha" (everyone's), which are empty.
class BrowseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // One request; `env` is added to the child's environment, an empty value removes a setting.
    static Reply Request(const std::string& user, const std::string& method,
                         const Json::Value& params = Json::Value(Json::objectValue),
                         const std::map<std::string, std::string>& env = {});
    static Reply Folder(const std::string& path, const std::string& user = "nobody");

    static const testkit::ShareTree& Tree() { return *tree_; }

private:
    static std::unique_ptr<testkit::ShareTree> tree_;
};

}  // namespace browse_test
