// Every change of a grid on disk, killed at each of its steps (every write, sync,
// rename and commit the library makes, counted by LORV_CRASH_AT="*:<n>") and at random
// moments: afterwards GDAL reads the old cells or the new ones, whole, through a band
// typed to hold them, sta.adf holds them, the library reads what GDAL reads, and after
// the next open nothing of ours is left beside or inside the grid. The kills are real:
// a forked child runs the change and is killed with SIGKILL, under alarm().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gridio/durable.h"
#include "gridio/esri_files.h"
#include "gridio/esri_tilestat.h"
#include "gridio/swap.h"
#include "tests/cpp/gridio/gridio_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace gridio_test;

// GDAL's view of one grid name: absent, or its cells (NaN for missing).
struct View {
    bool folder = false;  // anything at the name (a grid's folder, or what is left of one)
    bool present = false;
    int nx = 0, ny = 0;
    std::string prj;  // the projection GDAL reads with the cells
    std::vector<double> cells;
    bool operator==(const View& o) const {
        if (folder != o.folder || present != o.present) return false;
        if (!present) return true;
        if (nx != o.nx || ny != o.ny || prj != o.prj || cells.size() != o.cells.size()) return false;
        for (size_t i = 0; i < cells.size(); ++i)
            if (!(cells[i] == o.cells[i] || (std::isnan(cells[i]) && std::isnan(o.cells[i])))) return false;
        return true;
    }
};

View gdal_view(const std::string& path) {
    View v;
    struct stat st {};
    v.folder = ::lstat(path.c_str(), &st) == 0;
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    CPLPopErrorHandler();
    if (!ds) return v;
    v.present = true;
    v.nx = GDALGetRasterXSize(ds);
    v.ny = GDALGetRasterYSize(ds);
    if (const char* wkt = GDALGetProjectionRef(ds)) v.prj = wkt;
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(b, &has);
    const bool isInt = GDALDataTypeIsInteger(GDALGetRasterDataType(b));
    v.cells.resize(static_cast<size_t>(v.nx) * v.ny);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr e = GDALRasterIO(b, GF_Read, 0, 0, v.nx, v.ny, v.cells.data(), v.nx, v.ny, GDT_Float64, 0, 0);
    CPLPopErrorHandler();
    GDALClose(ds);
    if (e != CE_None) {
        v.cells.assign(1, -12345.678);  // torn: matches no whole grid
        return v;
    }
    for (double& c : v.cells)
        if (has && (c == nd || (!isInt && static_cast<float>(c) == static_cast<float>(nd)))) c = NAN;
    return v;
}

using State = std::map<std::string, View>;  // grid name -> view

// One change of grids on disk, as a test drives it: `prepare` lays the grids before
// the change into a folder, `act` makes the change there (true on success).
struct Change {
    const char* name;
    std::vector<std::string> grids;  // the names whose views make the state
    std::function<void(const std::string& dir)> prepare;
    std::function<bool(const std::string& dir)> act;
    // A change made of two operations: the state the first one leaves (else none).
    std::function<void(const std::string& dir)> between;
};

State state_of(const Change& ch, const std::string& dir) {
    State s;
    for (const std::string& g : ch.grids) s[g] = gdal_view(dir + "/" + g);
    return s;
}

std::string describe(const State& s) {
    std::string out;
    for (const auto& kv : s)
        out += kv.first + (kv.second.present ? ":grid " : kv.second.folder ? ":folder without a grid " : ":nothing ");
    return out;
}

// Runs ch.act in a child killed at the n-th step (n = 0: never); true when it was killed.
bool run_killed(const Change& ch, const std::string& dir, const std::string& crashAt, int delayUs = -1) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        alarm(30);
        if (!crashAt.empty()) setenv("LORV_CRASH_AT", crashAt.c_str(), 1);
        _exit(ch.act(dir) ? 0 : 3);
    }
    if (delayUs >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the child died of something else";
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed without a kill";
    return false;
}

