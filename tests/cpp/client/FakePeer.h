// A scripted peer on 127.0.0.1 for client tests: it accepts connections on a free
// port and treats each one by its mode (answer properly, close after reading,
// never answer, answer pings only and hold every other request unanswered,
// answer with a broken header, answer with an empty packet, send
// only the first half of its answer and then close or hold the connection, or
// send whatever a given function makes of the decoded request).
#pragma once

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"

#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lorv_test {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class PeerMode { Answer, CloseAfterRead, NeverAnswer, BadHeader, NullAnswer, Scripted,
                      HalfAnswerThenClose, HalfAnswerThenHold, AnswerPingOnly };

// Makes the packet to send from the decoded request (the request itself may be
// changed and sent back); an empty result sends nothing.
using Answerer = std::function<boost::shared_ptr<grd_svr::CGSvrPacket>(boost::shared_ptr<grd_svr::CGSvrPacket>)>;

class FakePeer {
public:
    explicit FakePeer(PeerMode mode, unsigned short port = 0)
        : m_Mode(mode), m_Acceptor(m_IO, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        m_Thread = std::thread([this]() { Loop(); });
    }
    // `port` 0: any free port.
    explicit FakePeer(Answerer answer, unsigned short port = 0)
        : m_Mode(PeerMode::Scripted),
          m_Answer(std::move(answer)),
          m_Acceptor(m_IO, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        m_Thread = std::thread([this]() { Loop(); });
    }
    ~FakePeer() {
        m_Stop = true;
        boost::system::error_code ignored;
        {
            // Wake the blocking accept with a connection that closes at once.
            asio::io_context io;
            tcp::socket s(io);
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
            s.close(ignored);
        }
        {
            std::lock_guard<std::mutex> g(m_Mutex);
            for (auto& s : m_Held) s->close(ignored);
        }
        m_Thread.join();
        m_Acceptor.close(ignored);
    }
    unsigned short port() const { return m_Acceptor.local_endpoint().port(); }
    int connections() const { return m_Connections.load(); }

    // A port on 127.0.0.1 on which nothing listens (bound, then released).
    static unsigned short RefusedPort() {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        unsigned short p = a.local_endpoint().port();
        a.close();
        return p;
    }

private:
    void Loop() {
        while (!m_Stop) {
            auto sock = std::make_shared<tcp::socket>(m_IO);
            boost::system::error_code ec;
            m_Acceptor.accept(*sock, ec);
            if (ec || m_Stop) return;
            ++m_Connections;
            Serve(sock);
        }
    }

    void Serve(const std::shared_ptr<tcp::socket>& sock) {
        boost::system::error_code ec;
        char header[grd_svr::kGSvrHeaderSize];
        asio::read(*sock, asio::buffer(header), ec);
        std::size_t size = 0;
        if (ec || !grd_svr::ParseLengthHeader(header, size)) return;
        std::vector<char> body(size);
        asio::read(*sock, asio::buffer(body), ec);
        if (ec) return;
        switch (m_Mode) {
            case PeerMode::CloseAfterRead:
                sock->close(ec);
                return;
            case PeerMode::NeverAnswer: {
                std::lock_guard<std::mutex> g(m_Mutex);
                m_Held.push_back(sock);  // kept open until the peer is destroyed
                return;
            }
            case PeerMode::BadHeader:
                asio::write(*sock, asio::buffer(std::string("zzzzzzzz")), ec);
                return;
            case PeerMode::NullAnswer: {
                // A well-formed message whose packet pointer is empty.
                std::string out = grd_svr::EncodePacketBody(boost::shared_ptr<grd_svr::CGSvrPacket>()), head;
                grd_svr::FormatLengthHeader(out.size(), head);
                asio::write(*sock, asio::buffer(head + out), ec);
                return;
            }
            case PeerMode::Scripted: {
                boost::shared_ptr<grd_svr::CGSvrPacket> p;
                if (!grd_svr::DecodePacketBody(body.data(), body.size(), p) || !p) return;
                p = m_Answer(p);
                if (!p) return;
                std::string out = grd_svr::EncodePacketBody(p), head;
                grd_svr::FormatLengthHeader(out.size(), head);
                asio::write(*sock, asio::buffer(head + out), ec);
                return;
            }
            case PeerMode::AnswerPingOnly: {
                boost::shared_ptr<grd_svr::CGSvrPacket> p;
                if (!grd_svr::DecodePacketBody(body.data(), body.size(), p) || !p) return;
                if (p->GetActionID() != grd_svr::PingServer) {
                    std::lock_guard<std::mutex> g(m_Mutex);
                    m_Held.push_back(sock);
                    return;
                }
                p->SetActionType(grd_svr::atResponse);
                p->SetErrorCode(grd_svr::ErrNone);
                std::string out = grd_svr::EncodePacketBody(p), head;
                grd_svr::FormatLengthHeader(out.size(), head);
                asio::write(*sock, asio::buffer(head + out), ec);
                return;
            }
            case PeerMode::Answer:
            case PeerMode::HalfAnswerThenClose:
            case PeerMode::HalfAnswerThenHold: {
                boost::shared_ptr<grd_svr::CGSvrPacket> p;
                if (!grd_svr::DecodePacketBody(body.data(), body.size(), p) || !p) return;
                m_LastHost = p->GetHostName();
                p->SetActionType(grd_svr::atResponse);
                p->SetErrorCode(grd_svr::ErrNone);
                std::string out = grd_svr::EncodePacketBody(p), head;
                grd_svr::FormatLengthHeader(out.size(), head);
                if (m_Mode != PeerMode::Answer) out.resize(out.size() / 2);
                asio::write(*sock, asio::buffer(head + out), ec);
                if (m_Mode == PeerMode::HalfAnswerThenHold) {
                    std::lock_guard<std::mutex> g(m_Mutex);
                    m_Held.push_back(sock);
                }
                return;
            }
        }
    }

public:
    std::string m_LastHost;

private:
    PeerMode m_Mode;
    Answerer m_Answer;
    asio::io_context m_IO;
    tcp::acceptor m_Acceptor;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Connections{0};
    std::mutex m_Mutex;
    std::vector<std::shared_ptr<tcp::socket>> m_Held;
};

}  // namespace lorv_test
