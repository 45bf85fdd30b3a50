// A 32-bit peer built with Debian's stock Boost serialization (g++ -m32): the
// independent reader and writer the wire bytes are checked against.
//
//   i386_peer read  <dir>   reads <dir>/<Class>.bin of every sample class with the
//                           stock binary_iarchive and compares every field
//   i386_peer write <dir>   writes every sample with the stock binary_oarchive,
//                           the header's library version bytes set to 9
//
// Exit code 0 when everything matched / was written, 1 otherwise (with reasons on
// standard error), 2 on a usage error.
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include "grd_svr/packets/GSvrSerialize.h"
#include "packet_samples.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

GSVR_EXPORT_IMPLEMENT_PACKETS()

static_assert(sizeof(long) == 4 && sizeof(std::size_t) == 4, "the peer must be built 32-bit");

namespace {

int ReadAll(const std::string& dir) {
    int failures = 0;
    for (const auto& sample : packet_samples::Samples()) {
        const std::string path = dir + "/" + sample.first + ".bin";
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << sample.first << ": cannot open " << path << "\n";
            ++failures;
            continue;
        }
        try {
            boost::archive::binary_iarchive ar(in, 0);
            boost::shared_ptr<grd_svr::CGSvrPacket> packet;
            ar >> packet;
            const std::string why = packet_samples::Differences(sample.second, packet);
            if (!why.empty()) {
                std::cerr << sample.first << ": " << why << "\n";
                ++failures;
            } else if (in.peek() != std::char_traits<char>::eof()) {
                std::cerr << sample.first << ": bytes left after the packet\n";
                ++failures;
            }
        } catch (const std::exception& e) {
            std::cerr << sample.first << ": stock reader refused it: " << e.what() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

int WriteAll(const std::string& dir) {
    for (const auto& sample : packet_samples::Samples()) {
        std::ostringstream body;
        {
            boost::archive::binary_oarchive ar(body, 0);
            ar << sample.second;
        }
        std::string bytes = body.str();
        // 4-byte signature length, 22 signature bytes, then the library version.
        const std::size_t at = 4 + 22;
        if (bytes.size() < at + 2 || bytes.compare(4, 22, "serialization::archive") != 0) {
            std::cerr << sample.first << ": unexpected stock header\n";
            return 1;
        }
        bytes[at] = 9;
        bytes[at + 1] = 0;
        std::ofstream out(dir + "/" + sample.first + ".bin", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::cerr << sample.first << ": cannot write\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: i386_peer read|write <dir>\n";
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "read") return ReadAll(argv[2]);
    if (mode == "write") return WriteAll(argv[2]);
    std::cerr << "usage: i386_peer read|write <dir>\n";
    return 2;
}
