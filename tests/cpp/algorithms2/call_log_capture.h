// Opens the call log on a fresh file for the length of a test and hands back the
// messages written, each without its time stamp.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/call_log.h"

namespace lorv_test {

class CallLogCapture {
public:
    CallLogCapture() {
        path_ = testing::TempDir() + "alg2_call_log_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter_++) + ".txt";
        std::remove(path_.c_str());
        lorv::call_log_close();
        EXPECT_TRUE(lorv::call_log_open(path_));
    }
    ~CallLogCapture() {
        lorv::call_log_close();
        std::remove(path_.c_str());
    }
    // Messages so far; every line must carry the "2011-Mar-07 14:02:33 | " stamp.
    std::vector<std::string> messages() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        static const std::regex stamp(R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \| (.*)$)");
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }

private:
    std::string path_;
    static inline int counter_ = 0;
};

}  // namespace lorv_test
