// lorv_fake_peer <wrong-class|wrong-action|echo|silent> <port> [seconds]: a peer on
// 127.0.0.1:<port> for the R tests that answers pings properly and every other
// request with the named fault ("silent": holds it open and never answers). Prints one line once it listens and serves until
// it is stopped or `seconds` (default 300) have passed.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/cpp/client/FakePeer.h"
#include "tests/cpp/client/WrongAnswers.h"

int main(int argc, char** argv) {
    using lorv_test::Fault;
    if (argc < 3) {
        std::cerr << "usage: lorv_fake_peer <wrong-class|wrong-action|echo|silent> <port> [seconds]\n";
        return 2;
    }
    const std::string name = argv[1];
    Fault fault = Fault::Echo;
    const bool silent = name == "silent";
    if (silent) {
    } else if (name == "wrong-class") fault = Fault::WrongClass;
    else if (name == "wrong-action") fault = Fault::WrongAction;
    else if (name == "echo") fault = Fault::Echo;
    else {
        std::cerr << "unknown fault " << name << "\n";
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 300;
    if (port < 0 || port > 65535 || seconds <= 0) return 2;  // 0: a free port, printed
    try {
        if (silent) {
            lorv_test::FakePeer peer(lorv_test::PeerMode::AnswerPingOnly, static_cast<unsigned short>(port));
            std::cout << "listening on " << peer.port() << std::endl;
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            return 0;
        }
        lorv_test::FakePeer peer(
            [fault](boost::shared_ptr<grd_svr::CGSvrPacket> request) { return lorv_test::WrongAnswer(fault, request); },
            static_cast<unsigned short>(port));
        std::cout << "listening on " << peer.port() << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
