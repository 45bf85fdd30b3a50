// A full disk: a small tmpfs mounted by the test in a mount namespace of its own (the
// test is skipped, saying why, where it may not mount). The file system's size is the
// watchdog on disk use, alarm() the one on time. With the free room stepped a page at
// a time, every change of a grid either succeeds with its new cells or fails with the
// old ones, and leaves no temporary behind; never a failure over new cells.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "gridio/durable.h"
#include "gridio/swap.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

constexpr int kRows = 64, kCols = 512;

std::uint64_t free_bytes(const std::string& dir) {
    struct statvfs s {};
    if (statvfs(dir.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

class FullDiskTest : public GridioTest {
protected:
    void SetUp() override {
        GridioTest::SetUp();
        if (HasFatalFailure()) return;
        // Mounts stay inside this process's own mount namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make a mount namespace here (not root?): no full-disk test";
        disk = tmp + "/disk";
        fs::create_directory(disk);
        if (mount("lorvfull", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m,nr_inodes=2000") != 0) {
            disk.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here: no full-disk test";
        }
        alarm(240);
    }
    void TearDown() override {
        alarm(0);
        if (!disk.empty()) umount2(disk.c_str(), MNT_DETACH);
        GridioTest::TearDown();
    }
    // Leaves `room` bytes free on the disk with a filler file.
    void leave_free(std::uint64_t room) {
        const std::string filler = disk + "/filler";
        ::unlink(filler.c_str());
        const std::uint64_t now = free_bytes(disk);
        if (now <= room) return;
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(now - room)), 0);
        ::close(fd);
    }
    void free_all() { ::unlink((disk + "/filler").c_str()); }

    bool nothing_of_ours_left() {
        for (const auto& e : fs::recursive_directory_iterator(disk)) {
            const std::string leaf = e.path().filename().string();
            if (gridio::durable::is_temporary_name(leaf) || gridio::is_swap_name(leaf)) {
                ADD_FAILURE() << "left: " << e.path();
                return false;
            }
        }
        return true;
    }
    std::string disk;
};

double old_value(int r, int c) { return (r * 3 + c) % 200; }
double new_value(int r, int c) { return 100000 + r * 1000 + c; }

bool cells_are(const std::string& g, const std::function<double(int, int)>& v, int r0, int r1) {
    const GdalGrid got = gdal_read(g);
    if (got.nx != kCols || got.ny != kRows) return false;
    for (int r = r0; r < r1; ++r)
        for (int c = 0; c < kCols; ++c)
            if (got.at(r, c) != v(r, c)) return false;
    return true;
}

// Rewrites rows [0, 32) with new values through a layer opened for update.
int update_rows(const std::string& g) {
    double box[4] = {0, 0, kCols, kRows};
    if (AccessWindowSet(box, 1, box) != 1) return -100;
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(g.c_str(), 2, 1, &type, &cs);
    if (h < 0) return h;
    std::vector<int> row(kCols);
    for (int r = 0; r < 32; ++r) {
        for (int c = 0; c < kCols; ++c) row[c] = static_cast<int>(new_value(r, c));
        if (PutWindowRow(h, r, row.data()) != 1) {
            CellLyrClose(h);
            return -101;
        }
    }
    return CellLyrClose(h);
}

TEST_F(FullDiskTest, AnUpdateSucceedsWithTheNewCellsOrFailsWithTheOld) {
    const std::string g = disk + "/g";
    int failures = 0, successes = 0;
    // From no room at all to room for the whole update, a page more each time.
    for (std::uint64_t room = 0; room <= 160 * 1024 && successes < 3; room += 4096) {
        SCOPED_TRACE(testing::Message() << room << " bytes free");
        free_all();
        fs::remove_all(g);
        write_grid(g, 1, kRows, kCols, 1, 0, 0, old_value);
        leave_free(room);
        const int rc = update_rows(g);
        free_all();
        if (rc == 1) {
            ++successes;
            EXPECT_TRUE(cells_are(g, new_value, 0, 32)) << "a success without the new cells";
        } else {
            ++failures;
            EXPECT_TRUE(cells_are(g, old_value, 0, kRows)) << "a failure that changed cells (code " << rc << ")";
        }
        EXPECT_TRUE(cells_are(g, old_value, 32, kRows));
        EXPECT_TRUE(nothing_of_ours_left());
        if (HasFailure()) return;
        // With room again the grid takes the update.
        if (rc != 1) {
            ASSERT_EQ(update_rows(g), 1);
            EXPECT_TRUE(cells_are(g, new_value, 0, 32));
        }
    }
    EXPECT_GT(failures, 0) << "the disk never ran out";
    EXPECT_GT(successes, 0);
    std::printf("updates: %d failed for want of room, then %d succeeded\n", failures, successes);
}

// A create, a copy and a whole rewrite of another tool's grid that run out of room
// fail, leave the old state (no grid, no copy, the vendor's grid) and nothing of ours.
TEST_F(FullDiskTest, ACreateACopyAndAWholeRewriteThatDoNotFitLeaveTheOldState) {
    const std::string src = disk + "/src";
    write_grid(src, 1, kRows, kCols, 1, 0, 0, old_value);
    fs::copy(data_dir() + "/wind", disk + "/wind", fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(disk + "/wind"))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    const GdalGrid wind = gdal_read(disk + "/wind");
    int fails[3] = {0, 0, 0};
    for (std::uint64_t room = 0; room <= 96 * 1024; room += 8192) {
        SCOPED_TRACE(testing::Message() << room << " bytes free");
        fs::remove_all(disk + "/new");
        fs::remove_all(disk + "/copy");
        leave_free(room);
        // A create: the grid exists from the create on, its cells come at the close.
        double box[4] = {0, 0, kCols, kRows};
        ASSERT_EQ(AccessWindowSet(box, 1, box), 1);
        const std::string made = disk + "/new";
        const int h = CellLayerCreate(made.c_str(), 2, 1, 1, 1, box);
        bool closed = false;
        if (h >= 0) {
            std::vector<int> row(kCols);
            bool put = true;
            for (int r = 0; r < kRows && put; ++r) {
                for (int c = 0; c < kCols; ++c) row[c] = static_cast<int>(new_value(r, c));
                put = PutWindowRow(h, r, row.data()) == 1;
            }
            closed = CellLyrClose(h) == 1 && put;
        }
        if (closed) {
            EXPECT_TRUE(cells_are(made, new_value, 0, kRows));
        } else {
            ++fails[0];
            // No grid, or the empty one the create made.
            if (GridExists(made.c_str())) {
                const GdalGrid e = gdal_read(made);
                for (double v : e.cells) ASSERT_TRUE(std::isnan(v)) << "a failed create left cells";
            }
        }
        // A copy.
        const int copied = GridCopy(src.c_str(), (disk + "/copy").c_str());
        if (copied == 1) {
            EXPECT_TRUE(cells_are(disk + "/copy", old_value, 0, kRows));
        } else {
            ++fails[1];
            EXPECT_FALSE(fs::exists(disk + "/copy"));
        }
        // The vendor's grid, written whole at its first update.
        double wbox[4] = {wind.gt[0], wind.gt[3] + wind.ny * wind.gt[5], wind.gt[0] + wind.nx * wind.gt[1], wind.gt[3]};
        ASSERT_EQ(AccessWindowSet(wbox, wind.gt[1], wbox), 1);
        int type = 0;
        double cs = 0;
        const int w = CellLayerOpen((disk + "/wind").c_str(), 2, 1, &type, &cs);
        ASSERT_GE(w, 0);
        ASSERT_EQ(PutWindowCellInt(w, 0, 0, 4000), 1);
        if (CellLyrClose(w) == 1) {
            EXPECT_EQ(gdal_read(disk + "/wind").at(0, 0), 4000);
            free_all();
            break;  // it is ours now: later updates go in place
        }
        ++fails[2];
        const GdalGrid now = gdal_read(disk + "/wind");
        ASSERT_EQ(now.cells.size(), wind.cells.size());
        for (size_t k = 0; k < now.cells.size(); ++k)
            ASSERT_TRUE(now.cells[k] == wind.cells[k] || (std::isnan(now.cells[k]) && std::isnan(wind.cells[k])))
                << "a failed rewrite changed the vendor's grid at " << k;
        free_all();
        EXPECT_EQ(GridExists((disk + "/absent").c_str()), 0);  // settles what is beside
        EXPECT_TRUE(nothing_of_ours_left());
        if (HasFailure()) return;
    }
    EXPECT_GT(fails[0], 0);
    EXPECT_GT(fails[1], 0);
    EXPECT_GT(fails[2], 0);
    std::printf("failed for want of room: %d creates, %d copies, %d whole rewrites\n", fails[0], fails[1], fails[2]);
}

}  // namespace
