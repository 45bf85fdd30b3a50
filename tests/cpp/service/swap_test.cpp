// A whole-grid rewrite killed at any moment: after a restart, or at the next look
// at the name, the name holds the old grid or the new one, whole, and no temporary
// grid is left or listed. The kills are real: a child process runs the service and
// is killed with SIGKILL at each step of the swap, or at a random moment, under a
// watchdog on time, file size and memory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrSwap.h"
#include "gridio/swap_record.h"
#include "service_fixture.h"

namespace fs = boost::filesystem;
using namespace grd_svr;
using svc_test::PacketPtr;

namespace {

constexpr int kRows = 366, kCols = 556;  // the wind window

std::string Base36(unsigned long long v, int width) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(width, '0');
    for (int i = width - 1; i >= 0; --i, v /= 36) s[i] = digits[v % 36];
    return s;
}
// A temporary name of the service's scheme for a process id.
std::string TempName(char kind, long pid, int n) { return std::string("lv") + kind + Base36(pid, 5) + "_" + Base36(n, 4); }

// The id of a process that has ended (and been reaped).
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A maker that has ended: a process id of a reaped child, with this boot.
swaprec::Maker DeadMaker() {
    swaprec::Maker m = swaprec::this_process();
    m.pid = DeadPid();
    return m;
}
// Our parent (the test runner): alive, and no maker of anything here.
swaprec::Maker LiveMaker() {
    swaprec::Maker m = swaprec::this_process();
    m.pid = getppid();
    EXPECT_TRUE(swaprec::process_start(m.pid, m.start));
    return m;
}
struct Planted {
    std::string id, token;
};
// A swap record of `maker` in `folder`, as that process would have made it.
Planted PlantRecord(const std::string& folder, const swaprec::Kinds& k, const swaprec::Maker& maker,
                    const std::string& target) {
    swaprec::swaprec_testing::set_maker_for_tests(&maker);
    Planted p;
    swaprec::Record rec;
    EXPECT_TRUE(swaprec::start_swap(folder, k, target, p.id, rec));
    swaprec::swaprec_testing::set_maker_for_tests(nullptr);
    swaprec::end_swap(p.id);
    p.token = rec.token;
    return p;
}

// In a child: bounds on time, file size and memory, so that a runaway child cannot
// harm the machine.
void ChildWatchdog() {
    alarm(30);
    rlimit fsize{256u << 20, 256u << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    rlimit as{4ull << 30, 4ull << 30};
    setrlimit(RLIMIT_AS, &as);
}

class SwapTest : public svc_test::WindWindowTest {
protected:
    void TearDown() override {
        swap_testing::SetStepHook(nullptr);
        swaprec::swaprec_testing::refuse_exchange(false);
        svc_test::WindWindowTest::TearDown();
    }
    std::set<std::string> Entries() const {
        std::set<std::string> out;
        for (fs::directory_iterator it(m_Root), end; it != end; ++it) out.insert(it->path().filename().string());
        return out;
    }
    // A GridWrite of the wind window whose cells all carry `shift`.
    static PacketPtr Write(const std::string& name, int shift) {
        PacketPtr w = GridWrite(name, 1, kRows, kCols);
        for (int& v : As<CGSvrPk_GridOp>(w).m_GrdDataINT)
            if (v != -9999) v += shift;
        return w;
    }
    // A copy of wind under `to`, a name the service would not write itself.
    void CopyWindTo(const std::string& to) {
        auto c = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
        c->m_SrcGrdName = "wind";
        const std::string made = "made_for_rename";
        c->m_DstGrdName = made;
        ASSERT_EQ(Send(c)->GetErrorCode(), ErrNone);
        fs::rename(Path(made), Path(to));
    }
    static std::vector<int> CellsOf(const PacketPtr& write) { return As<CGSvrPk_GridOp>(write).m_GrdDataINT; }
    // The grid's cells as a fresh read gives them, or nothing when it cannot be read.
    std::vector<int> Load(const std::string& name) {
        Send(boost::make_shared<CGSvrPk_ClearGridCache>(atRequest));
        EXPECT_EQ(Send(AccWndSet("wind"))->GetErrorCode(), ErrNone);
        PacketPtr l = Send(GridLoad(name));
        if (l->GetErrorCode() != ErrNone) return {};
        return As<CGSvrPk_GridOp>(l).m_GrdDataINT;
    }
    std::vector<std::string> Listed() {
        auto list = boost::make_shared<CGSvrPk_GridList>(atRequest, grd_svr::GridList);
        EXPECT_EQ(Send(list)->GetErrorCode(), ErrNone);
        return list->m_GrdList;
    }
    // Runs `work` in a child process and kills it: at swap step `step` through the
    // hook, or (step 0) `after` into the work. Returns once the child is reaped.
    void KillChildDuring(const std::function<void()>& work, int step, std::chrono::microseconds after = {}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ChildWatchdog();
            if (step > 0)
                swap_testing::SetStepHook([step](int s) {
                    if (s == step) raise(SIGKILL);
                });
            work();
            _exit(0);
        }
        if (step == 0) {
            std::this_thread::sleep_for(after);
            kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (step > 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped at step " << step;
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        }
    }
};

}  // namespace

