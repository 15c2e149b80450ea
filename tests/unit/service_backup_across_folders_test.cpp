// A file is one file across all watched folders: passes of the real watcher
// over two of them.
#include <doctest/doctest.h>

#include <map>

#include "change_processing.h"
#include "destination.h"
#include "file_record.h"
#include "folders.h"
#include "service_backup_files.h"
#include "service_backup_fixture.h"
#include "service_core_support.h"
#include "text.h"

using backup_test::At;
using backup_test::FileRows;
using backup_test::IdentityAt;
using backup_test::WriteAt;
using backup_test::Row;
using backup_test::RunWatcher;
using test::Occurrences;

namespace {

// The watcher's log text for a save by replacement, counted over each case's whole log against
// takeOverLines.
const char* const takeOverLine = " was saved by replacement: its stored versions pass from File ID ";
// Compared with goneLines in the first test, and required to be absent when one folder is watched
// twice or nested.
const char* const goneLine = " was deleted\r\n";
// Counted only in the log that the last pass adds, where a settled change must produce no copy.
const char* const copiedLine = " Copied file \"";

// Watched folders W1 and W2 (in the order given) and a local destination.
struct TwoFolders : backup_test::DestinationSetup {
    // The temporary parent that holds W1 and W2, so both watched folders sit on one volume.
    test::TempFolder parent{L"two"};
    std::wstring w1, w2;
    WatchedFolder first, second;
    std::vector<WatchedFolder*> folders;
    test::TempFolder restored{L"restored"};

    // w2First decides which folder goes into first, the one the watcher walks first; maxVersions
    // is passed to the destination setup.
    explicit TwoFolders(bool w2First, const wchar_t* maxVersions = L"5") : DestinationSetup(maxVersions)
    {
        w1 = parent / L"W1";
        w2 = parent / L"W2";
        REQUIRE(CreateDirectoryW(w1.c_str(), nullptr));
        REQUIRE(CreateDirectoryW(w2.c_str(), nullptr));
        // With w2First true, first watches W2, so a pass walks W2 before W1.
        first.folderPath = test::Utf8(w2First ? w2 : w1);
        second.folderPath = test::Utf8(w2First ? w1 : w2);
        // These are pointers to members of this object, so a TwoFolders must stay where it was
        // built while passes run.
        folders = {&first, &second};
    }
    // One wake-up of the watcher over both folders, that is, a single pass.
    void Pass() { RunWatcher(folders, 1, 2000); }
    // The stored versions of the file at path, in the order stored, as restored.
    std::vector<std::string> History(const std::wstring& path)
    {
        // The File ID is read from the file now at path, so rows are matched by identity, not by
        // path: a file moved here brings its earlier rows, and rows of another file once at this
        // path are left out.
        const uint64_t id = IdentityAt(path);
        std::vector<std::string> history;
        for (const Row& row : FileRows(databaseConnection))
            if (row.selfId == id)
                history.push_back(backup_test::Restored(row, restored.path()));
        return history;
    }
    // Used as an offset, so later checks read only the log text that the following passes add.
    size_t LogSize() const { return state.log.text().size(); }
};

// Stands in for the file system's identity query: the files named here get
// the index given, as FAT, exFAT and Wine give a freed index to another file.
std::map<std::string, uint64_t> givenIndexes;
// Installed through fileIdFunction. The real query runs first, so volumeId and facts are filled as
// usual, and only the returned index is replaced for the listed paths.
uint64_t IndexGivenAgain(std::string path, uint64_t& volumeId, FileHandleFacts* facts)
{
    const uint64_t id = GetFileId(path, volumeId, facts);
    // Keys are lowercased ASCII paths, so a lookup matches whatever case the watcher passes.
    const std::map<std::string, uint64_t>::const_iterator given = givenIndexes.find(ToLowerAscii(path));
    // A zero id from the real query is returned unchanged, so a failed query is not hidden behind
    // a given index.
    return given != givenIndexes.end() && id != 0 ? given->second : id;
}

}  // namespace

