// A grid rewritten whole with a projection of its own (the window's projection, set
// before the cells as write_grid sets it) gets that projection in the same commit as
// its cells: killed at every step the grid IO library takes (LORV_CRASH_AT="*:<n>")
// and at every step of the service's swap, GDAL reads the old cells with the old
// projection or the new cells with the new one, never new cells with the old
// projection; and a fresh service leaves nothing of ours beside the grid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "grd_svr/service/GSvrSwap.h"
#include "service_fixture.h"

using namespace grd_svr;
using svc_test::PacketPtr;

namespace fs = boost::filesystem;

namespace grd_svr {
// The binding's look-up of an entry beyond the 56 (grd_svr/gio/GIO.h, whose names
// of the library's entries would clash with the packets' action ids here).
void* GIO_OptionalEntry(const char* name);
}  // namespace grd_svr

namespace {

constexpr int kRows = 366, kCols = 556;  // the wind window

// What GDAL reads at a grid's name: its cells (missing as NaN) and projection.
struct Seen {
    bool present = false;
    std::vector<double> cells;
    std::string wkt;
};

Seen Look(const std::string& path) {
    Seen s;
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    CPLPopErrorHandler();
    if (!ds) return s;
    s.present = true;
    if (const char* w = GDALGetProjectionRef(ds)) s.wkt = w;
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(b, &has);
    const int nx = GDALGetRasterXSize(ds), ny = GDALGetRasterYSize(ds);
    s.cells.resize(static_cast<std::size_t>(nx) * ny);
    if (GDALRasterIO(b, GF_Read, 0, 0, nx, ny, s.cells.data(), nx, ny, GDT_Float64, 0, 0) != CE_None)
        s.cells.assign(1, -12345.0);  // torn: matches no whole grid
    GDALClose(ds);
    for (double& c : s.cells)
        if (has && c == nd) c = NAN;
    return s;
}

bool SameCells(const Seen& a, const Seen& b) {
    if (a.cells.size() != b.cells.size()) return false;
    for (std::size_t k = 0; k < a.cells.size(); ++k)
        if (!(a.cells[k] == b.cells[k] || (std::isnan(a.cells[k]) && std::isnan(b.cells[k])))) return false;
    return true;
}

// Whether two projection texts name one projection, as GDAL reads them.
bool SameProjection(const std::string& a, const std::string& b) {
    OGRSpatialReferenceH x = OSRNewSpatialReference(nullptr), y = OSRNewSpatialReference(nullptr);
    const bool ok = OSRSetFromUserInput(x, a.c_str()) == OGRERR_NONE &&
                    OSRSetFromUserInput(y, b.c_str()) == OGRERR_NONE && OSRIsSame(x, y);
    OSRDestroySpatialReference(x);
    OSRDestroySpatialReference(y);
    return ok;
}

class ProjectionCommitTest : public svc_test::WindWindowTest {
protected:
    void TearDown() override {
        unsetenv("LORV_CRASH_AT");
        swap_testing::SetStepHook(nullptr);
        svc_test::WindWindowTest::TearDown();
    }
    // The window's projection for the grids written next, through the library's own
    // entry, as write_grid sets it.
    static int SetWindowProjection(const char* text) {
        auto fn = reinterpret_cast<int (*)(const char*)>(GIO_OptionalEntry("GridSetWindowProjection"));
        return fn ? fn(text) : -904;
    }
    // A copy of wind (its own projection) under `name`.
    void CopyWind(const std::string& name) {
        const fs::path from = fs::path(svc_test::SourceDir()) / "tests/data/wind";
        fs::create_directory(Path(name));
        for (fs::directory_iterator it(from), end; it != end; ++it)
            fs::copy_file(it->path(), fs::path(Path(name)) / it->path().filename());
    }
    static PacketPtr Write(const std::string& name) {
        PacketPtr w = GridWrite(name, 1, kRows, kCols);
        for (int& v : As<CGSvrPk_GridOp>(w).m_GrdDataINT)
            if (v != -9999) v += 3000;  // past what the old grid holds
        return w;
    }
    // Writes `name` whole in a child killed at library step `n` (0: never) or at
    // service swap step `swapStep`; true when it was killed.
    bool WriteKilled(const std::string& name, int n, int swapStep) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);
            if (n > 0) setenv("LORV_CRASH_AT", ("*:" + std::to_string(n)).c_str(), 1);
            if (swapStep > 0)
                swap_testing::SetStepHook([swapStep](int s) {
                    if (s == swapStep) raise(SIGKILL);
                });
            _exit(Send(Write(name))->GetErrorCode() == ErrNone ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed without a kill";
        return false;
    }
    // Old cells with the old projection or new cells with the new one, before and
    // after a fresh service has looked at the name; nothing of ours left after.
    void Check(const std::string& name, const Seen& before, const Seen& after) {
        for (int look = 0; look < 2; ++look) {
            SCOPED_TRACE(look == 0 ? "as the kill left it" : "after a fresh service");
            const Seen now = Look(Path(name));
            ASSERT_TRUE(now.present) << "missing for GDAL";
            const bool old_grid = SameCells(now, before), new_grid = SameCells(now, after);
            ASSERT_TRUE(old_grid || new_grid) << "torn as GDAL reads it";
            EXPECT_TRUE(SameProjection(now.wkt, (new_grid ? after : before).wkt))
                << (new_grid ? "new cells with the old projection" : "old cells with the new projection");
            RestartService();
            ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
            Send(GridLoad(name));
        }
        for (fs::recursive_directory_iterator it(m_Root), end; it != end; ++it) {
            const std::string leaf = it->path().filename().string();
            EXPECT_EQ(leaf.find(".lvtmp"), std::string::npos) << it->path();
            EXPECT_FALSE(IsServiceTempEntry(it->path().parent_path().string(), leaf)) << it->path();
        }
    }
};

