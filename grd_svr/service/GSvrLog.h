// Service log: a small text logger writing to the console, a file, or both, with
// an optional local time stamp ("2011-Mar-07 14:02:33 | ") before each text.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

namespace grd_svr {

class IGSvrLog {
public:
    // Writes to every open destination.
    virtual void Write(std::string text, bool stamp, bool newline) = 0;
    virtual void WriteToConsole(std::string text, bool stamp, bool newline) = 0;
    virtual void WriteToFile(std::string text, bool stamp, bool newline) = 0;
    virtual void Flush() = 0;
    virtual ~IGSvrLog() {}
};

class CMultiLog : public IGSvrLog {
public:
    // With `file` set the named file is opened for appending; when that fails,
    // "log.txt" in the current directory is opened instead.
    CMultiLog(bool console, bool file, const std::string& file_name);
    ~CMultiLog() override;

    void Write(std::string text, bool stamp, bool newline) override;
    void WriteToConsole(std::string text, bool stamp, bool newline) override;
    void WriteToFile(std::string text, bool stamp, bool newline) override;
    void Flush() override;

    bool HasFile() const { return m_File.is_open(); }

private:
    bool m_FileFlag;
    bool m_ConsoleFlag;
    std::string m_FileName;
    std::ofstream m_File;
    // Request entry lines are written before the service lock is taken, so two
    // callers may write at once; lines may interleave, but the streams must not be
    // used by two threads at the same time.
    std::mutex m_Mutex;
};

// The creation routine the host uses: "log.txt" stands in for an empty name; the
// result is null when no file could be opened (file flag off included) or when
// construction failed.
boost::shared_ptr<IGSvrLog> CreateGSvrLog(bool console, bool file, const std::string& file_name);

// Width of the stamp with its " | ": continuation lines are indented by this much.
constexpr int kStampWidth = 23;

}  // namespace grd_svr