TEST_CASE("a file moved between watched folders keeps its history, and a new file at its old path starts its own")
{
    struct Case {
        const char* title;
        bool w2First;  // the order of the watched folders
        // Stores the files, changes them, and names the files to check afterwards
        // with the history each must have.
        std::map<std::wstring, std::vector<std::string>> (*scene)(TwoFolders& t);
        // How many times takeOverLine and goneLine must appear in the case's whole log.
        size_t takeOverLines, goneLines;
    };
    // q in W2 is stored at 60000, 120000 and 180000, then moved to W1 as p, and a new q is written
    // at the old path. p keeps its three versions plus one more stored at its new path, and the
    // new q starts a history of its own.
    const auto moveWithNewFileAtOldPath = [](TwoFolders& t) {
        const std::wstring q = t.w2 + L"\\q.txt", p = t.w1 + L"\\p.txt";
        for (int version = 1; version <= 3; ++version) {
            WriteAt(q, "q version " + std::to_string(version), version * 60000);
            t.Pass();
        }
        REQUIRE(MoveFileW(q.c_str(), p.c_str()));
        WriteAt(q, "a new q", 300000);
        return std::map<std::wstring, std::vector<std::string>>{
            {p, {"q version 1", "q version 2", "q version 3", "q version 3"}}, {q, {"a new q"}}};
    };
    const Case cases[] = {
        {"a move to the other folder with a new file at the old path, the old folder walked first", true,
         moveWithNewFileAtOldPath, 0, 0},
        {"a move to the other folder with a new file at the old path, the new folder walked first", false,
         moveWithNewFileAtOldPath, 0, 0},
        {"two files swapping names across the folders", true,
         [](TwoFolders& t) {
             // The names are swapped through a temporary name in W1. Each file keeps its identity,
             // so a.txt ends with bravo's history: bravo, then bravo again at its new path.
             const std::wstring a = t.w1 + L"\\a.txt", b = t.w2 + L"\\b.txt";
             WriteAt(a, "alpha", 0);
             WriteAt(b, "bravo", 0);
             t.Pass();
             REQUIRE(MoveFileW(a.c_str(), (t.w1 + L"\\swap").c_str()));
             REQUIRE(MoveFileW(b.c_str(), a.c_str()));
             REQUIRE(MoveFileW((t.w1 + L"\\swap").c_str(), b.c_str()));
             return std::map<std::wstring, std::vector<std::string>>{{a, {"bravo", "bravo"}},
                                                                     {b, {"alpha", "alpha"}}};
         },
         0, 0},
        // As before: within one folder.
        {"a save by replacement within one folder", true,
         [](TwoFolders& t) {
             // Renaming doc.txt.tmp over doc.txt gives doc a new identity, so the history
             // continues through one take-over line.
             const std::wstring doc = t.w1 + L"\\doc.txt";
             WriteAt(doc, "first", 0);
             t.Pass();
             WriteAt(doc + L".tmp", "second", 60000);
             REQUIRE(MoveFileExW((doc + L".tmp").c_str(), doc.c_str(), MOVEFILE_REPLACE_EXISTING));
             return std::map<std::wstring, std::vector<std::string>>{{doc, {"first", "second"}}};
         },
         1, 0},
        {"a file deleted", true,
         [](TwoFolders& t) {
             // Only other.txt is checked; the deleted file's trace is the three gone lines
             // expected in the log.
             const std::wstring doc = t.w2 + L"\\doc.txt", other = t.w1 + L"\\other.txt";
             WriteAt(doc, "deleted", 0);
             WriteAt(other, "other", 0);
             t.Pass();
             REQUIRE(DeleteFileW(doc.c_str()));
             return std::map<std::wstring, std::vector<std::string>>{{other, {"other"}}};
         },
         0, 3},
        {"a file moved within one folder", true,
         [](TwoFolders& t) {
             // A move within W2 keeps the version and adds a copy stored at the new path.
             const std::wstring from = t.w2 + L"\\from.txt", to = t.w2 + L"\\to.txt";
             WriteAt(from, "moved", 0);
             t.Pass();
             REQUIRE(MoveFileW(from.c_str(), to.c_str()));
             return std::map<std::wstring, std::vector<std::string>>{{to, {"moved", "moved"}}};
         },
         0, 0},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        // Each case starts with fresh folders and a fresh destination.
        TwoFolders t(c.w2First);
        const std::map<std::wstring, std::vector<std::string>> expected = c.scene(t);
        // The scene leaves the last change unseen; two passes let the watcher see it and store it.
        t.Pass();
        t.Pass();
        // Once the change is stored, a pass copies nothing.
        const size_t before = t.LogSize();
        t.Pass();
        CHECK(Occurrences(t.state.log.text().substr(before), copiedLine) == 0);
        for (const auto& file : expected) {
            CAPTURE(test::Utf8(file.first));
            CHECK(t.History(file.first) == file.second);
        }
        const std::string log = t.state.log.text();
        CHECK(Occurrences(log, takeOverLine) == c.takeOverLines);
        CHECK(Occurrences(log, goneLine) == c.goneLines);
    }
}

