// grid_server: answers the grid service's packets over TCP for io mode 1 clients.
//
//   grid_server --root DIR [--port N] [--listen ADDR] [--log FILE] [--replace-window] [options below]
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

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// BadUsage sends this text to stderr and --help sends it to stdout. The defaults quoted are plain
// text: main sets an option only when its flag is given, so a default changed in ServerOptions has
// to be changed here too.
const char* const kUsage =
    "usage: grid_server --root DIR [--port N] [--listen ADDR] [--log FILE] [--replace-window]\n"
    "                   [--header-timeout MS] [--idle-timeout MS] [--message-memory MB]\n"
    "                   [--max-connections N] [--evict-grace MS] [--min-send-rate KB] [--send-rate-window MS]\n"
    "                   [--log-repeat-window MS]\n"
    "  --root DIR             folder the grid names are taken under (required)\n"
    "  --port N               TCP port, default 3339 (0 picks a free one)\n"
    "  --listen ADDR          address to listen on, default 127.0.0.1\n"
    "  --log FILE             service log file (appended); none when absent\n"
    "  --replace-window       a window setting (AccWndSet, AccWndMake) replaces the window in force, as in\n"
    "                         io mode 2; without it the server keeps its first window for as long as it runs\n"
    "                         and answers later settings with ErrGridAccessWindowExists. The window is the\n"
    "                         server's, shared by all its clients: use it when one client works at a time\n"
    "  --header-timeout MS    close a connection that sends no header byte for MS milliseconds, default 5000\n"
    "  --idle-timeout MS      close a connection that moves no byte for MS milliseconds, default 60000\n"
    "  --message-memory MB    memory all connections may hold for request bodies, decoded requests and load\n"
    "                         answers, default 4096; a quarter of it (at most 64 MB) is kept for messages of\n"
    "                         1 MB or less; a request holds twice its size while it is decoded\n"
    "  --max-connections N    connections served at once, default 256; more clients wait in the listen queue\n"
    "  --evict-grace MS       at the connection limit, a connection still sending its request that has sent\n"
    "                         nothing for MS milliseconds makes room for a new client, default 1000\n"
    "  --min-send-rate KB     close a client that reads its answer slower than KB kilobytes a second over a\n"
    "                         window, default 256 (0: no minimum)\n"
    "  --send-rate-window MS  the window of the minimum rate, default 5000\n"
    "  --log-repeat-window MS repeats of a server log line within MS milliseconds are counted, then written\n"
    "                         as one line, default 10000 (0: every line written)\n";

// Returns the exit code for a bad command line, so main can report and leave in one statement.
int BadUsage(const std::string& message) {
    std::cerr << "grid_server: " << message << "\n" << kUsage;
    return 2;
}

