// Block writes of the service under both loading strategies, killed at every step the
// grid IO library takes (LORV_CRASH_AT="*:<n>") and at every step of the service's
// own swap: afterwards GDAL reads the old cells or the new ones, whole (an integer
// band typed to hold them: the new cells pass what a byte holds), and a fresh service
// serves what GDAL reads, leaving nothing of ours beside the grid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gdal.h>

#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrSwap.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::Band;
using svc_test::PacketPtr;

namespace fs = boost::filesystem;

namespace {

struct Case {
    const char* grid;
    bool hollow;
    bool ours;  // written once through the library before (our layout, updated in place)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.grid << (c.hollow ? " hollow" : " solid") << (c.ours ? " ours" : " vendor");
}

bool SameCells(const Band& a, const Band& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.cells.size() != b.cells.size()) return false;
    for (std::size_t k = 0; k < a.cells.size(); ++k) {
        const bool ma = a.IsMissing(k), mb = b.IsMissing(k);
        if (ma != mb || (!ma && a.cells[k] != b.cells[k])) return false;
    }
    return true;
}

Band GdalOrNothing(const std::string& path) {
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    CPLPopErrorHandler();
    if (!ds) return Band{};
    GDALClose(ds);
    return svc_test::ReadWithGdal(path);
}

class DurableBlocksTest : public svc_test::ServiceTest, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        unsetenv("LORV_CRASH_AT");
        swap_testing::SetStepHook(nullptr);
        svc_test::ServiceTest::TearDown();
    }
    bool IsInt() const { return std::string(GetParam().grid) == "wind"; }

    // A fresh service on `root` with the case's strategy and the grid's window.
    void Serve(const std::string& root) {
        grid_cache_testing::Reset();
        access_window_testing::Reset();
        svc_test::SetFreeMemoryMB(GetParam().hollow ? 6 : 20);
        m_Service.reset(new CGSvrIO(root, 2, m_Log.get()));
        PacketPtr set = Send(AccWndSet(GetParam().grid));
        ASSERT_EQ(set->GetErrorCode(), ErrNone);
        ASSERT_EQ(As<CGSvrPk_AccWndSet>(set).m_BlockOnly, GetParam().hollow);
    }

    // The block: 20 rows from row 2 (two bands), 30 columns from column 240 of wind
    // (two tile columns) or 5 of ndvi, values a byte cannot hold.
    PacketPtr Block(int base) {
        PacketPtr w = BlockWrite(GetParam().grid, IsInt() ? 1 : 2, 2, IsInt() ? 240 : 5, 20, 30, 1, -9999, -9999.0f);
        auto& b = As<CGSvrPk_BlockOp>(w);
        for (int k = 0; k < 20 * 30; ++k) {
            if (IsInt()) b.m_BlkDataINT.push_back(base + k);
            else b.m_BlkDataFLT.push_back(static_cast<float>(base + k) / 8);
        }
        return w;
    }

    std::string Prepare(const std::string& name) {
        const std::string root = m_Root + "/" + name;
        fs::create_directories(root);
        const fs::path from = fs::path(svc_test::SourceDir()) / "tests/data" / GetParam().grid;
        fs::create_directory(fs::path(root) / GetParam().grid);
        for (fs::directory_iterator it(from), end; it != end; ++it)
            fs::copy_file(it->path(), fs::path(root) / GetParam().grid / it->path().filename());
        if (GetParam().ours) {
            Serve(root);
            EXPECT_EQ(Send(Block(1000))->GetErrorCode(), ErrNone);
        }
        return root;
    }

    // Runs the block write in a child; true when it was killed.
    bool WriteInChild(const std::string& root, const std::string& crashAt, int swapStep) {
        Serve(root);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);
            if (!crashAt.empty()) setenv("LORV_CRASH_AT", crashAt.c_str(), 1);
            if (swapStep > 0)
                swap_testing::SetStepHook([swapStep](int s) {
                    if (s == swapStep) raise(SIGKILL);
                });
            _exit(Send(Block(70000))->GetErrorCode() == ErrNone ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed without a kill";
        return false;
    }

    void Check(const std::string& root, const Band& before, const Band& after) {
        const std::string path = root + "/" + GetParam().grid;
        // Old or new, never nothing: a whole rewrite exchanges the folders in one step.
        const Band raw = GdalOrNothing(path);
        EXPECT_TRUE(SameCells(raw, before) || SameCells(raw, after))
            << (raw.rows == 0 ? "missing for GDAL" : "torn as GDAL reads it");
        // A fresh service serves old or new, the same as GDAL reads afterwards.
        Serve(root);
        if (HasFatalFailure()) return;
        PacketPtr load = BlockLoad(GetParam().grid, IsInt() ? 1 : 2, 0, 0, before.rows, before.cols, -9999, -9999.0f);
        ASSERT_EQ(Send(load)->GetErrorCode(), ErrNone);
        const Band now = svc_test::ReadWithGdal(path);
        ASSERT_TRUE(SameCells(now, before) || SameCells(now, after)) << "neither old nor new";
        const auto& b = As<CGSvrPk_BlockOp>(load);
        for (std::size_t k = 0; k < now.cells.size(); ++k) {
            const double v = IsInt() ? b.m_BlkDataINT[k] : b.m_BlkDataFLT[k];
            if (now.IsMissing(k)) ASSERT_EQ(v, -9999) << k;
            else ASSERT_EQ(v, IsInt() ? now.cells[k] : static_cast<float>(now.cells[k])) << k;
        }
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            const std::string leaf = it->path().filename().string();
            EXPECT_EQ(leaf.find(".lvtmp"), std::string::npos) << it->path();
            EXPECT_FALSE(IsServiceTempEntry(it->path().parent_path().string(), leaf)) << it->path();
        }
    }
};

TEST_P(DurableBlocksTest, AKillAtAnyStepLeavesTheOldCellsOrTheNew) {
    const Band before = svc_test::ReadWithGdal(Prepare("before") + "/" + GetParam().grid);
    const std::string a = Prepare("after");
    ASSERT_FALSE(WriteInChild(a, "", 0));
    const Band after = svc_test::ReadWithGdal(a + "/" + GetParam().grid);
    ASSERT_FALSE(SameCells(before, after));
    int steps = 0;
    for (int n = 1; n < 300; ++n, ++steps) {
        SCOPED_TRACE(testing::Message() << "library step " << n);
        const std::string root = Prepare("k" + std::to_string(n));
        if (!WriteInChild(root, "*:" + std::to_string(n), 0)) break;
        Check(root, before, after);
        if (HasFailure()) return;
        fs::remove_all(root);
    }
    EXPECT_GE(steps, 2);
    for (int s = swap_testing::kTempWritten; s <= swap_testing::kOldRemoved; ++s) {
        SCOPED_TRACE(testing::Message() << "service swap step " << s);
        const std::string root = Prepare("s" + std::to_string(s));
        WriteInChild(root, "", s);  // hollow writes take no service swap: not killed
        Check(root, before, after);
        if (HasFailure()) return;
    }
    std::printf("%s %s%s: %d library steps, each killed\n", GetParam().grid, GetParam().hollow ? "hollow" : "solid",
                GetParam().ours ? ", our layout" : "", steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, DurableBlocksTest,
                         ::testing::Values(Case{"wind", true, true}, Case{"wind", true, false}, Case{"wind", false, true},
                                           Case{"ndvi", true, true}, Case{"ndvi", false, false}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.grid) + (i.param.hollow ? "_hollow" : "_solid") +
                                    (i.param.ours ? "_ours" : "_vendor");
                         });

}  // namespace
