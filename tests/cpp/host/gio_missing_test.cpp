// Io mode 2 without a usable grid IO library: -627, and the holder is not
// created again for a later gridinit. Its own program: the holder is created
// once per process.
#include <gtest/gtest.h>

#include <string>

#include "grd_svr/gio/GIO.h"
#include "host/grid_ops.h"
#include "host/session.h"

TEST(HostSessionNoLibrary, GridinitFailsWith627AndDoesNotRetryTheLoad) {
    grd_svr::gio_testing::SetLibrarySearch("/nonexistent-folder", {"no_such_gridio.so"});
    std::string root = "/tmp";
    EXPECT_EQ(gridinit(2, &root[0], 0, 0), -627);
    EXPECT_EQ(lorv::session().io_mode, 0);
    // Even with the real library findable again, this process keeps its holder.
    grd_svr::gio_testing::ResetLibrarySearch();
    EXPECT_EQ(gridinit(2, &root[0], 0, 0), -627);
    EXPECT_TRUE(grd_svr::gio_testing::LoadedLibraryPath().empty());
    std::string g = "g";
    EXPECT_EQ(gridkill(&g[0]), -630);
}
