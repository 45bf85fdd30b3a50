// Two processes writing one grid at the same time, each through a service of its
// own on the same folder (two io-mode-2 sessions, or a grid server beside one):
// disjoint block writes of both land, under both loading strategies; a writer that
// finds the grid held for the whole lock wait fails with the write error and
// changes nothing, while readers go on reading. The processes are real (fork),
// under a watchdog on time, file size and memory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/GSvrGridCache.h"
#include "service_fixture.h"

using svc_test::PacketPtr;

namespace {

constexpr int kRows = 366, kCols = 556;  // the wind window
constexpr int kHalf = kRows / 2;

void ChildWatchdog() {
    alarm(60);
    rlimit fsize{256u << 20, 256u << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    rlimit as{4ull << 30, 4ull << 30};
    setrlimit(RLIMIT_AS, &as);
}

class TwoWritersTest : public svc_test::ServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Hollow() const { return GetParam(); }

    void SetUp() override {
        svc_test::ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), grd_svr::ErrNone);
        PacketPtr w = GridWrite("shared", 1, kRows, kCols);
        auto& cells = As<grd_svr::CGSvrPk_GridOp>(w).m_GrdDataINT;
        std::fill(cells.begin(), cells.end(), 7);
        ASSERT_EQ(Send(w)->GetErrorCode(), grd_svr::ErrNone);
        if (Hollow()) svc_test::SetFreeMemoryMB(6);
        PacketPtr set = Send(AccWndSet("wind"));
        ASSERT_EQ(set->GetErrorCode(), grd_svr::ErrNone);
        ASSERT_EQ(As<grd_svr::CGSvrPk_AccWndSet>(set).m_BlockOnly, Hollow());
        // Both processes have the grid in their caches before either writes.
        ASSERT_EQ(Send(BlockLoad("shared", 1, 0, 0, 1, 1))->GetErrorCode(), grd_svr::ErrNone);
    }

    // Rows [r0, r0 + h) of the whole width, every cell `value`.
    static PacketPtr Band(int r0, int h, int value) {
        PacketPtr b = BlockWrite("shared", 1, r0, 0, h, kCols, 0);
        As<grd_svr::CGSvrPk_BlockOp>(b).m_BlkDataINT.assign(static_cast<std::size_t>(h) * kCols, value);
        return b;
    }

    // Forks a child that waits for the go byte on `go`, runs `work` and exits with
    // its result (0: every answer as expected).
    pid_t Child(int go, const std::function<int()>& work) {
        const pid_t pid = fork();
        if (pid == 0) {
            ChildWatchdog();
            char c;
            if (read(go, &c, 1) != 1) _exit(90);
            _exit(work());
        }
        return pid;
    }
    static int ExitCode(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
};

INSTANTIATE_TEST_SUITE_P(Strategies, TwoWritersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Hollow" : "Solid"; });

}  // namespace

TEST_P(TwoWritersTest, DisjointBlockWritesOfTwoProcessesBothLand) {
    constexpr int kRounds = 10, kBands = 3;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Child k writes its half of the rows, in bands, round after round; the last
    // round's value is what must be on disk at the end.
    auto writer = [this](int k) {
        return [this, k] {
            const int r0 = k == 0 ? 0 : kHalf, rows = k == 0 ? kHalf : kRows - kHalf;
            const int band = (rows + kBands - 1) / kBands;
            for (int round = 0; round < kRounds; ++round)
                for (int b = 0; b < kBands; ++b) {
                    const int from = r0 + b * band, h = std::min(band, r0 + rows - from);
                    const int code = Send(Band(from, h, (k + 1) * 1000 + round))->GetErrorCode();
                    if (code != grd_svr::ErrNone) return code < -10000 && code > -10100 ? -10000 - code : 99;
                }
            return 0;
        };
    };
    const pid_t a = Child(go[0], writer(0)), b = Child(go[0], writer(1));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    close(go[0]);
    EXPECT_EQ(ExitCode(a), 0);
    EXPECT_EQ(ExitCode(b), 0);

    // Every cell as its half's last write left it, through GDAL and a fresh service.
    const svc_test::Band disk = svc_test::ReadWithGdal(Path("shared"));
    ASSERT_EQ(disk.rows, kRows);
    ASSERT_EQ(disk.cols, kCols);
    int wrong = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            if (disk.cells[static_cast<std::size_t>(r) * kCols + c] != (r < kHalf ? 1000 : 2000) + kRounds - 1) ++wrong;
    EXPECT_EQ(wrong, 0) << "cells of one writer lost";
    // This process cached the grid before the children wrote: it serves their cells.
    PacketPtr l = Send(BlockLoad("shared", 1, kHalf - 1, 0, 2, 1));
    ASSERT_EQ(l->GetErrorCode(), grd_svr::ErrNone);
    EXPECT_EQ(As<grd_svr::CGSvrPk_BlockOp>(l).m_BlkDataINT, (std::vector<int>{1000 + kRounds - 1, 2000 + kRounds - 1}));
}

