// grid_server: answers the grid service's packets over TCP for io mode 1 clients.
//
//   grid_server --root DIR [--port N] [--listen ADDR] [--log FILE] [--header-timeout MS] [--idle-timeout MS]
//               [--message-memory MB]
//
// Prints one line "grid_server listening on ADDR:PORT root DIR" once it accepts
// connections, serves until a client retires it (GridServerRetire) or it gets
// SIGINT/SIGTERM. Exit codes: 0 after retire or a signal, 1 when it cannot start
// (bad root, port in use, grid IO library missing, log file not opened), 2 for a
// bad command line.
#include "grd_svr/gio/GIO.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLog.h"
#include "server/GridServer.h"
#include "server/RootGuard.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "usage: grid_server --root DIR [--port N] [--listen ADDR] [--log FILE] [--header-timeout MS]\n"
    "                   [--idle-timeout MS] [--message-memory MB]\n"
    "  --root DIR           folder the grid names are taken under (required)\n"
    "  --port N             TCP port, default 3339 (0 picks a free one)\n"
    "  --listen ADDR        address to listen on, default 127.0.0.1\n"
    "  --log FILE           service log file (appended); none when absent\n"
    "  --header-timeout MS  close a connection that sends no header byte for MS milliseconds, default 5000\n"
    "  --idle-timeout MS    close a connection that moves no byte for MS milliseconds, default 60000\n"
    "  --message-memory MB  memory all connections may hold for requests and load answers, default 4096\n";

int BadUsage(const std::string& message) {
    std::cerr << "grid_server: " << message << "\n" << kUsage;
    return 2;
}

bool ParseInt(const std::string& text, long lo, long hi, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, logFile;
    bool haveLog = false;
    gridserver::ServerOptions options;
    options.handle_signals = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg != "--root" && arg != "--port" && arg != "--listen" && arg != "--log" && arg != "--idle-timeout" &&
            arg != "--header-timeout" && arg != "--message-memory")
            return BadUsage("unknown option " + arg);
        if (i + 1 >= argc) return BadUsage("option " + arg + " needs a value");
        std::string value = argv[++i];
        if (arg == "--root") {
            root = value;
        } else if (arg == "--port") {
            if (!ParseInt(value, 0, 65535, options.port)) return BadUsage("bad port " + value);
        } else if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--log") {
            logFile = value;
            haveLog = true;
        } else if (arg == "--message-memory") {
            int mb = 0;
            if (!ParseInt(value, 1, 1048576, mb)) return BadUsage("bad message memory " + value);
            options.message_memory_bytes = std::uint64_t(mb) << 20;
        } else if (arg == "--header-timeout") {
            if (!ParseInt(value, 1, 86400000, options.header_timeout_ms)) return BadUsage("bad header timeout " + value);
        } else if (!ParseInt(value, 1, 86400000, options.idle_timeout_ms)) {
            return BadUsage("bad idle timeout " + value);
        }
    }
    if (root.empty()) return BadUsage("--root is required");

    try {
        gridserver::CRootGuard guard(root);

        boost::shared_ptr<grd_svr::IGSvrLog> fileLog;
        boost::shared_ptr<gridserver::CLockedLog> log;
        if (haveLog) {
            fileLog = grd_svr::CreateGSvrLog(false, true, logFile);
            if (!fileLog) {
                std::cerr << "grid_server: cannot open the log file " << logFile << "\n";
                return 1;
            }
            log = boost::make_shared<gridserver::CLockedLog>(fileLog);
        }

        grd_svr::CGIO_Holder gio;
        if (!gio.IsLoaded()) {
            std::cerr << "grid_server: the grid IO library could not be loaded\n";
            return 1;
        }
        // The service roots names under the resolved root, the folder the guard checks against.
        grd_svr::CGSvrIO service(guard.Root(), 1, log.get());
        options.window_cells = []() -> std::uint64_t {
            grd_svr::CGIO_ServiceLock lock;  // the record is the service's, changed under its lock
            const grd_svr::CGSvrAccessWindow w = grd_svr::CurrentAccessWindow();
            return w.IsValid() ? std::uint64_t(w.m_Rows) * std::uint64_t(w.m_Cols) : 0;
        };

        std::unique_ptr<gridserver::CGridServer> server;
        try {
            server.reset(new gridserver::CGridServer(service, &guard, log.get(), options));
        } catch (const boost::system::system_error& e) {
            std::cerr << "grid_server: cannot listen on " << options.listen << ":" << options.port << ": "
                      << e.code().message() << "\n";
            return 1;
        }
        std::cout << "grid_server listening on " << server->ListenAddress() << ":" << server->Port() << " root "
                  << guard.Root() << std::endl;
        bool retired = server->Run();
        server.reset();
        std::cout << "grid_server stopped" << (retired ? " (retired)" : "") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "grid_server: " << e.what() << "\n";
        return 1;
    }
}