// The temporary names are valid grid names that carry their owner, and the proof
// that they are ours while they exist.
TEST_F(SwapTest, TemporaryNamesAreShortGridNamesOfTheirProcess) {
    const std::set<std::string> before = Entries();
    std::set<std::string> seen, proven;
    swap_testing::SetStepHook([&](int) {
        for (const std::string& e : Entries())
            if (!before.count(e)) {
                seen.insert(e);
                if (IsServiceTempEntry(m_Root, e)) proven.insert(e);
            }
    });
    ASSERT_EQ(Send(Write("wind", 1))->GetErrorCode(), ErrNone);
    swap_testing::SetStepHook(nullptr);
    const std::string pid = Base36(getpid(), 5);
    const std::regex grid_name("[a-z][a-z0-9_]{0,12}");
    EXPECT_EQ(seen.size(), 2u);  // the new grid (the old one, once exchanged), the record
    EXPECT_EQ(proven, seen);
    for (const std::string& name : seen) {
        EXPECT_LE(name.size(), 13u) << name;
        EXPECT_TRUE(std::regex_match(name, grid_name)) << name;
        EXPECT_NE(name.find(pid), std::string::npos) << name;
    }
    EXPECT_EQ(Entries(), before);
    // The name of a swap in progress is not a request's to take.
    const Planted live = PlantRecord(m_Root, swaprec::kServiceKinds, LiveMaker(), "wind");
    const std::string reserved = swaprec::entry_name('t', live.id);
    ASSERT_TRUE(swaprec::make_marked_dir(Path(reserved), live.token));
    EXPECT_EQ(Send(Write(reserved, 0))->GetErrorCode(), ErrGridCannotCreate);
    EXPECT_FALSE(fs::exists(Path(reserved) + "/hdr.adf"));
    // A name of the same form without that proof is the user's.
    const std::string mine = TempName('t', DeadPid(), 7);
    EXPECT_EQ(Send(Write(mine, 0))->GetErrorCode(), ErrNone);
    EXPECT_EQ(Load(mine).size(), std::size_t(kRows) * kCols);
}

// Temporary grids are never listed; those of processes that are gone are removed
// when a service starts on the root, those of live processes are left alone.
TEST_F(SwapTest, StrayTemporaryGridsAreNotListedAndClearedAtStart) {
    // The grids first: every request settles the folder, and a record whose folders
    // are not there yet would be settled at once.
    CopyWindTo("dead_temp");
    CopyWindTo("live_temp");
    const Planted dead = PlantRecord(m_Root, swaprec::kServiceKinds, DeadMaker(), "gone");
    const Planted live = PlantRecord(m_Root, swaprec::kServiceKinds, LiveMaker(), "wind");
    const std::string dead_temp = swaprec::entry_name('t', dead.id), live_temp = swaprec::entry_name('t', live.id);
    fs::rename(Path("dead_temp"), Path(dead_temp));
    ASSERT_TRUE(swaprec::write_marker(Path(dead_temp), dead.token));
    fs::rename(Path("live_temp"), Path(live_temp));
    ASSERT_TRUE(swaprec::write_marker(Path(live_temp), live.token));
    RestartService();
    EXPECT_FALSE(fs::exists(Path(dead_temp)));
    EXPECT_FALSE(fs::exists(Path(swaprec::entry_name('j', dead.id))));
    EXPECT_TRUE(fs::exists(Path(live_temp)));
    EXPECT_TRUE(fs::exists(Path(swaprec::entry_name('j', live.id))));
    const std::vector<std::string> listed = Listed();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"wind", "ndvi"}));
    EXPECT_TRUE(fs::exists(Path(live_temp)));
    EXPECT_EQ(Load("wind").size(), std::size_t(kRows) * kCols);
}

