// The service on a nearly full disk: a small tmpfs mounted by the test in a mount
// namespace of its own (skipped, saying why, where it may not mount; the file system's
// size is the watchdog on disk use). Writes that fit are never refused; a write that
// does not fit fails, leaves the old grid and nothing of ours; a success is whole.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "grd_svr/service/GSvrSwap.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace fs = boost::filesystem;

namespace {

std::uint64_t FreeBytes(const std::string& dir) {
    struct statvfs s {};
    if (statvfs(dir.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

std::uintmax_t FolderBytes(const std::string& dir) {
    std::uintmax_t n = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) n += fs::file_size(it->path());
    return n;
}

class DiskRoomTest : public svc_test::ServiceTest {
protected:
    void SetUp() override {
        svc_test::ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make a mount namespace here (not root?): no full-disk test";
        m_Disk = m_Root + "/disk";
        fs::create_directory(m_Disk);
        if (mount("lorvroom", m_Disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,nr_inodes=1000") != 0) {
            m_Disk.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here: no full-disk test";
        }
        for (const char* g : {"wind", "ndvi"}) {
            fs::create_directory(m_Disk + "/" + g);
            for (fs::directory_iterator it(Path(g)), end; it != end; ++it) {
                std::ifstream in(it->path().string(), std::ios::binary);
                std::ofstream out((fs::path(m_Disk) / g / it->path().filename()).string(), std::ios::binary);
                out << in.rdbuf();
            }
        }
        m_Service.reset(new CGSvrIO(m_Disk, 2, m_Log.get()));
        alarm(120);
    }
    void TearDown() override {
        alarm(0);
        m_Service.reset();
        if (!m_Disk.empty()) umount2(m_Disk.c_str(), MNT_DETACH);
        svc_test::ServiceTest::TearDown();
    }
    void LeaveFree(std::uint64_t room) {
        const std::string filler = m_Disk + "/filler.bin";
        ::unlink(filler.c_str());
        const std::uint64_t now = FreeBytes(m_Disk);
        if (now <= room) return;
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(now - room)), 0);
        ::close(fd);
    }
    void NothingOfOursLeft() {
        for (fs::recursive_directory_iterator it(m_Disk), end; it != end; ++it) {
            const std::string leaf = it->path().filename().string();
            EXPECT_EQ(leaf.find(".lvtmp"), std::string::npos) << it->path();
            EXPECT_FALSE(IsServiceTempEntry(it->path().parent_path().string(), leaf)) << it->path();
        }
    }
    std::string m_Disk;
};

// wind rewritten whole takes about 214 KB: with somewhat more free it is written, not
// refused by an estimate of every cell at 4 bytes (844 KB); so is a one-cell block.
TEST_F(DiskRoomTest, WritesThatFitAreNotRefused) {
    ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
    ASSERT_FALSE(CGSvrGridCache().IsHollow());
    PacketPtr load = Send(GridLoad("wind"));
    ASSERT_EQ(load->GetErrorCode(), ErrNone);
    auto& g = As<CGSvrPk_GridOp>(load);
    const std::size_t n = g.m_GrdDataINT.size();
    PacketPtr w = GridWrite("wind", 1, g.m_GrdCountY, g.m_GrdCountX);
    As<CGSvrPk_GridOp>(w).m_GrdDataINT = g.m_GrdDataINT;
    As<CGSvrPk_GridOp>(w).m_GrdDataINT[n / 2] = 77;
    LeaveFree(2 * FolderBytes(m_Disk + "/wind") + (64u << 10));
    EXPECT_EQ(Send(w)->GetErrorCode(), ErrNone);
    PacketPtr b = BlockWrite("wind", 1, 3, 3, 1, 1, 1);
    As<CGSvrPk_BlockOp>(b).m_BlkDataINT.push_back(99);
    EXPECT_EQ(Send(b)->GetErrorCode(), ErrNone);
    const svc_test::Band now = svc_test::ReadWithGdal(m_Disk + "/wind");
    EXPECT_EQ(now.cells[n / 2], 77);
    EXPECT_EQ(now.cells[3 * now.cols + 3], 99);
    NothingOfOursLeft();
}

// With the free room stepped down, a whole write either succeeds whole or fails with
// the old grid in place and nothing of ours left: never a failure over new cells.
TEST_F(DiskRoomTest, AWriteThatDoesNotFitFailsAndLeavesTheOldGrid) {
    ASSERT_EQ(Send(AccWndSet("ndvi"))->GetErrorCode(), ErrNone);
    const svc_test::Band old = svc_test::ReadWithGdal(m_Disk + "/ndvi");
    int refused = 0, written = 0;
    for (std::uint64_t room = 0; room <= 160u << 10; room += 8192) {
        SCOPED_TRACE(room);
        LeaveFree(room);
        PacketPtr w = GridWrite("ndvi", 2, old.rows, old.cols);
        const std::vector<float> cells = As<CGSvrPk_GridOp>(w).m_GrdDataFLT;
        const int code = Send(w)->GetErrorCode();
        ::unlink((m_Disk + "/filler.bin").c_str());
        const svc_test::Band now = svc_test::ReadWithGdal(m_Disk + "/ndvi");
        if (code == ErrNone) {
            ++written;
            for (std::size_t k = 0; k < cells.size(); ++k)
                if (cells[k] != -9999.0f) ASSERT_EQ(now.cells[k], cells[k]) << k;
            break;
        }
        ++refused;
        EXPECT_TRUE(code == ErrGridCannotCreate || code == ErrGridCannotWrite) << code;
        EXPECT_EQ(now.cells, old.cells) << "a failed write changed the grid";
        NothingOfOursLeft();
        if (HasFailure()) return;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(written, 1);
}

}  // namespace
