// clean_up as the library exports it (with the load and unload hooks linked in):
// the spread work grid first, then the session; a second call finds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "algorithms/spread.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrIO.h"
#include "host/call_log.h"
#include "host/session.h"

extern "C" void clean_up();

namespace {

// Records what clean_up had already released when the session's service went.
struct SeenAtServiceEnd {
    bool done = false;
    bool work_grid_held = true;
};

class WatchedService : public grd_svr::IGSvrIO {
public:
    explicit WatchedService(SeenAtServiceEnd* seen) : seen_(seen) {}
    ~WatchedService() override {
        seen_->done = true;
        seen_->work_grid_held = lorv::spread_work_grid_held();
    }
    boost::shared_ptr<grd_svr::CGSvrPacket> ProcessPacket(boost::shared_ptr<grd_svr::CGSvrPacket> r,
                                                          std::string&) override {
        return r;
    }
    SeenAtServiceEnd* seen_;
};

}  // namespace

TEST(HostCleanUp, ReleasesTheSpreadWorkGridThenTearsTheSessionDown) {
    std::vector<double> cost = {1, 1, 1, 1};
    ASSERT_EQ(spread(5.0, 1, 1, 2, 2, cost.data(), 1), 4);
    ASSERT_TRUE(lorv::spread_work_grid_held());

    char tmpl[] = "/tmp/lorv_cleanup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_TRUE(lorv::call_log_open(std::string(tmpl) + "/lorv_lib_log.txt"));
    SeenAtServiceEnd seen;
    lorv::Session& s = lorv::session();
    s.io_mode = 2;
    s.source_name = tmpl;
    s.service = boost::make_shared<WatchedService>(&seen);

    clean_up();
    EXPECT_TRUE(seen.done);
    EXPECT_FALSE(seen.work_grid_held);  // released before the teardown began
    EXPECT_FALSE(lorv::spread_work_grid_held());
    EXPECT_EQ(lorv::spread_work_grid_rows(), -1);
    EXPECT_EQ(lorv::spread_work_grid_cols(), -1);
    EXPECT_EQ(s.io_mode, 0);
    EXPECT_TRUE(s.source_name.empty());
    EXPECT_FALSE(s.service);
    EXPECT_FALSE(lorv::call_log_is_open());

    clean_up();  // nothing left to release
    EXPECT_EQ(s.io_mode, 0);
    std::string g = "g";
    boost::shared_ptr<grd_svr::CGSvrPacket> p = boost::make_shared<grd_svr::CGSvrPk_GridKill>(grd_svr::atRequest);
    EXPECT_EQ(lorv::submit_request(p), -630);
}
