/*
 * Text goes to standard output and an append-mode file, each under its own flag. The three write
 * methods build the whole line first, then take the mutex to send it, so stamping and string
 * building never hold up another thread. Whether the file is used depends on the stream being
 * open, not on the flag, and CreateGSvrLog applies that same test to decide if a logger is handed
 * out.
 */
#include "grd_svr/service/GSvrLog.h"

#include <iostream>

#include <boost/make_shared.hpp>

#include "platform/platform.h"

namespace grd_svr {

namespace {

std::string Prefix(bool stamp) { return stamp ? platform::local_time_stamp() + " | " : std::string(); }

}  // namespace

CMultiLog::CMultiLog(bool console, bool file, const std::string& file_name)
    : m_FileFlag(file), m_ConsoleFlag(console), m_FileName(file_name) {
    // Leaving here keeps m_File closed, which makes WriteToFile and Flush do nothing and HasFile
    // return false.
    if (!m_FileFlag) return;
    // std::ofstream opens files shared: other programs may read and append meanwhile.
    m_File.open(m_FileName, std::ios::out | std::ios::app);
    if (!m_File.is_open()) {
        m_File.clear();
        m_File.open("log.txt", std::ios::out | std::ios::app);
    }
}

CMultiLog::~CMultiLog() {
    if (m_File.is_open()) m_File.close();
}

void CMultiLog::Write(std::string text, bool stamp, bool newline) {
    // The time is taken once, so console and file carry the same stamp.
    const std::string line = Prefix(stamp) + text + (newline ? "\n" : "");
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_ConsoleFlag) std::cout << line;
    if (m_File.is_open()) m_File << line;
}

void CMultiLog::WriteToConsole(std::string text, bool stamp, bool newline) {
    if (!m_ConsoleFlag) return;
    const std::string line = Prefix(stamp) + text + (newline ? "\n" : "");
    std::lock_guard<std::mutex> guard(m_Mutex);
    std::cout << line;
}

void CMultiLog::WriteToFile(std::string text, bool stamp, bool newline) {
    const std::string line = Prefix(stamp) + text + (newline ? "\n" : "");
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_File.is_open()) m_File << line;
}

// Flushes the file alone; console text stays in the buffering of std::cout.
void CMultiLog::Flush() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_File.is_open()) m_File.flush();
}

boost::shared_ptr<IGSvrLog> CreateGSvrLog(bool console, bool file, const std::string& file_name) {
    try {
        auto log = boost::make_shared<CMultiLog>(console, file, file_name.empty() ? std::string("log.txt") : file_name);
        // A console-only request also ends here with null, since HasFile looks at the file stream
        // and ignores the console flag.
        if (!log->HasFile()) return boost::shared_ptr<IGSvrLog>();
        return log;
    } catch (...) {
        return boost::shared_ptr<IGSvrLog>();
    }
}

}  // namespace grd_svr
