// The server's root confinement: which grid names and folders a remote peer may use.
#include "grd_svr/packets/GSvrPackets.h"
#include "server/RootGuard.h"
#include "tests/cpp/server/ServerProcess.h"
#ifdef LORV_HAVE_SERVICE
#include "grd_svr/service/GSvrResponse.h"
#endif

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace grd_svr;
namespace fs = boost::filesystem;

namespace {

struct Layout {
    lorv_test::TempDir tmp;
    fs::path root, out;
    Layout() {
        root = tmp.path() / "root";
        out = tmp.path() / "out";
        fs::create_directories(root / "wind");
        fs::create_directories(root / "ndvi");
        fs::create_directories(out / "g");
        fs::create_symlink(out / "g", root / "link");
        fs::create_symlink(out, root / "sublink");
    }
};

}  // namespace

TEST(RootGuard, GridNames) {
    Layout l;
    gridserver::CRootGuard guard(l.root.string());
    EXPECT_EQ(guard.Root(), l.root.string());
    struct Case {
        std::string name;
        bool inside;
    } cases[] = {
        {"wind", true},
        {"wind/../ndvi", true},
        {"sub/new_grid", true},
        {(l.root / "wind").string(), true},
        {"", false},
        {".", false},
        {"wind/..", false},
        {"../out/g", false},
        {"sub/../../out/g", false},
        {(l.out / "g").string(), false},
        {"/etc/passwd", false},
        {"link", false},
        {"sublink/g", false},
        {std::string("wind\0/../../out/g", 17), false},
        // The grid cache strips surrounding white space before it roots a name.
        {"\twind \n", true},
        {" ../out/g", false},
        {" " + (l.out / "g").string(), false},
        {"\t/etc/passwd", false},
        {"  ", false},
        {" link", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.GridNameInside(c.name), c.inside) << c.name;
}

TEST(RootGuard, ListedFolders) {
    Layout l;
    gridserver::CRootGuard guard(l.root.string());
    EXPECT_TRUE(guard.FolderInside(l.root.string()));
    EXPECT_TRUE(guard.FolderInside((l.root / "wind").string()));
    EXPECT_FALSE(guard.FolderInside(l.out.string()));
    EXPECT_FALSE(guard.FolderInside((l.root / "..").string()));
    EXPECT_FALSE(guard.FolderInside((l.root / "sublink").string()));
    EXPECT_FALSE(guard.FolderInside("/"));
}

TEST(RootGuard, EveryNamedFieldOfEveryRequestIsChecked) {
    Layout l;
    gridserver::CRootGuard guard(l.root.string());
    const std::string bad = "../out/g";
    std::string off;

    auto op = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    op->m_GrdName = bad;
    auto kill = boost::make_shared<CGSvrPk_GridKill>(atRequest);
    kill->m_GrdName = bad;
    auto describe = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
    describe->m_GrdName = bad;
    auto create = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
    create->m_GrdName = bad;
    auto block = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite);
    block->m_GrdName = bad;
    auto wset = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
    wset->m_GrdName = bad;
    auto copyIn = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
    copyIn->m_SrcGrdName = bad;
    copyIn->m_DstGrdName = "copy";
    auto copyOut = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
    copyOut->m_SrcGrdName = "wind";
    copyOut->m_DstGrdName = bad;
    auto list = boost::make_shared<CGSvrPk_GridList>(atRequest, GridList);
    list->m_GrdRoot = l.out.string();
    const boost::shared_ptr<CGSvrPacket> refused[] = {op, kill, describe, create, block, wset, copyIn, copyOut, list};
    for (const auto& p : refused) {
        off.clear();
        EXPECT_FALSE(guard.Allows(*p, off)) << ActionIDText(p->GetActionID());
        EXPECT_FALSE(off.empty());
    }
    off.clear();
    guard.Allows(*copyOut, off);
    EXPECT_EQ(off, bad);

    // The same requests inside the root pass; so do requests that name no file.
    op->m_GrdName = kill->m_GrdName = describe->m_GrdName = create->m_GrdName = "wind";
    block->m_GrdName = wset->m_GrdName = copyOut->m_DstGrdName = copyIn->m_SrcGrdName = "wind";
    list->m_GrdRoot = "";
    for (const auto& p : refused) EXPECT_TRUE(guard.Allows(*p, off)) << ActionIDText(p->GetActionID());
    auto get = boost::make_shared<CGSvrPk_AccWndGet>(atRequest, AccWndGet);
    get->m_GrdName = bad;  // the window query ignores its name
    EXPECT_TRUE(guard.Allows(*get, off));
    EXPECT_TRUE(guard.Allows(CGSvrPk_AccWndMake(atRequest, AccWndMake), off));
    EXPECT_TRUE(guard.Allows(CGSvrPk_PingServer(atRequest), off));
}