TEST_F(ProjectionCommitTest, AWholeRewriteKilledAtAnyStepHasTheProjectionOfItsCells) {
    CopyWind("before");
    const Seen before = Look(Path("before"));
    ASSERT_TRUE(before.present);
    ASSERT_FALSE(before.wkt.empty());
    const char* utm = "EPSG:32633";
    ASSERT_FALSE(SameProjection(before.wkt, utm));
    ASSERT_EQ(SetWindowProjection(utm), 1);
    CopyWind("after");
    ASSERT_FALSE(WriteKilled("after", 0, 0));
    const Seen after = Look(Path("after"));
    ASSERT_TRUE(after.present);
    ASSERT_FALSE(SameCells(before, after));
    ASSERT_TRUE(SameProjection(after.wkt, utm)) << after.wkt;
    int steps = 0;
    for (int n = 1; n < 300; ++n) {
        SCOPED_TRACE(testing::Message() << "library step " << n);
        const std::string name = "k" + std::to_string(n);
        CopyWind(name);
        RestartService();
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
        ASSERT_EQ(SetWindowProjection(utm), 1);
        if (!WriteKilled(name, n, 0)) {
            EXPECT_TRUE(SameCells(Look(Path(name)), after));
            break;
        }
        ++steps;
        Check(name, before, after);
        if (HasFailure()) return;
        fs::remove_all(Path(name));
    }
    EXPECT_GE(steps, 3);
    for (int s = swap_testing::kTempWritten; s <= swap_testing::kOldRemoved; ++s) {
        SCOPED_TRACE(testing::Message() << "service swap step " << s);
        const std::string name = "s" + std::to_string(s);
        CopyWind(name);
        RestartService();
        ASSERT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
        ASSERT_EQ(SetWindowProjection(utm), 1);
        WriteKilled(name, 0, s);  // the step of the two renames is not taken: not killed
        Check(name, before, after);
        if (HasFailure()) return;
    }
    std::printf("whole rewrite with a projection: %d library steps, each killed\n", steps);
}

}  // namespace