TEST_P(TwoWritersTest, AWriterThatFindsTheGridHeldFailsWithTheWriteErrorAndReadersRead) {
    // This process holds the grid's write lock, as a writer in the middle of its work.
    const int held = svc_test::HoldWriteLock(Path("shared"));
    ASSERT_GE(held, 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = Child(go[0], [this] {
        setenv("LORV_LOCK_WAIT_MS", "300", 1);
        const auto start = std::chrono::steady_clock::now();
        const int w = Send(Band(0, 2, 55))->GetErrorCode();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (w != grd_svr::ErrGridCannotWrite) return 1;
        if (waited < std::chrono::milliseconds(250) || waited > std::chrono::seconds(20)) return 2;
        PacketPtr whole = GridWrite("shared", 1, kRows, kCols);
        if (!Hollow() && Send(whole)->GetErrorCode() != grd_svr::ErrGridCannotWrite) return 3;
        // Readers are not held up.
        PacketPtr r = Send(BlockLoad("shared", 1, 0, 0, 1, 2));
        if (r->GetErrorCode() != grd_svr::ErrNone) return 4;
        if (As<grd_svr::CGSvrPk_BlockOp>(r).m_BlkDataINT != std::vector<int>{7, 7}) return 5;
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    close(go[0]);
    EXPECT_EQ(ExitCode(child), 0);
    EXPECT_EQ(svc_test::ReleaseWriteLock(held), 1);
    const svc_test::Band disk = svc_test::ReadWithGdal(Path("shared"));
    ASSERT_EQ(disk.cells.size(), std::size_t(kRows) * kCols);
    EXPECT_EQ(disk.cells[0], 7);
    // Once it is free, the same write goes through.
    EXPECT_EQ(Send(Band(0, 2, 55))->GetErrorCode(), grd_svr::ErrNone);
    EXPECT_EQ(svc_test::ReadWithGdal(Path("shared")).cells[0], 55);
}

// A folder of grid files that another process is writing (a copy or a create under
// way) looks like a leftover, but is not removed under that writer; once it is
// free, a leftover is cleared for the new grid as before.
TEST_P(TwoWritersTest, AFolderAnotherWriterIsFillingIsNoLeftover) {
    const std::string x = Path("filling");
    boost::filesystem::create_directory(x);
    { std::ofstream(x + "/hdr.adf") << "partial"; }
    const int held = svc_test::HoldWriteLock(x);
    ASSERT_GE(held, 0);
    auto copy = [this] {
        auto c = boost::make_shared<grd_svr::CGSvrPk_GridCopy>(grd_svr::atRequest, grd_svr::GridCopy);
        c->m_SrcGrdName = "shared";
        c->m_DstGrdName = "filling";
        return Send(c)->GetErrorCode();
    };
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = Child(go[0], [this, &copy] {
        setenv("LORV_LOCK_WAIT_MS", "200", 1);
        // A whole write fails with its write error, a copy onto it with the copy's.
        PacketPtr w = GridWrite("filling", 1, kRows, kCols);
        if (Send(w)->GetErrorCode() != (Hollow() ? grd_svr::ErrGridTooBig : grd_svr::ErrGridCannotWrite)) return 1;
        return copy() == grd_svr::ErrGridCannotCopy ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    close(go[0]);
    EXPECT_EQ(ExitCode(child), 0);
    EXPECT_TRUE(boost::filesystem::exists(x + "/hdr.adf"));
    EXPECT_EQ(svc_test::ReleaseWriteLock(held), 1);
    EXPECT_EQ(copy(), grd_svr::ErrNone);
    EXPECT_EQ(svc_test::ReadWithGdal(x).rows, kRows);
}