// The grid IO library swaps the grids it rewrites whole under names of its own (kinds
// n, o, r): never listed, and what a process that is gone left is settled at start:
// a grid set aside while its replacement never arrived is put back.
TEST_F(SwapTest, TheLibrarysHalfDoneSwapsAreHiddenAndSettledAtStart) {
    const std::vector<int> wind = Load("wind");
    ASSERT_FALSE(wind.empty());
    for (const char* n : {"c1", "c2", "c3", "c4"}) CopyWindTo(n);
    const Planted back = PlantRecord(m_Root, swaprec::kLibraryKinds, DeadMaker(), "back");
    const Planted killed = PlantRecord(m_Root, swaprec::kLibraryKinds, DeadMaker(), "other");
    const Planted live = PlantRecord(m_Root, swaprec::kLibraryKinds, LiveMaker(), "wind");
    auto place = [&](const char* from, const std::string& to, const Planted& p) {
        fs::rename(Path(from), Path(to));
        ASSERT_TRUE(swaprec::write_marker(Path(to), p.token));
    };
    const std::string aside = swaprec::entry_name('o', back.id), fresh = swaprec::entry_name('n', back.id);
    place("c1", aside, back);  // "back" set aside
    place("c2", fresh, back);  // its replacement, not yet renamed in
    const std::string killed_fresh = swaprec::entry_name('n', killed.id);  // a new grid whose writer was killed
    place("c3", killed_fresh, killed);
    const std::string live_fresh = swaprec::entry_name('n', live.id);  // a live process's, left alone
    place("c4", live_fresh, live);
    for (const std::string& n : {aside, fresh, swaprec::entry_name('r', back.id)})
        EXPECT_TRUE(IsServiceTempEntry(m_Root, n)) << n;
    RestartService();
    EXPECT_EQ(Load("back"), wind);
    EXPECT_FALSE(fs::exists(Path("back") + "/" + swaprec::kMarkerFile));
    for (const char kind : {'n', 'o', 'r'}) EXPECT_FALSE(fs::exists(Path(swaprec::entry_name(kind, back.id)))) << kind;
    EXPECT_FALSE(fs::exists(Path(killed_fresh)));
    EXPECT_TRUE(fs::exists(Path(live_fresh)));
    // The live process's new grid is not listed.
    const std::vector<std::string> listed = Listed();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"wind", "ndvi", "back"}));
}

