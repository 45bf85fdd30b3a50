// Service log, response completion, root-relative paths and leftover directories.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrResponse.h"

namespace fs = boost::filesystem;
using namespace grd_svr;

namespace {

// Matches exactly 20 characters: 11 for the date, a space and 8 for the time. The response line
// test slices the log text at offset 20 for this reason, so a change of stamp format has to be
// carried there too.
const std::string kStampOnly = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";
// The separator brings the width to 20 + 3 = 23, the figure compared with kStampWidth and used as
// the indent of summary lines.
const std::string kStamp = kStampOnly + R"( \| )";

// A file that cannot be opened yields an empty string, not an error, so a missing log shows up as
// a text mismatch in the caller.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own folder, made before the body and removed after it. The aliases further
// down reuse it under several suite names, so state added here reaches the log, leftover and
// response tests alike.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces each % with a random hex digit, which keeps test runs going on side
        // by side out of each other's folders.
        m_Dir = fs::temp_directory_path() / fs::unique_path("lorv-log-%%%%-%%%%");
        fs::create_directories(m_Dir);
    }
    void TearDown() override {
        // With an error code passed in, a failed removal does not throw out of TearDown.
        boost::system::error_code ec;
        fs::remove_all(m_Dir, ec);
    }
    fs::path m_Dir;
};

// Runs the body with the current directory set to `dir`.
template <class F>
void InDirectory(const fs::path& dir, F body) {
    // The current directory belongs to the whole process, so it is put back before TearDown
    // deletes the folder. A failed ASSERT in the body returns from the lambda alone, and the
    // restore still runs.
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

}  // namespace

using ServiceLogTest = TempDir;

// The second argument asks for a stamp, the third for a line break. The first call gives "abc" and
// a newline; the next two share one line, stamp + "abc" + "|def", because the middle call asks for
// no break.
TEST_F(ServiceLogTest, WritesStampAndLineBreakAsAsked) {
    const fs::path file = m_Dir / "grid_server_log.txt";
    {
        auto log = CreateGSvrLog(false, true, file.string());
        ASSERT_TRUE(log);
        log->Write("abc", false, true);
        log->Write("abc", true, false);
        log->WriteToFile("|def", false, true);
        log->WriteToConsole("not in the file", true, true);
    }
    const std::string text = ReadFile(file);
    // regex_match has to cover the whole text, so the console message reaching the file would fail
    // here.
    EXPECT_TRUE(std::regex_match(text, std::regex("abc\n" + kStamp + "abc\\|def\n"))) << text;
    // Stamp and separator together are as wide as the continuation indent.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(kStamp)));
    EXPECT_EQ(static_cast<int>(m.length(0)), kStampWidth);
}

// The file starts with a line of its own, and a new log is opened on it in each round. Truncating
// on open would lose "earlier" or "one".
TEST_F(ServiceLogTest, SuccessiveLogsAppend) {
    const fs::path file = m_Dir / "log_a.txt";
    { std::ofstream(file.string()) << "earlier\n"; }
    for (const char* line : {"one", "two"}) {
        auto log = CreateGSvrLog(false, true, file.string());
        ASSERT_TRUE(log);
        log->Write(line, false, true);
    }
    EXPECT_EQ(ReadFile(file), "earlier\none\ntwo\n");
}

// A false second argument gives no log, whatever the first one says. Running inside the temporary
// folder lets the test see that neither the relative name nor the fallback log.txt was created.
TEST_F(ServiceLogTest, CreationWithoutFileIsNull) {
    InDirectory(m_Dir, [] {
        EXPECT_FALSE(CreateGSvrLog(true, false, "x.txt"));
        EXPECT_FALSE(CreateGSvrLog(false, false, ""));
    });
    EXPECT_FALSE(fs::exists(m_Dir / "x.txt"));
    EXPECT_FALSE(fs::exists(m_Dir / "log.txt"));
}

// The fallback is relative to the current directory. Both logs end up in the same log.txt, the
// second appending to the first, hence the two lines in order.
TEST_F(ServiceLogTest, UnwritableNameAndEmptyNameFallBackToLogTxt) {
    InDirectory(m_Dir, [this] {
        {
            auto log = CreateGSvrLog(false, true, (m_Dir / "no-such-folder" / "g.txt").string());
            ASSERT_TRUE(log);
            log->Write("fallback", false, true);
        }
        {
            auto log = CreateGSvrLog(false, true, "");
            ASSERT_TRUE(log);
            log->Write("empty name", false, true);
        }
    });
    EXPECT_EQ(ReadFile(m_Dir / "log.txt"), "fallback\nempty name\n");
}

TEST_F(ServiceLogTest, NullWhenNeitherFileOpens) {
    fs::create_directory(m_Dir / "ro");
    // A directory cannot be opened for writing under any user's rights, so this blocks the
    // fallback more reliably than file permissions would.
    fs::create_directory(m_Dir / "ro" / "log.txt");  // a folder where log.txt would go
    InDirectory(m_Dir / "ro", [this] {
        EXPECT_FALSE(CreateGSvrLog(false, true, (m_Dir / "missing" / "g.txt").string()));
    });
}