void Touch(const fs::path& p) { std::ofstream(p.string()) << "x"; }

// The files the grid library opens inside a grid folder, or beside a grid file,
// may be links too: a grid is refused when any of them leads outside or nowhere.
TEST(RootGuard, FilesInsideAGridMustStayInside) {
    Layout l;
    Touch(l.out / "grid.tif");
    Touch(l.out / "w001001.adf");
    Touch(l.root / "real.tif");
    Touch(l.root / "wind" / "grid.tif");
    struct Case {
        const char* name;  // the grid asked for
        const char* entry; // an entry made in the root, relative to it
        fs::path target;   // what the entry links to (empty: a plain folder or file)
        bool inside;
    } cases[] = {
        {"trap", "trap/grid.tif", l.out / "grid.tif", false},                 // the raster itself
        {"esri", "esri/w001001.adf", l.out / "w001001.adf", false},           // a file of an ESRI grid
        {"dangling", "dangling/sta.adf", l.out / "nothing.adf", false},       // would be created outside
        {"deep", "deep/sub/hdr.adf", l.out / "grid.tif", false},              // one folder further down
        {"dirlink", "dirlink/info", l.out, false},                            // a folder link inside
        {"single.tif", "single.tif", l.out / "grid.tif", false},              // a grid that is a file link
        {"plain.tif", "plain.tif.aux.xml", l.out / "grid.tif", false},        // a companion beside it
        {"new.tif", "new.prj", l.out / "grid.tif", false},                    // beside a grid not made yet
        {"fine", "fine/grid.tif", l.root / "real.tif", true},                 // a link that stays inside
        {"fine2", "fine2/hdr.adf", fs::path(), true},                         // plain files
        {"wind", "wind.clr", l.root / "real.tif", true},                      // a companion inside
        {"windy", "windy.tif.aux.xml", fs::path(), true},                     // a plain companion
    };
    for (const auto& c : cases) {
        const fs::path entry = l.root / c.entry;
        fs::create_directories(entry.parent_path());
        if (c.target.empty())
            Touch(entry);
        else
            fs::create_symlink(c.target, entry);
    }
    gridserver::CRootGuard guard(l.root.string());
    for (const auto& c : cases) EXPECT_EQ(guard.GridNameInside(c.name), c.inside) << c.name << " with " << c.entry;
    EXPECT_TRUE(guard.GridNameInside("wind"));
    EXPECT_TRUE(guard.GridNameInside("wind/grid.tif"));

    // A listing offers none of the refused grids.
    CGSvrPk_GridList list(atResponse, GridList);
    for (const auto& c : cases) list.m_GrdList.push_back(c.name);
    guard.FilterListed(list);
    for (const auto& c : cases)
        EXPECT_EQ(std::count(list.m_GrdList.begin(), list.m_GrdList.end(), c.name), c.inside ? 1 : 0) << c.name;
}

// A grid rewritten by another client is renamed aside and back; a name inside the
// root must never be refused in the moment it is missing.
TEST(RootGuard, InsideNamesStayInsideWhileRenamed) {
    Layout l;
    fs::create_directories(l.root / "shared");
    Touch(l.root / "shared" / "grid.tif");
    gridserver::CRootGuard guard(l.root.string());
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        for (int i = 0; i < 200000 && !stop; ++i) {
            boost::system::error_code ec;
            fs::rename(l.root / "shared", l.root / "shared.old", ec);
            fs::rename(l.root / "shared.old", l.root / "shared", ec);
        }
    });
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
        if (!guard.GridNameInside("shared")) ++refused;
        if (!guard.GridNameInside("shared/grid.tif")) ++refused;
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(refused, 0);
    // Still refused however the race falls: a name outside.
    EXPECT_FALSE(guard.GridNameInside("../out/g"));
}

TEST(RootGuard, RootMustBeAFolder) {
    Layout l;
    EXPECT_THROW(gridserver::CRootGuard((l.root / "missing").string()), std::runtime_error);
}

#ifdef LORV_HAVE_SERVICE
TEST(RootGuard, RootsNamesLikeTheService) {
    Layout l;
    gridserver::CRootGuard guard(l.root.string());
    for (std::string name : {"wind", "a/b", "../x", "/abs/g", "./wind", ""})
        EXPECT_EQ(guard.RootedName(name), RootedPath(guard.Root(), name)) << name;
}
#endif
