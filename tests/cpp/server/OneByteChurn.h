// Clients that connect, send one byte and wait until the server closes them, then
// connect again: the churn of half-open connections a server must survive beside its
// real clients. `threads` threads of `clients` connections each, on loopback, until
// Stop() or `seconds` have passed.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace lorv_test {

class OneByteChurn {
public:
    OneByteChurn(int port, int threads, int clients, std::chrono::seconds seconds) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, port, clients, seconds] { Run(port, clients, seconds); });
    }
    ~OneByteChurn() { Stop(); }
    OneByteChurn(const OneByteChurn&) = delete;
    OneByteChurn& operator=(const OneByteChurn&) = delete;

    void Stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long Reconnects() const { return reconnects_.load(); }

private:
    void Run(int port, int clients, std::chrono::seconds seconds) {
        namespace asio = boost::asio;
        using asio::ip::tcp;
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> s(static_cast<std::size_t>(clients));
        const auto until = std::chrono::steady_clock::now() + seconds;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            for (auto& x : s) {
                if (stop_) break;
                bool open = false;
                if (x) {
                    char c;
                    boost::system::error_code ec;
                    x->non_blocking(true);
                    x->read_some(asio::buffer(&c, 1), ec);
                    open = ec == asio::error::would_block;
                }
                if (open) continue;
                x.reset(new tcp::socket(io));
                boost::system::error_code ec;
                x->connect(at, ec);
                if (!ec) asio::write(*x, asio::buffer(" ", 1), ec);
                ++reconnects_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> reconnects_{0};
    std::vector<std::thread> threads_;
};

}  // namespace lorv_test