bool any_named(const std::string& dir, const std::function<bool(const std::string&)>& pred) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (pred(it->path().filename().string())) return true;
    return false;
}

// The state after a kill: old or new, whole, typed to hold its cells; the library
// agrees; nothing of ours is left once the grids were opened again.
void check_after_kill(const Change& ch, const std::string& dir, const State& before, const State& after,
                      const State& mid) {
    // GDAL first, before the library touched anything: the old grid or the new one at
    // every name, even in the middle of a folder swap (the folders are exchanged in one
    // step, so a name is never empty for a rewrite).
    const State raw = state_of(ch, dir);
    for (const auto& kv : raw) {
        const View& o = before.at(kv.first);
        const View& n = after.at(kv.first);
        // What GDAL reads, left aside whether a folder is there (the next open settles that).
        auto same = [&](const View& w) {
            View a = kv.second, b = w;
            a.folder = b.folder = false;
            return a == b;
        };
        const bool whole = same(o) || same(n) || (!mid.empty() && same(mid.at(kv.first)));
        EXPECT_TRUE(whole) << kv.first << (kv.second.present ? " torn as GDAL reads it" : " missing for GDAL");
    }
    // The next open through the library settles what was left.
    for (const std::string& g : ch.grids) {
        const std::string path = dir + "/" + g;
        if (GridExists(path.c_str()) != 1) continue;
        double cs, box[4], st[4];
        int size[2], type, nc, rl;
        ASSERT_EQ(DescribeGridDbl(path.c_str(), &cs, size, box, st, &type, &nc, &rl), 1) << g;
        ASSERT_EQ(AccessWindowSet(box, cs, box), 1);
        const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &cs);
        ASSERT_GE(h, 0) << g;
        const View v = gdal_view(path);
        ASSERT_TRUE(v.present) << g;
        // The library reads what GDAL reads.
        std::vector<float> row(static_cast<size_t>(v.nx));
        for (int r = 0; r < v.ny; ++r) {
            ASSERT_EQ(GetWindowRowFloat(h, r, row.data()), 1);
            for (int c = 0; c < v.nx; ++c) {
                const double want = v.cells[static_cast<size_t>(r) * v.nx + c];
                if (std::isnan(want)) ASSERT_EQ(row[c], MF) << g << " " << r << "," << c;
                else ASSERT_EQ(row[c], static_cast<float>(want)) << g << " " << r << "," << c;
            }
        }
        CellLyrClose(h);
        // sta.adf holds every cell; with a sound tilestat.adf it is exact.
        const std::vector<double> sta = sta_file(path);
        ASSERT_EQ(sta.size(), 4u) << g;
        double lo = INFINITY, hi = -INFINITY;
        for (double c : v.cells)
            if (!std::isnan(c)) lo = std::min(lo, c), hi = std::max(hi, c);
        if (lo <= hi) {
            EXPECT_LE(sta[0], lo) << g;
            EXPECT_GE(sta[1], hi) << g;
            gridio::esri::TileStats ts;
            gridio::esri::Header hd;
            if (gridio::esri::read_header(path, hd) && gridio::esri::load_tile_stats(path, hd.cellType, ts)) {
                EXPECT_EQ(sta[0], lo) << g;
                EXPECT_EQ(sta[1], hi) << g;
            }
        }
    }
    EXPECT_EQ(GridExists((dir + "/absent").c_str()), 0);  // settles swaps beside a missing name
    const State settled = state_of(ch, dir);
    EXPECT_TRUE(settled == before || settled == after || (!mid.empty() && settled == mid))
        << "settled state is neither: " << describe(settled) << " / old " << describe(before) << " / new "
        << describe(after);
    EXPECT_FALSE(any_named(dir, [](const std::string& l) { return gridio::durable::is_temporary_name(l); }))
        << "a temporary file of ours is left";
    EXPECT_FALSE(any_named(dir, [](const std::string& l) { return gridio::is_swap_name(l); }))
        << "a temporary folder of ours is left";
}

