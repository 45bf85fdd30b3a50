// The grid server client: sends one request packet to a remote grid server over
// TCP and returns its answer (io mode 1). Each exchange opens a fresh connection,
// writes one message, reads one message and closes; failed attempts are repeated
// after long pauses, and the problems met are written to the call log.
#pragma once

#include <boost/shared_ptr.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace grd_svr {

class CGSvrPacket;

// Thrown out of Exchange when the user asked to stop (platform::interrupt_requested()
// answered true during one of its waits). The attempt's connection is closed
// first; the router answers platform::kInterruptedCode.
class CGSvrInterrupted : public std::runtime_error {
public:
    CGSvrInterrupted() : std::runtime_error("interrupted by the user") {}
};

class IGSvrClient {
public:
    // Sends `request` and returns the server's response, or an empty pointer when
    // no answer could be obtained. Blocks until done. Throws when the server name
    // does not resolve or the request cannot be encoded, and CGSvrInterrupted when
    // the user stops it (every wait polls for that at least every 50 ms).
    virtual boost::shared_ptr<CGSvrPacket> Exchange(boost::shared_ptr<CGSvrPacket> request) = 0;
    virtual ~IGSvrClient() {}
};

// The pauses of an exchange. The defaults are the exported behaviour; tests pass
// short ones so that a failing server does not cost minutes.
struct GSvrClientTiming {
    int attempts = 25;            // attempts per exchange
    int retry_pause_ms = 10000;   // pause after a failed attempt
    int nap_ms = 7;               // short nap after every attempt
    // Limit on one whole attempt (connect, write, read). The cells of a 10000 x
    // 10000 grid travel once, 400 MB one way (a load's answer or a write's
    // request); at 8 Mbit/s that is about 400 s, and the server may need minutes
    // of disk work on top: 900 s leaves room for both, while a server that accepts
    // and never answers cannot hold R forever. A timed-out attempt fails with its
    // own message ("Timeout error: ...") and is retried like any other.
    int attempt_limit_ms = 900000;
};

// A new client for `serverName`:`port` writing its messages to `log` (the call
// log stream, not owned; must outlive the client). Empty when construction
// throws. No network activity happens here.
boost::shared_ptr<IGSvrClient> CreateGSvrClient(const std::string& serverName, int port,
                                                std::ofstream* log);
boost::shared_ptr<IGSvrClient> CreateGSvrClient(const std::string& serverName, int port,
                                                std::ofstream* log, const GSvrClientTiming& timing);

// This computer's name, "unknown" when the system cannot tell it.
std::string LocalComputerName();

}  // namespace grd_svr