// ---- paths --------------------------------------------------------------------------

TEST(RootedPathTest, JoinsUnderTheBase) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/data/grids", "dem", "/data/grids/dem"},
        {"/data/grids/", "dem", "/data/grids/dem"},
        {"/data/grids", "/x/dem", "/x/dem"},      // absolute: complete, kept
        {"", "dem", "dem"},                       // no base
        {"", "/x/dem", "/x/dem"},
        {"rel", "sub/dem", "rel/sub/dem"},
        {"/data/grids", "\\x\\dem", "/data/grids\\x\\dem"},  // no second separator
        {"D:", "dem", "D:dem"},
        {"/data/grids", "", "/data/grids/"},
    };
    for (const Case& c : cases) EXPECT_EQ(RootedPath(c.base, c.name), c.expected) << c.base << " + " << c.name;
}

using LeftoverTest = TempDir;

// True means no directory is left at the path, which includes a path that was absent or held a
// plain file. False means the folder was kept, with all its entries.
TEST_F(LeftoverTest, RemovesOnlyFolderOfFiles) {
    const fs::path files = m_Dir / "files";
    fs::create_directory(files);
    std::ofstream((files / "a.adf").string()) << "x";
    std::ofstream((files / "b.adf").string()) << "y";
    EXPECT_TRUE(RemoveLeftoverDirectory(files.string()));
    EXPECT_FALSE(fs::exists(files));

    // A user's file is no grid's: the folder stays whole.
    const fs::path notes = m_Dir / "notes";
    fs::create_directory(notes);
    // This file alone would be removable. Its survival shows that the entries are judged before
    // the first one is deleted.
    std::ofstream((notes / "hdr.adf").string()) << "x";
    std::ofstream((notes / "notes.txt").string()) << "mine";
    EXPECT_FALSE(RemoveLeftoverDirectory(notes.string()));
    EXPECT_TRUE(fs::exists(notes / "notes.txt"));
    EXPECT_TRUE(fs::exists(notes / "hdr.adf"));
    // The match ignores case for VAT.ADF and accepts side files such as .adf.ovr. "log" counts
    // only as the whole name, and "adf" without its dot does not count.
    struct Name {
        const char* leaf;
        bool own;
    } names[] = {{"hdr.adf", true}, {"VAT.ADF", true}, {"log", true},          {"grid.tif", true},
                 {"grid.tif.aux.xml", true}, {"w001001.adf.ovr", true}, {"notes.txt", false},
                 {"logbook", false}, {"grid.tiff", false}, {"adf", false}};
    for (const Name& n : names) EXPECT_EQ(IsGridOwnFile(n.leaf), n.own) << n.leaf;

    const fs::path workspace = m_Dir / "ws";
    fs::create_directories(workspace / "grid");
    std::ofstream((workspace / "f.txt").string()) << "z";
    EXPECT_FALSE(RemoveLeftoverDirectory(workspace.string()));
    EXPECT_TRUE(fs::exists(workspace / "grid"));
    EXPECT_TRUE(fs::exists(workspace / "f.txt"));

    // An entry whose status cannot be read stops the removal.
    const fs::path odd = m_Dir / "odd";
    fs::create_directory(odd);
    std::ofstream((odd / "a.adf").string()) << "x";
    // A link to itself fails with an error when its status is followed, which gives an unreadable
    // entry without touching permissions.
    fs::create_symlink(odd / "self", odd / "self");
    EXPECT_FALSE(RemoveLeftoverDirectory(odd.string()));
    EXPECT_TRUE(fs::exists(odd / "a.adf"));

    EXPECT_TRUE(RemoveLeftoverDirectory((m_Dir / "absent").string()));
    const fs::path plain = m_Dir / "plain.txt";
    std::ofstream(plain.string()) << "p";
    EXPECT_TRUE(RemoveLeftoverDirectory(plain.string()));  // not a directory: left alone
    EXPECT_TRUE(fs::exists(plain));
}

// ---- response completion ----------------------------------------------------------

using FinishResponseTest = TempDir;