class CrashPointsTest : public GridioTest {
protected:
    void TearDown() override {
        unsetenv("LORV_CRASH_AT");
        GridioTest::TearDown();
    }
    // Kills the change at every step in turn; returns the number of steps it has.
    int kill_at_every_step(const Change& ch) {
        const std::string base = tmp + "/c" + std::to_string(++changes_);
        fs::create_directory(base);
        const State before = [&] {
            const std::string d = base + "/before";
            fs::create_directory(d);
            ch.prepare(d);
            return state_of(ch, d);
        }();
        const State after = [&] {
            const std::string d = base + "/after";
            fs::create_directory(d);
            ch.prepare(d);
            EXPECT_TRUE(ch.act(d));
            return state_of(ch, d);
        }();
        EXPECT_FALSE(before == after) << "the change changes nothing";
        State mid;
        if (ch.between) {
            const std::string d = base + "/between";
            fs::create_directory(d);
            ch.prepare(d);
            ch.between(d);
            mid = state_of(ch, d);
        }
        int n = 1;
        for (; n < 400; ++n) {
            SCOPED_TRACE(testing::Message() << ch.name << ", killed at step " << n);
            const std::string d = base + "/k" + std::to_string(n);
            fs::create_directory(d);
            ch.prepare(d);
            const bool killed = run_killed(ch, d, "*:" + std::to_string(n));
            if (!killed) {
                EXPECT_TRUE(state_of(ch, d) == after) << "finished without the new cells";
                break;
            }
            check_after_kill(ch, d, before, after, mid);
            if (HasFailure()) break;
            std::error_code ec;
            fs::remove_all(d, ec);
        }
        EXPECT_LT(n, 400) << "the change never finished";
        return n - 1;
    }
    int changes_ = 0;
};

constexpr int kRows = 40, kCols = 600;
constexpr double kCs = 1, kX0 = 0, kY0 = 0;

struct Block {
    int r0, c0, nr, nc;
    CellFn value;
};

// Writes blocks through one layer opened for update (one update), in the layer's own
// cell type.
bool put_blocks(const std::string& path, const std::vector<Block>& blocks) {
    double box[4] = {kX0, kY0, kX0 + kCols * kCs, kY0 + kRows * kCs};
    if (AccessWindowSet(box, kCs, box) != 1) return false;
    int type = 0;
    double cs = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &cs);
    if (h < 0) return false;
    bool ok = true;
    for (const Block& b : blocks) {
        std::vector<int> bi(static_cast<size_t>(b.nr) * b.nc);
        std::vector<float> bf(bi.size());
        for (int r = 0; r < b.nr; ++r)
            for (int c = 0; c < b.nc; ++c) {
                const double v = b.value(b.r0 + r, b.c0 + c);
                bi[static_cast<size_t>(r) * b.nc + c] = std::isnan(v) ? MI : static_cast<int>(v);
                bf[static_cast<size_t>(r) * b.nc + c] = std::isnan(v) ? MF : static_cast<float>(v);
            }
        ok = ok && PutWindowRectangle(h, b.r0, b.c0, b.nr, b.nc,
                                      type == 1 ? static_cast<const void*>(bi.data()) : bf.data()) == 1;
    }
    return CellLyrClose(h) == 1 && ok;
}

// Cells that no tile codec packs into less than their four bytes.
double noise(int r, int c, int k) {
    return static_cast<double>((static_cast<long long>(r) * 7919 + c * 104729LL + k * 15485863LL) % 1000003);
}

// Old cells 100..199 but one 50; integer grids of that range read as bytes in GDAL.
double byteish(int r, int c) { return r == 0 && c == 0 ? 50 : 100 + (r * 7 + c) % 100; }

void lay_grid(const std::string& dir, int type) {
    write_grid(dir + "/g", type, kRows, kCols, kCs, kX0, kY0,
               [](int r, int c) { return r < 32 && c < 512 ? byteish(r, c) : NAN; });
}

