// The server's root confinement: which grid names and folders a remote peer may use.
#include "grd_svr/packets/GSvrPackets.h"
#include "server/RootGuard.h"
#include "tests/cpp/server/ServerProcess.h"
#ifdef LORV_HAVE_SERVICE
#include "grd_svr/service/GSvrResponse.h"
#endif

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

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
