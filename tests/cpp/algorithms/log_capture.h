// Opens the call log on a temporary file for one test and reads back its lines
// without their time stamps.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/call_log.h"

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = "/tmp/lorv_alg_log_" + std::to_string(::getpid()) + ".txt";
        std::remove(path_.c_str());
        ASSERT_TRUE(lorv::call_log_open(path_));
    }
    void TearDown() override {
        lorv::call_log_close();
        std::remove(path_.c_str());
    }
    // Lines written since the last call, stamps cut off.
    std::vector<std::string> take_lines() {
        std::ifstream in(path_);
        std::vector<std::string> all;
        for (std::string l; std::getline(in, l);) all.push_back(l.size() > 23 ? l.substr(23) : l);
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    std::vector<std::string> entry_only(const std::string& name) { return {"Entering " + name}; }
    std::vector<std::string> entry_and_return(const std::string& name, int code) {
        return {"Entering " + name, name + " returned with code: " + std::to_string(code)};
    }

private:
    std::string path_;
    std::size_t seen_ = 0;
};