std::vector<Change> changes() {
    std::vector<Change> v;
    for (int type : {1, 2}) {
        const std::string t = type == 1 ? "integer" : "float";
        // Neither range holds the other: sta.adf is widened, the index committed, then
        // the exact statistics.
        v.push_back({"update past both ends of the old range", {"g"}, [type](const std::string& d) { lay_grid(d, type); },
                     [](const std::string& d) {
                         return put_blocks(d + "/g", {{0, 0, 20, 300, [](int r, int c) { return 300.0 + r + c; }}});
                     }});
        // The new range inside the old: committed first, exact statistics after.
        v.push_back({"update inside the old range, a tile emptied, one past the index", {"g"},
                     [type](const std::string& d) { lay_grid(d, type); },
                     [](const std::string& d) {
                         return put_blocks(d + "/g", {{0, 0, 16, 256, [](int, int) { return NAN; }},
                                                      {32, 520, 8, 80, [](int r, int c) { return 120.0 + (r + c) % 9; }}});
                     }});
        v.push_back({"create", {"g"}, [](const std::string&) {},
                     [type](const std::string& d) {
                         bool ok = true;
                         write_grid(d + "/g", type, kRows, kCols, kCs, kX0, kY0, [](int r, int c) { return byteish(r, c) + 500; });
                         return ok;
                     },
                     // The grid exists, empty, from the create on; its cells come at the close.
                     [type](const std::string& d) {
                         double box[4] = {kX0, kY0, kX0 + kCols * kCs, kY0 + kRows * kCs};
                         AccessWindowSet(box, kCs, box);
                         CellLyrClose(CellLayerCreate((d + "/g").c_str(), 2, 1, type, kCs, box));
                     }});
        v.push_back({"copy", {"g", "copy"}, [type](const std::string& d) { lay_grid(d, type); },
                     [](const std::string& d) { return GridCopy((d + "/g").c_str(), (d + "/copy").c_str()) == 1; }});
        v.push_back({"rename", {"g", "moved"}, [type](const std::string& d) { lay_grid(d, type); },
                     [](const std::string& d) { return GridRename((d + "/g").c_str(), (d + "/moved").c_str()) == 1; }});
        v.push_back({"delete", {"g"}, [type](const std::string& d) { lay_grid(d, type); },
                     [](const std::string& d) { return GridKill((d + "/g").c_str()) == 1; }});
        // A folder holding a file of the user's besides the grid keeps it: the grid's
        // files go one by one, hdr.adf first.
        v.push_back({"delete beside a file of the user's", {"g"},
                     [type](const std::string& d) {
                         lay_grid(d, type);
                         std::ofstream(d + "/g/notes.txt") << "mine";
                     },
                     [](const std::string& d) {
                         return GridKill((d + "/g").c_str()) == 1 && fs::exists(d + "/g/notes.txt");
                     }});
        (void)t;
    }
    // A grid of ours whose tile file holds more dead bytes than live ones: the next
    // update compacts it, written whole beside and swapped in.
    v.push_back({"compaction of a grid of ours", {"g"},
                 [](const std::string& d) {
                     const std::string g = d + "/g";
                     write_grid(g, 1, kRows, kCols, kCs, kX0, kY0, [](int r, int c) { return noise(r, c, 0); });
                     // Updates of every cell append until the dead bytes pass the 2 MiB
                     // the library lets a small grid carry (the act checks that it compacts).
                     const auto fresh = fs::file_size(g + "/w001001.adf");
                     for (int k = 1; k < 100 && fs::file_size(g + "/w001001.adf") - fresh <= (2u << 20); ++k)
                         put_blocks(g, {{0, 0, kRows, kCols, [k](int r, int c) { return noise(r, c, k); }}});
                 },
                 [](const std::string& d) {
                     const std::string g = d + "/g";
                     const auto before = fs::file_size(g + "/w001001.adf");
                     return put_blocks(g, {{0, 0, kRows, kCols, [](int r, int c) { return noise(r, c, 999); }}}) &&
                            fs::file_size(g + "/w001001.adf") < before;  // compacted, not appended
                 }});
    // Another tool's grid: its first update writes it whole beside and swaps it in.
    v.push_back({"whole rewrite of a vendor grid", {"wind"},
                 [](const std::string& d) {
                     fs::copy(data_dir() + "/wind", d + "/wind", fs::copy_options::recursive);
                     for (const auto& e : fs::recursive_directory_iterator(d + "/wind"))
                         fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
                 },
                 [](const std::string& d) {
                     const std::string w = d + "/wind";
                     double cs, box[4], st[4];
                     int size[2], type, nc, rl;
                     if (DescribeGridDbl(w.c_str(), &cs, size, box, st, &type, &nc, &rl) != 1) return false;
                     if (AccessWindowSet(box, cs, box) != 1) return false;
                     const int h = CellLayerOpen(w.c_str(), 2, 1, &type, &cs);
                     if (h < 0) return false;
                     const int put = PutWindowCellInt(h, 1, 1, 4000);
                     return CellLyrClose(h) == 1 && put == 1;
                 }});
    return v;
}