// The user's grids and files named like temporaries are the user's at every entry
// point: listed, read, written, copied onto, never removed, whatever process id
// their names seem to carry, dead or alive; so is an entry of the record form that
// names a live process (and then a process that has ended).
TEST_F(SwapTest, TheUsersEntriesNamedLikeTemporariesSurviveEveryEntryPoint) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        pause();
        _exit(0);
    }
    const std::vector<std::string> grids = {"lvtemp01_2019", "lvnorth1_2020", "lvjuly20_2021",
                                            TempName('t', child, 0), TempName('n', child, 0)};
    for (const std::string& g : grids) CopyWindTo(g);
    const std::vector<int> wind = Load("wind");
    std::ofstream(Path("notes.lorv-tmp-32000-1")) << "notes";
    fs::create_directory(Path("keep.lorv-tmp-32000-7"));
    std::ofstream(Path("keep.lorv-tmp-32000-7/thesis.txt")) << "thesis";
    fs::create_directory(Path("lvn00oow_0000"));
    std::ofstream(Path("lvn00oow_0000/data.csv")) << "1,2";
    // Records of the old form, and one of the record form naming a grid, of the child.
    std::ofstream(Path(TempName('j', child, 0))) << "lorv grid swap 1\n" << "6c7674656d7030315f32303139" << "\nend\n";
    std::ofstream(Path(TempName('r', child, 0))) << "lorv grid swap 2\ntoken x\nend\n";
    const std::set<std::string> everything = Entries();
    auto all_there = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(Entries(), everything);
        for (const std::string& g : grids) EXPECT_EQ(Load(g), wind) << g;
        std::ifstream thesis(Path("keep.lorv-tmp-32000-7/thesis.txt"));
        std::string text;
        thesis >> text;
        EXPECT_EQ(text, "thesis");
        EXPECT_TRUE(fs::exists(Path("lvn00oow_0000/data.csv")));
        EXPECT_TRUE(fs::exists(Path("notes.lorv-tmp-32000-1")));
        const std::vector<std::string> listed = Listed();
        const std::set<std::string> names(listed.begin(), listed.end());
        for (const std::string& g : grids) EXPECT_TRUE(names.count(g)) << g;
    };
    for (int round = 0; round < 2; ++round) {
        const char* when = round == 0 ? "while the child lives" : "after the child ended";
        SCOPED_TRACE(when);
        RestartService();
        all_there("service start");
        auto describe = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, grd_svr::GridDescribe);
        describe->m_GrdName = "absent";
        EXPECT_EQ(Send(describe)->GetErrorCode(), ErrGridCannotFind);
        all_there("a look at a missing grid");
        ASSERT_EQ(Send(Write("wind", 3))->GetErrorCode(), ErrNone);
        all_there("a whole write beside");
        if (round == 1) break;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // The grid whose name carries the ended child's id is written as the user's.
    PacketPtr wc = Write(TempName('t', child, 0), 9);
    const std::vector<int> child_cells = CellsOf(wc);
    ASSERT_EQ(Send(wc)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Load(TempName('t', child, 0)), child_cells);
    // Written and copied onto as any grid of the user's.
    PacketPtr w = Write("lvjuly20_2021", 5);
    const std::vector<int> cells = CellsOf(w);
    ASSERT_EQ(Send(w)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Load("lvjuly20_2021"), cells);
    auto copy = boost::make_shared<CGSvrPk_GridCopy>(atRequest, grd_svr::GridCopy);
    copy->m_SrcGrdName = "lvjuly20_2021";
    copy->m_DstGrdName = "lvjuly21_2021";
    ASSERT_EQ(Send(copy)->GetErrorCode(), ErrNone);
    EXPECT_EQ(Load("lvjuly21_2021"), cells);
    EXPECT_EQ(Load("lvtemp01_2019"), wind);
}

// SIGKILL at every step of the swap: a restart, or the next look at the name,
// finds the old grid up to the moment the new one is renamed in, the new one after.
TEST_F(SwapTest, KillAtEveryStepLeavesTheOldGridOrTheNewOne) {
    PacketPtr first = Write("big", 0);
    const std::vector<int> old_cells = CellsOf(first);
    ASSERT_EQ(Send(first)->GetErrorCode(), ErrNone);
    const std::set<std::string> before = Entries();
    // The folders exchange names in one step; where the file system cannot, the old
    // grid is renamed aside and the new one in.
    struct Case {
        int step;
        bool restart;  // recovered by a service start, else by the next access to the name
        bool new_grid;
        bool no_exchange;
    } cases[] = {
        {swap_testing::kTempWritten, true, false, false}, {swap_testing::kTempWritten, false, false, false},
        {swap_testing::kRecorded, true, false, false},    {swap_testing::kRecorded, false, false, false},
        {swap_testing::kNewInPlace, true, true, false},   {swap_testing::kNewInPlace, false, true, false},
        {swap_testing::kOldRemoved, true, true, false},   {swap_testing::kOldRemoved, false, true, false},
        {swap_testing::kRecorded, true, false, true},     {swap_testing::kRecorded, false, false, true},
        {swap_testing::kOldSetAside, true, false, true},  {swap_testing::kOldSetAside, false, false, true},
        {swap_testing::kNewInPlace, true, true, true},    {swap_testing::kNewInPlace, false, true, true},
        {swap_testing::kOldRemoved, true, true, true},    {swap_testing::kOldRemoved, false, true, true},
    };
    std::vector<int> current = old_cells;
    int shift = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << (c.restart ? ", restart" : ", next access")
                                        << (c.no_exchange ? ", without the exchange" : ""));
        PacketPtr w = Write("big", ++shift * 10);
        const std::vector<int> new_cells = CellsOf(w);
        swaprec::swaprec_testing::refuse_exchange(c.no_exchange);
        KillChildDuring([&] { Send(w); }, c.step);
        swaprec::swaprec_testing::refuse_exchange(false);
        if (HasFatalFailure()) return;
        if (c.step != swap_testing::kOldSetAside) {
            // GDAL finds a whole grid at the name before anything of ours looks at it.
            const svc_test::Band raw = svc_test::ReadWithGdal(Path("big"));
            ASSERT_EQ(raw.cells.size(), old_cells.size());
            const std::vector<int>& want = c.new_grid ? new_cells : current;
            for (std::size_t k = 0; k < want.size(); ++k)
                if (want[k] != -9999) ASSERT_EQ(raw.cells[k], want[k]) << k;
        }
        if (c.restart) RestartService();
        EXPECT_EQ(Load("big"), c.new_grid ? new_cells : current);
        if (c.new_grid) current = new_cells;
        Listed();  // a listing settles the folder too
        EXPECT_EQ(Entries(), before);
    }
    // Any grid name is recorded as it is: one holding a line feed is put back too.
    const std::string odd = "two\nlines";
    PacketPtr w0 = Write(odd, 1);
    const std::vector<int> odd_cells = CellsOf(w0);
    ASSERT_EQ(Send(w0)->GetErrorCode(), ErrNone);
    const std::set<std::string> with_odd = Entries();
    PacketPtr w1 = Write(odd, 2);
    swaprec::swaprec_testing::refuse_exchange(true);
    KillChildDuring([&] { Send(w1); }, swap_testing::kOldSetAside);
    swaprec::swaprec_testing::refuse_exchange(false);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(fs::exists(Path(odd)));
    RestartService();
    EXPECT_EQ(Load(odd), odd_cells);
    EXPECT_EQ(Entries(), with_odd);
}

