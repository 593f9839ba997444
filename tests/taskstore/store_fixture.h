// A fresh, empty store root per test, plus raw access to the files of the store.
#pragma once

#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& root() const { return scratch_.Root(); }
    std::string folderOf(const std::string& user = "root") const;
    std::string recordPath(const std::string& id, const std::string& user = "root") const;
    std::string lockPath(const std::string& id, const std::string& user = "root") const;
    // Every name in the folder, sorted; empty when the folder is missing.
    std::vector<std::string> folderEntries(const std::string& user = "root") const;
    // The same without the store's own files (the finished count, the sweep marker).
    std::vector<std::string> taskEntries(const std::string& user = "root") const;

    // Null when the file is missing or does not parse.
    Json::Value readRecordFile(const std::string& id, const std::string& user = "root") const;
    void writeRecordFile(const std::string& id, const std::string& text,
                         const std::string& user = "root") const;
    // Moves a time stamp of the record that many seconds into the past.
    void backdate(const std::string& id, const char* field, std::int64_t seconds,
                  const std::string& user = "root") const;

    // A new task of the user holding the given "data" property (none when null).
    std::string newTask(const Json::Value& data = Json::Value(),
                        const std::string& user = "root") const;

private:
    ScratchDir scratch_;
};

std::int64_t epochSeconds();
bool fileExists(const std::string& path);