TEST_F(CrashPointsTest, EveryStepOfEveryChangeLeavesTheOldGridsOrTheNewOnes) {
    for (const Change& ch : changes()) {
        const int steps = kill_at_every_step(ch);
        // At least the change itself and the sync that makes it durable.
        EXPECT_GE(steps, 2) << ch.name;
        std::printf("%-70s %3d steps, each killed\n", ch.name, steps);
        if (HasFailure()) return;
    }
}

// Kills at random moments of a larger update (its tile file, index and statistics all
// change), not only at the library's own steps.
TEST_F(CrashPointsTest, KillsAtRandomMomentsLeaveTheOldGridOrTheNewOne) {
    const int rows = 800, cols = 2000;
    Change ch{"a large update", {"g"},
              [&](const std::string& d) {
                  write_grid(d + "/g", 1, rows, cols, kCs, kX0, kY0, [](int r, int c) { return (r + c) % 200; });
              },
              [&](const std::string& d) {
                  double box[4] = {kX0, kY0, kX0 + cols * kCs, kY0 + rows * kCs};
                  if (AccessWindowSet(box, kCs, box) != 1) return false;
                  int type = 0;
                  double cs = 0;
                  const int h = CellLayerOpen((d + "/g").c_str(), 2, 1, &type, &cs);
                  if (h < 0) return false;
                  std::vector<int> row(cols);
                  bool ok = true;
                  for (int r = 0; r < rows && ok; ++r) {
                      for (int c = 0; c < cols; ++c) row[c] = 70000 + r * 3 + c;
                      ok = PutWindowRow(h, r, row.data()) == 1;
                  }
                  return CellLyrClose(h) == 1 && ok;
              }};
    const std::string b = tmp + "/before", a = tmp + "/after";
    fs::create_directory(b);
    fs::create_directory(a);
    ch.prepare(b);
    ch.prepare(a);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(run_killed(ch, a, ""));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const State before = state_of(ch, b), after = state_of(ch, a);
    std::mt19937 rng(20270102);
    int killed = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const int delay = std::uniform_int_distribution<int>(0, static_cast<int>(took.count()))(rng);
        SCOPED_TRACE(testing::Message() << "killed after " << delay << " us of " << took.count());
        const std::string d = tmp + "/r" + std::to_string(trial);
        fs::create_directory(d);
        ch.prepare(d);
        if (run_killed(ch, d, "", delay)) ++killed;
        check_after_kill(ch, d, before, after, State());
        if (HasFailure()) return;
        std::error_code ec;
        fs::remove_all(d, ec);
    }
    EXPECT_GT(killed, 0);
}

}  // namespace