TEST_F(FinishResponseTest, KeepsPayloadOnlyForSuccessAndWindowExists) {
    struct Case {
        int code;
        bool kept;
    } cases[] = {{ErrNone, true}, {ErrGridAccessWindowExists, true}, {ErrGridCannotFind, false}, {ErrUnknown, false}};
    for (const Case& c : cases) {
        // Both vectors are filled, whatever the cell type, so that clearing just one of them would
        // be noticed.
        auto grid = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
        grid->m_GrdDataINT = {1, 2, 3};
        grid->m_GrdDataFLT = {1.5f};
        auto block = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
        block->m_BlkDataINT = {4, 5};
        block->m_BlkDataFLT = {6.5f};
        // These share the packets with grid and block, so the changes made through the base
        // pointers are read back through the typed ones.
        boost::shared_ptr<CGSvrPacket> gp = grid, bp = block;
        // The packet is completed in place and the same pointer comes back; a null log is
        // accepted.
        EXPECT_EQ(FinishResponse(gp, nullptr, c.code), gp);
        FinishResponse(bp, nullptr, c.code);
        EXPECT_EQ(gp->GetActionType(), atResponse);
        EXPECT_EQ(gp->GetErrorCode(), c.code);
        EXPECT_EQ(bp->GetErrorCode(), c.code);
        EXPECT_EQ(grid->m_GrdDataINT.size(), c.kept ? 3u : 0u) << c.code;
        EXPECT_EQ(grid->m_GrdDataFLT.size(), c.kept ? 1u : 0u) << c.code;
        EXPECT_EQ(block->m_BlkDataINT.size(), c.kept ? 2u : 0u) << c.code;
        EXPECT_EQ(block->m_BlkDataFLT.size(), c.kept ? 1u : 0u) << c.code;
    }
}

TEST_F(FinishResponseTest, WritesResponseLineAndIndentedSummary) {
    const fs::path file = m_Dir / "resp.txt";
    auto log = CreateGSvrLog(false, true, file.string());
    auto kill = boost::make_shared<CGSvrPk_GridKill>(atRequest);
    kill->m_GrdName = "dem";
    kill->SetHostName("hostA");
    FinishResponse(kill, log.get(), ErrGridCannotFind);
    // The file is flushed by the completion itself.
    const std::string text = ReadFile(file);
    const std::string indent(23, ' ');
    // Everything after the stamp: action, type, host and error text on one line, then the indented
    // summary and a blank line that closes the record.
    const std::string expected_tail = " | " + ActionIDText(GridKill) + " | " + ActionTypeText(atResponse) +
                                      " | hostA | " + ErrorCodeText(ErrGridCannotFind) + "\n" + indent +
                                      "<- GRD[dem]\n\n";
    // Stops the test on a short text, as substr(20) throws when the text has fewer than 20
    // characters.
    ASSERT_GE(text.size(), 20u);
    EXPECT_TRUE(std::regex_match(text.substr(0, 20), std::regex(kStampOnly))) << text;
    EXPECT_EQ(text.substr(20), expected_tail);
}

// ---- names in log lines -------------------------------------------------------------

TEST(LogFieldTest, EscapesControlCharactersAndShortensLongNames) {
    // The limit counts characters before escaping. In the last case 9 letters and 2 newlines make
    // 11, so the first 10 are kept, and the kept newline is then written as two characters. The
    // text with a NUL needs its explicit length of 7, or the string would end at "nul".
    struct Case {
        std::string text;
        std::size_t limit;
        std::string logged;
    } cases[] = {
        {"plain/name", 100, "plain/name"},
        {"a\nb\rc\td", 100, "a\\nb\\rc\\td"},
        {std::string("nul\0x\x1f\x7f", 7), 100, "nul\\x00x\\x1F\\x7F"},
        {"caf\xc3\xa9", 100, "caf\xc3\xa9"},  // UTF-8 stays as it is
        {std::string(10, 'h'), 10, std::string(10, 'h')},
        {std::string(11, 'h'), 10, std::string(10, 'h') + "...[11 characters]"},
        {std::string(9, 'h') + "\n\n", 10, std::string(9, 'h') + "\\n...[11 characters]"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogField(c.text, c.limit), c.logged);
    EXPECT_EQ(LogHost(std::string(300, 'x')), std::string(255, 'x') + "...[300 characters]");
}

TEST(LogFieldTest, LongSummariesAreCutAfterAWholeLine) {
    const std::string prefix = std::string(23, ' ') + "<- ";
    std::string summary;
    // The size ends this loop, not the counter: lines are added until the text is more than three
    // times the cap.
    for (int i = 0; summary.size() <= 3 * kMaxLoggedSummary; ++i) summary += prefix + std::to_string(i) + ". grid\n";
    const std::string capped = CapSummary(summary, prefix);
    // The extra 100 leaves room for the closing notice, which comes on top of the capped text.
    EXPECT_LE(capped.size(), kMaxLoggedSummary + 100);
    // The notice starts where the kept text ends, so cut is also the number of characters kept.
    const std::size_t cut = capped.rfind(prefix + "...[");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(summary.compare(0, cut, capped, 0, cut), 0);  // whole lines, as they were
    EXPECT_EQ(capped[cut - 1], '\n');
    // The notice counts what was dropped: of 1000 characters with 600 kept, it would report 400.
    EXPECT_NE(capped.find(std::to_string(summary.size() - cut) + " more characters not logged]\n"), std::string::npos);
    EXPECT_EQ(CapSummary("short\n", prefix), "short\n");
}