// Accepts a decimal number that fills the whole text and lies in lo..hi; `out` is untouched on
// failure. "80x" fails because strtol stops at the x, while " 80" and "+80" pass, as strtol skips
// leading white space and takes a sign. Both bounds must fit an int, since the result is narrowed
// after the range check.
bool ParseInt(const std::string& text, long lo, long hi, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Message buffers come and go by the hundred megabytes: served from mappings of
    // their own and returned to the system when freed, so that what the server
    // holds stays with what the message memory allows (glibc would otherwise raise
    // its mapping threshold after the first free and keep such buffers in its heaps).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Smaller blocks still come from the heap; its free top goes back to the system once it passes
    // 8 MB.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    std::string root, logFile;
    bool haveLog = false, replaceWindow = false;
    gridserver::ServerOptions options;
    options.handle_signals = true;
    // Options may come in any order, and a repeated one overwrites the earlier value. Parsing ends
    // at the first error or at --help, whichever comes first.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--replace-window") {
            replaceWindow = true;
            continue;
        }
        // Every name that takes a value must be listed here and also have a branch below: the last
        // branch takes whatever is left as --idle-timeout. Checking the name first also reports an
        // unknown last argument as unknown, not as lacking a value.
        if (arg != "--root" && arg != "--port" && arg != "--listen" && arg != "--log" && arg != "--idle-timeout" &&
            arg != "--header-timeout" && arg != "--message-memory" && arg != "--max-connections" &&
            arg != "--evict-grace" && arg != "--min-send-rate" && arg != "--send-rate-window" &&
            arg != "--log-repeat-window")
            return BadUsage("unknown option " + arg);
        if (i + 1 >= argc) return BadUsage("option " + arg + " needs a value");
        // The next argument is the value whatever it looks like: "--root --port 80" sets the root
        // to "--port" and then stops at "80" as an unknown option.
        std::string value = argv[++i];
        if (arg == "--root") {
            root = value;
        } else if (arg == "--port") {
            if (!ParseInt(value, 0, 65535, options.port)) return BadUsage("bad port " + value);
        } else if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--log") {
            logFile = value;
            // This flag, not the content of logFile, decides below whether a log is opened.
            haveLog = true;
        } else if (arg == "--message-memory") {
            int mb = 0;
            if (!ParseInt(value, 1, 1048576, mb)) return BadUsage("bad message memory " + value);
            // Widened before the shift, because the byte count outgrows 32 bits: 4096 MB is
            // 4294967296 bytes.
            options.message_memory_bytes = std::uint64_t(mb) << 20;
        } else if (arg == "--max-connections") {
            if (!ParseInt(value, 1, 100000, options.max_connections)) return BadUsage("bad connection limit " + value);
        } else if (arg == "--evict-grace") {
            if (!ParseInt(value, 0, 86400000, options.evict_grace_ms)) return BadUsage("bad eviction grace " + value);
        } else if (arg == "--min-send-rate") {
            int kb = 0;
            if (!ParseInt(value, 0, 1048576, kb)) return BadUsage("bad minimum send rate " + value);
            // Kilobytes to bytes a second: 256 becomes 262144, and 0 stays 0, which means no
            // minimum.
            options.min_send_rate = std::uint64_t(kb) * 1024;
        } else if (arg == "--send-rate-window") {
            if (!ParseInt(value, 1, 86400000, options.send_rate_window_ms)) return BadUsage("bad send rate window " + value);
        } else if (arg == "--log-repeat-window") {
            if (!ParseInt(value, 0, 86400000, options.log_repeat_window_ms))
                return BadUsage("bad log repeat window " + value);
        } else if (arg == "--header-timeout") {
            if (!ParseInt(value, 1, 86400000, options.header_timeout_ms)) return BadUsage("bad header timeout " + value);
        } else if (!ParseInt(value, 1, 86400000, options.idle_timeout_ms)) {
            return BadUsage("bad idle timeout " + value);
        }
    }
    if (root.empty()) return BadUsage("--root is required");

    // The objects below lend each other raw pointers, so their order of declaration matters: the
    // guard and the log come before the service and the server that use them, and are destroyed
    // after them.
    try {
        // Throws when the root is not a directory; the handler at the end turns that into exit
        // code 1.
        gridserver::CRootGuard guard(root);

        boost::shared_ptr<grd_svr::IGSvrLog> fileLog;
        boost::shared_ptr<gridserver::CLockedLog> log;
        if (haveLog) {
            fileLog = grd_svr::CreateGSvrLog(false, true, logFile);
            if (!fileLog) {
                std::cerr << "grid_server: cannot open the log file " << logFile << "\n";
                return 1;
            }
            // The service and the server write through this one wrapper. Without --log it stays
            // null, and both are handed a null pointer.
            log = boost::make_shared<gridserver::CLockedLog>(fileLog);
        }

        // Declared ahead of the service so that it is destroyed after it.
        grd_svr::CGIO_Holder gio;
        if (!gio.IsLoaded()) {
            std::cerr << "grid_server: the grid IO library could not be loaded\n";
            return 1;
        }
        // The service roots names under the resolved root, the folder the guard checks against.
        grd_svr::CGSvrIO service(guard.Root(), 1, log.get());
        service.SetWindowReplaces(replaceWindow);
        // Gives the server the cell count of the window in force, or 0 when there is no valid one.
        // The window is copied while the lock is held, and each factor is widened before
        // multiplying: 50000 by 50000 is 2500000000, more than a 32-bit int holds.
        options.window_cells = []() -> std::uint64_t {
            grd_svr::CGIO_ServiceLock lock;  // the record is the service's, changed under its lock
            const grd_svr::CGSvrAccessWindow w = grd_svr::CurrentAccessWindow();
            return w.IsValid() ? std::uint64_t(w.m_Rows) * std::uint64_t(w.m_Cols) : 0;
        };

        // Declared outside the inner try so that the server outlives it; that try is there only to
        // name the address and port when listening fails. Other exceptions pass on to the outer
        // handler.
        std::unique_ptr<gridserver::CGridServer> server;
        try {
            server.reset(new gridserver::CGridServer(service, &guard, log.get(), options));
        } catch (const boost::system::system_error& e) {
            std::cerr << "grid_server: cannot listen on " << options.listen << ":" << options.port << ": "
                      << e.code().message() << "\n";
            return 1;
        }
        // Address and port are asked of the server, not of the options, since port 0 lets the
        // system choose. std::endl flushes, so a process reading this through a pipe sees it at
        // once.
        std::cout << "grid_server listening on " << server->ListenAddress() << ":" << server->Port() << " root "
                  << guard.Root() << std::endl;
        // Blocks while serving; true means a client retired the server, false that it ended
        // otherwise, as on a signal. Both exit with 0.
        bool retired = server->Run();
        // Destroys the server before the closing line is printed, while the service, guard and log
        // it points to still exist.
        server.reset();
        std::cout << "grid_server stopped" << (retired ? " (retired)" : "") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "grid_server: " << e.what() << "\n";
        return 1;
    }
}