TEST_CASE("a file index given again in the other watched folder mixes no histories and prunes no version")
{
    // W2 walked first; W1\doc.txt is saved by replacement and its freed index
    // goes to a new W2\y.txt.
    TwoFolders t(true, L"5");
    const std::wstring doc = t.w1 + L"\\doc.txt", y = t.w2 + L"\\y.txt";
    for (int version = 1; version <= 3; ++version) {
        WriteAt(doc, "doc " + std::to_string(version), version * 60000);
        t.Pass();
    }
    // The ID that doc holds before the replacement; after the rename, doc carries the tmp file's
    // ID instead.
    const uint64_t freed = IdentityAt(doc);
    WriteAt(doc + L".tmp", "doc 4", 240000);
    REQUIRE(MoveFileExW((doc + L".tmp").c_str(), doc.c_str(), MOVEFILE_REPLACE_EXISTING));
    WriteAt(y, "why", 240000);
    // IndexGivenAgain then reports y with the freed ID, as a file system that hands a freed index
    // to another file would.
    givenIndexes[ToLowerAscii(test::Utf8(y))] = freed;
    fileIdFunction = IndexGivenAgain;
    t.Pass();
    // Counted after the pass that saw both changes, so the five passes after it must add and prune
    // nothing.
    const size_t rows = FileRows(databaseConnection).size();
    for (int pass = 0; pass < 5; ++pass)
        t.Pass();
    // The real query is put back so later tests get true IDs.
    fileIdFunction = GetFileId;
    givenIndexes.clear();

    // No file changed: no row was added or pruned after the pass that saw it.
    CHECK(FileRows(databaseConnection).size() == rows);
    size_t docVersions = 0;
    for (const Row& row : FileRows(databaseConnection))
        docVersions += ToLowerAscii(row.path) == ToLowerAscii(test::Utf8(doc)) ? 1 : 0;
    // doc 1 to 3 plus doc 4 from the replacement: four rows, within the limit of 5.
    CHECK(docVersions == 4);
}

namespace {

// The time TestClock hands to the copy code while copyClockFunction points to it.
FILETIME clockNow;
void WINAPI TestClock(LPFILETIME now) { *now = clockNow; }

}  // namespace

TEST_CASE("a rewrite within the second of its copy is stored though the file has rows in the other folder")
{
    for (const bool w2First : {true, false}) {
        CAPTURE(w2First);
        TwoFolders t(w2First);
        // f.txt is first stored in W2 and then moved to W1, so the file has rows under W2's path.
        const std::wstring old = t.w2 + L"\\f.txt", file = t.w1 + L"\\f.txt";
        WriteAt(old, "stored in W2", 0);
        t.Pass();
        REQUIRE(MoveFileW(old.c_str(), file.c_str()));
        t.Pass();
        WriteAt(file, "first!", 60300);
        copyClockFunction = TestClock;
        // The copy of "first!" is made at 60500 by this clock, and the rewrite at 60700 falls
        // within that same second.
        clockNow = At(60500);
        t.Pass();
        WriteAt(file, "second", 60700);
        for (int pass = 1; pass <= 3; ++pass) {
            // Later passes see clock times of 62500, 64500 and 66500, each after the rewrite.
            clockNow = At(60500 + pass * 2000);
            t.Pass();
        }
        copyClockFunction = GetSystemTimeAsFileTime;
        const std::vector<std::string> history = t.History(file);
        REQUIRE(!history.empty());
        CHECK(history.back() == "second");
    }
}

TEST_CASE("a folder watched twice, or inside another watched folder, stores each change once")
{
    struct Case {
        const char* title;
        const wchar_t* second;  // the second watched folder, below the parent
    };
    const Case cases[] = {
        {"the same folder watched twice", L"W1"},
        {"a folder inside the other", L"W1\\sub"},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        TwoFolders t(false);
        REQUIRE(CreateDirectoryW((t.w1 + L"\\sub").c_str(), nullptr));
        // Replaces the second folder after construction: with W1 both entries watch the same
        // folder, and with W1\sub one lies inside the other.
        t.second.folderPath = test::Utf8(t.parent / c.second);
        // b.txt lies under both watched paths.
        const std::wstring file = t.w1 + L"\\sub\\b.txt";
        WriteAt(file, "first", 0);
        t.Pass();
        t.Pass();
        WriteAt(file, "second", 60000);
        t.Pass();
        t.Pass();
        // Each change is stored once, not once for each watched path that covers the file.
        CHECK(t.History(file) == std::vector<std::string>{"first", "second"});
        CHECK(Occurrences(t.state.log.text(), goneLine) == 0);
    }
}