// A swap this process left unfinished (a step threw, and the request failed) is no
// longer in progress: the next look at the name or the folder, in this same
// process, settles it.
TEST_F(SwapTest, ASwapLeftUnfinishedByTheProcessItselfIsSettledByItsNextLook) {
    PacketPtr first = Write("big", 0);
    const std::vector<int> old_cells = CellsOf(first);
    ASSERT_EQ(Send(first)->GetErrorCode(), ErrNone);
    const std::set<std::string> before = Entries();
    struct Stop {};
    const struct {
        int step;
        bool new_grid;
    } cases[] = {{swap_testing::kOldSetAside, false}, {swap_testing::kNewInPlace, true}};
    std::vector<int> current = old_cells;
    int shift = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        PacketPtr w = Write("big", ++shift * 10);
        const std::vector<int> new_cells = CellsOf(w);
        swap_testing::SetStepHook([&](int s) {
            if (s == c.step) throw Stop{};
        });
        swaprec::swaprec_testing::refuse_exchange(c.step == swap_testing::kOldSetAside);
        EXPECT_NE(Send(w)->GetErrorCode(), ErrNone);
        swaprec::swaprec_testing::refuse_exchange(false);
        swap_testing::SetStepHook(nullptr);
        EXPECT_NE(Entries(), before);  // left as it stood
        EXPECT_EQ(Load("big"), c.new_grid ? new_cells : current);
        if (c.new_grid) current = new_cells;
        Listed();  // a listing settles the folder, as the next write would
        EXPECT_FALSE(fs::exists(Path("big") + "/" + swaprec::kMarkerFile));
        EXPECT_EQ(Entries(), before);
    }
}

// SIGKILL at random moments while a child rewrites the grid again and again.
TEST_F(SwapTest, KillAtRandomMomentsLeavesAWholeGrid) {
    PacketPtr a = Write("big", 100), b = Write("big", 200), first = Write("big", 0);
    const std::vector<int> cells[] = {CellsOf(first), CellsOf(a), CellsOf(b)};
    ASSERT_EQ(Send(first)->GetErrorCode(), ErrNone);
    const std::set<std::string> before = Entries();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> wait_us(0, 60000);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        KillChildDuring(
            [&] {
                for (int i = 0; i < 1000; ++i) {
                    PacketPtr w = Write("big", i % 2 ? 200 : 100);
                    Send(w);
                }
            },
            0, std::chrono::microseconds(wait_us(random)));
        if (HasFatalFailure()) return;
        RestartService();
        const std::vector<int> got = Load("big");
        EXPECT_TRUE(got == cells[0] || got == cells[1] || got == cells[2]) << "the grid is not whole";
        EXPECT_EQ(Entries(), before);
    }
}
