// Test helpers: a temporary grid root with copies of the bundled grids, and the
// grid_server program run as a child process on a free loopback port.
#pragma once

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lorv_test {

namespace fs = boost::filesystem;

inline std::string SourceDir() {
    const char* s = std::getenv("LORV_SOURCE_DIR");
    return s ? s : "";
}
// The build root: LORV_BUILD_DIR, else the folder of this test program (test
// programs are written to the build root).
inline std::string BuildDir() {
    const char* s = std::getenv("LORV_BUILD_DIR");
    if (s && *s) return s;
    boost::system::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}
inline std::string ServerProgram() { return BuildDir() + "/grid_server"; }
inline bool ServerAvailable() {
    return !BuildDir().empty() && fs::exists(ServerProgram()) && fs::exists(BuildDir() + "/gridio_gdal.so");
}

inline void CopyTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        if (fs::is_directory(e.path()))
            CopyTree(e.path(), to / e.path().filename());
        else
            fs::copy_file(e.path(), to / e.path().filename());
    }
}

// A fresh folder under the system's temp folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "lorv_net_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (made) m_Path = fs::canonical(made);
    }
    ~TempDir() {
        boost::system::error_code ec;
        if (!m_Path.empty()) fs::remove_all(m_Path, ec);
    }
    const fs::path& path() const { return m_Path; }

private:
    fs::path m_Path;
};

// A root folder holding copies of the bundled grids "wind" and "ndvi".
inline void FillRoot(const fs::path& root) {
    CopyTree(fs::path(SourceDir()) / "tests/data/wind", root / "wind");
    CopyTree(fs::path(SourceDir()) / "tests/data/ndvi", root / "ndvi");
}

// grid_server as a child. Start() waits (bounded) for its listening line.
//
// The child runs under limits, so that a server a test attacks cannot take the
// machine's memory or disk when it fails: its address space and the size of any
// file it writes are capped (an allocation past the cap fails, a write past it
// fails with SIGXFSZ).
class ServerProcess {
public:
    struct Limits {
        rlim_t address_space = rlim_t(6) << 30;
        rlim_t file_size = rlim_t(2) << 30;
    };

    ServerProcess() = default;
    explicit ServerProcess(const Limits& limits) : m_Limits(limits) {}
    ~ServerProcess() { Kill(); }

    // Returns whether the listening line came; `args` follow the program name.
    bool Start(const std::vector<std::string>& args, int waitMs = 10000) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return false;
        m_Pid = fork();
        if (m_Pid == 0) {
            const rlimit as{m_Limits.address_space, m_Limits.address_space};
            const rlimit fsize{m_Limits.file_size, m_Limits.file_size};
            if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(126);
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            std::vector<char*> argv;
            std::string prog = ServerProgram();
            argv.push_back(const_cast<char*>(prog.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_Out = out[0];
        m_Err = err[0];
        m_FirstLine = ReadLine(m_Out, waitMs);
        auto pos = m_FirstLine.rfind(':', m_FirstLine.find(" root "));
        if (m_FirstLine.rfind("grid_server listening on ", 0) != 0 || pos == std::string::npos) return false;
        m_Port = std::atoi(m_FirstLine.c_str() + pos + 1);
        return m_Port > 0;
    }

    // Waits (bounded) for the child to end; its exit code, or -1 on time-out.
    int Wait(int waitMs = 10000) {
        if (m_Pid <= 0) return m_Exit;
        for (int waited = 0; waited <= waitMs; waited += 10) {
            int status = 0;
            pid_t r = waitpid(m_Pid, &status, WNOHANG);
            if (r == m_Pid) {
                m_Pid = -1;
                m_Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_Exit;
            }
            usleep(10000);
        }
        return -1;
    }

    void Kill() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            if (Wait(5000) < 0 && m_Pid > 0) {
                kill(m_Pid, SIGKILL);
                Wait(5000);
            }
        }
        if (m_Out >= 0) close(m_Out);
        if (m_Err >= 0) close(m_Err);
        m_Out = m_Err = -1;
    }

    // Everything the child wrote to its standard error so far (bounded wait for EOF).
    std::string Stderr(int waitMs = 2000) { return ReadAll(m_Err, waitMs); }

    // The child's resident memory in kB (VmRSS), -1 when it cannot be read.
    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(m_Pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
    // Whether the child still runs (not ended, not a zombie).
    bool Running() {
        if (m_Pid <= 0) return false;
        int status = 0;
        pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Pid = -1;
            m_Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    int port() const { return m_Port; }
    pid_t pid() const { return m_Pid; }
    const std::string& firstLine() const { return m_FirstLine; }

    static std::string ReadLine(int fd, int waitMs) {
        std::string line;
        for (int waited = 0; waited < waitMs;) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 50);
            waited += 50;
            if (r <= 0) continue;
            char c;
            ssize_t n = read(fd, &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            line += c;
        }
        return line;
    }
    static std::string ReadAll(int fd, int waitMs) {
        std::string all;
        if (fd < 0) return all;
        for (int waited = 0; waited < waitMs;) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 50);
            waited += 50;
            if (r <= 0) continue;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, n);
        }
        return all;
    }

private:
    Limits m_Limits;
    pid_t m_Pid = -1;
    int m_Out = -1, m_Err = -1;
    int m_Port = 0;
    int m_Exit = -1;
    std::string m_FirstLine;
};

// Samples the server's resident memory every 20 ms and keeps the peak; past
// `killKb` it kills the server, so that a failing server cannot take the machine.
class RssWatch {
public:
    RssWatch(pid_t pid, long killKb) : m_Pid(pid), m_KillKb(killKb) {
        m_Thread = std::thread([this] {
            while (!m_Stop) {
                const long kb = Rss();
                if (kb > m_Peak) m_Peak = kb;
                if (kb > m_KillKb) {
                    m_Killed = true;
                    ::kill(m_Pid, SIGKILL);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~RssWatch() { Stop(); }
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    long PeakKb() const { return m_Peak; }
    bool Killed() const { return m_Killed; }
    long Rss() const {
        std::ifstream in("/proc/" + std::to_string(m_Pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

private:
    pid_t m_Pid;
    long m_KillKb;
    std::atomic<bool> m_Stop{false}, m_Killed{false};
    std::atomic<long> m_Peak{0};
    std::thread m_Thread;
};

}  // namespace lorv_test
