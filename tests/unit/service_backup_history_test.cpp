#include <doctest/doctest.h>

#include <map>
#include <set>

#include "change_processing.h"
#include "destination.h"
#include "file_record.h"
#include "file_rows.h"
#include "folders.h"
#include "service_backup_files.h"
#include "service_backup_fixture.h"
#include "service_core_support.h"
#include "text.h"
#include "timestamp.h"

using backup_test::AddRow;
using backup_test::At;
using backup_test::IdentityAt;
using backup_test::WriteAt;
using test::Occurrences;
using backup_test::FileRows;
using backup_test::MachineFolder;
using backup_test::Row;
using backup_test::RunWatcher;
using backup_test::ServiceState;

namespace {

const char* const goneLine = " was deleted\r\n";
const char* const takeOverLine = " was saved by replacement: its stored versions pass from File ID ";
const char* const mixLine = " may mix two writes;";
const char* const leftLine = " no longer holds the file the walk saw there: it is left to the next pass\r\n";

// One watched folder and a local destination; passes of the real watcher.
struct Passes : backup_test::OneFolderSetup {
    test::TempFolder restored{L"restored"};

    explicit Passes(const wchar_t* maxVersions = L"5") : OneFolderSetup(L"src", maxVersions) {}
    // What the stored version of the row gives back through a restore.
    std::string Restored(const Row& row) { return backup_test::Restored(row, restored.path()); }
};

// Saves the file as many programs do: a new file written beside it, then
// renamed over it.
void SaveByReplacement(const std::wstring& path, const std::string& bytes, long long milliseconds)
{
    const std::wstring temporary = path + L".~tmp";
    WriteAt(temporary, bytes, milliseconds);
    REQUIRE(MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
}

// A stored version an earlier pass left, with its copy at the destination.
void AddStoredVersion(Passes& passes, const std::wstring& path, uint64_t selfId, uint64_t volumeId,
                      const std::string& bytes, const char* stamp)
{
    const std::wstring copy = passes.Machine() + L"\\earlier-" + std::to_wstring(selfId);
    CreateDirectoryPath(copy);
    REQUIRE(test::WriteFileBytes(copy, bytes));
    AddRow(Row{test::Utf8(path), FILE_ATTRIBUTE_ARCHIVE, 1, selfId, stamp, bytes.size(), volumeId,
               test::Utf8(L"\\\\?\\" + copy)});
}

}  // namespace

TEST_CASE("a file saved by replacement keeps one history; other new files at a gone file's path start their own")
{
    struct Case {
        const char* title;
        const wchar_t* maxVersions;
        // Makes the entry at doc.txt (a file, or a folder) go through passes.
        void (*scene)(Passes& passes, const std::wstring& doc);
        // The stored versions of what stands at doc.txt now, in the order stored,
        // as restored ("" for a folder's recorded state).
        std::vector<std::string> history;
        size_t othersAtPath;  // rows at doc.txt (in any case) of another identity
        size_t goneLines, takeOverLines;
    };
    const Case cases[] = {
        {"six saves by replacement, three versions kept", L"3",
         [](Passes& p, const std::wstring& doc) {
             WriteAt(doc, "save 0", 0);
             p.Pass();
             for (int save = 1; save <= 6; ++save) {
                 SaveByReplacement(doc, "save " + std::to_string(save), save * 60000);
                 p.Pass();
             }
         },
         {"save 4", "save 5", "save 6"}, 0, 0, 6},
        {"a pass between writing the new file and renaming it over the old one", L"5",
         [](Passes& p, const std::wstring& doc) {
             WriteAt(doc, "first", 0);
             p.Pass();
             WriteAt(doc + L".~tmp", "second", 60000);
             p.Pass();
             REQUIRE(MoveFileExW((doc + L".~tmp").c_str(), doc.c_str(), MOVEFILE_REPLACE_EXISTING));
             p.Pass();
         },
         {"first", "second", "second"}, 0, 0, 1},
        {"identities left at the path by saves before, one in other letter case", L"5",
         [](Passes& p, const std::wstring& doc) {
             uint64_t volume = 0;
             IdentityAt(p.source.path(), &volume);
             AddStoredVersion(p, doc, 0x7100000001ull, volume, "older", "20240101 000000.000");
             std::wstring upper = doc;
             upper.replace(upper.size() - 7, 7, L"DOC.TXT");
             AddStoredVersion(p, upper, 0x7100000002ull, volume, "old", "20240102 000000.000");
             WriteAt(doc, "new", 0);
             p.Pass();
         },
         {"older", "old", "new"}, 0, 0, 2},
        // Unchanged: these are not saves by replacement.
        {"a folder deleted and made again", L"5",
         [](Passes& p, const std::wstring& doc) {
             REQUIRE(CreateDirectoryW(doc.c_str(), nullptr));
             p.Pass();
             // The new folder is made first, so that it cannot get the old one's index.
             REQUIRE(CreateDirectoryW((doc + L"2").c_str(), nullptr));
             REQUIRE(RemoveDirectoryW(doc.c_str()));
             REQUIRE(MoveFileW((doc + L"2").c_str(), doc.c_str()));
             p.Pass();
         },
         {""}, 1, 1, 0},
        {"a file deleted, no new file at its path", L"5",
         [](Passes& p, const std::wstring& doc) {
             WriteAt(doc, "first", 0);
             p.Pass();
             REQUIRE(DeleteFileW(doc.c_str()));
             p.Pass();
         },
         {}, 1, 1, 0},
        {"a file renamed away while a new file takes its name", L"5",
         [](Passes& p, const std::wstring& doc) {
             WriteAt(doc, "first", 0);
             p.Pass();
             REQUIRE(MoveFileW(doc.c_str(), (doc + L".old").c_str()));
             WriteAt(doc, "another", 60000);
             p.Pass();
         },
         {"another"}, 1, 0, 0},
        {"a folder deleted and a file made at its path", L"5",
         [](Passes& p, const std::wstring& doc) {
             REQUIRE(CreateDirectoryW(doc.c_str(), nullptr));
             p.Pass();
             // Each new entry is made before the old one goes, so that it cannot get its index.
             WriteAt(doc + L".new", "a file now", 60000);
             REQUIRE(RemoveDirectoryW(doc.c_str()));
             REQUIRE(MoveFileW((doc + L".new").c_str(), doc.c_str()));
             p.Pass();
         },
         {"a file now"}, 1, 1, 0},
        {"a file deleted and a folder made at its path", L"5",
         [](Passes& p, const std::wstring& doc) {
             WriteAt(doc, "a file", 0);
             p.Pass();
             REQUIRE(CreateDirectoryW((doc + L".new").c_str(), nullptr));
             REQUIRE(DeleteFileW(doc.c_str()));
             REQUIRE(MoveFileW((doc + L".new").c_str(), doc.c_str()));
             p.Pass();
         },
         {""}, 1, 1, 0},
        {"a new file at the path of a gone file of another volume", L"5",
         [](Passes& p, const std::wstring& doc) {
             uint64_t volume = 0;
             IdentityAt(p.source.path(), &volume);
             AddStoredVersion(p, doc, 0x7100000003ull, volume + 1, "elsewhere", "20240101 000000.000");
             WriteAt(doc, "new", 0);
             p.Pass();
         },
         {"new"}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        Passes passes(c.maxVersions);
        const std::wstring doc = passes.source / L"doc.txt";
        c.scene(passes, doc);

        const uint64_t id = IdentityAt(doc);
        std::vector<std::string> history;
        size_t others = 0;
        for (const Row& row : FileRows(databaseConnection)) {
            if (id != 0 && row.selfId == id)
                history.push_back((row.attributes & FILE_ATTRIBUTE_DIRECTORY) ? "" : passes.Restored(row));
            else if (ToLowerAscii(row.path) == ToLowerAscii(test::Utf8(doc)))
                ++others;
        }
        CHECK(history == c.history);
        CHECK(others == c.othersAtPath);
        const std::string log = passes.state.log.text();
        CHECK(Occurrences(log, goneLine) == c.goneLines);
        CHECK(Occurrences(log, takeOverLine) == c.takeOverLines);
        if (c.takeOverLines > 0)
            CHECK(Occurrences(log, " " + test::Utf8(doc) + takeOverLine) == c.takeOverLines);
    }
}

TEST_CASE("a save by replacement is known in its place: a renamed folder, a name in other letter case")
{
    struct Case {
        const char* title;
        // Makes the document's history; returns where it stands at the end.
        std::wstring (*scene)(Passes& passes);
        std::vector<std::string> history;  // of the file at the end, in the order stored
        size_t identities;                 // that have rows named like the document
        size_t goneLines, takeOverLines;
    };
    const Case cases[] = {
        {"saved by replacement after its folder was renamed",
         [](Passes& p) {
             const std::wstring old = p.source / L"Old", renamed = p.source / L"New";
             REQUIRE(CreateDirectoryW(old.c_str(), nullptr));
             WriteAt(old + L"\\doc.txt", "v1", 0);
             p.Pass();
             WriteAt(old + L"\\doc.txt", "v2", 60000);
             p.Pass();
             REQUIRE(MoveFileW(old.c_str(), renamed.c_str()));
             SaveByReplacement(renamed + L"\\doc.txt", "v3", 120000);
             p.Pass();
             return renamed + L"\\doc.txt";
         },
         {"v1", "v2", "v3"}, 1, 0, 1},
        {"its folder renamed between saves by replacement",
         [](Passes& p) {
             std::wstring folder = p.source / L"F0";
             REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
             WriteAt(folder + L"\\doc.txt", "v1", 0);
             p.Pass();
             for (int save = 2; save <= 3; ++save) {
                 const std::wstring renamed = p.source / (L"F" + std::to_wstring(save));
                 REQUIRE(MoveFileW(folder.c_str(), renamed.c_str()));
                 folder = renamed;
                 SaveByReplacement(folder + L"\\doc.txt", "v" + std::to_string(save), save * 60000);
                 p.Pass();
             }
             return folder + L"\\doc.txt";
         },
         {"v1", "v2", "v3"}, 1, 0, 2},
        {"saved by replacement under its name in other non-ASCII letter case",
         [](Passes& p) {
             const std::wstring doc = p.source / L"R\u00e9sum\u00e9.txt", upper = p.source / L"R\u00c9SUM\u00c9.txt";
             WriteAt(doc, "v1", 0);
             p.Pass();
             WriteAt(p.source / L"new.tmp", "v2", 60000);
             REQUIRE(DeleteFileW(doc.c_str()));
             REQUIRE(MoveFileW((p.source / L"new.tmp").c_str(), upper.c_str()));
             p.Pass();
             return upper;
         },
         {"v1", "v2"}, 1, 0, 1},
        // As before: the path alone names the place.
        {"its folder deleted and made again, the file saved in it",
         [](Passes& p) {
             const std::wstring folder = p.source / L"Dir";
             REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
             WriteAt(folder + L"\\doc.txt", "v1", 0);
             p.Pass();
             // Each new entry is made before the old one goes, so that it cannot get its index.
             WriteAt(p.source / L"doc.tmp", "v2", 60000);
             REQUIRE(CreateDirectoryW((p.source / L"Dir2").c_str(), nullptr));
             REQUIRE(DeleteFileW((folder + L"\\doc.txt").c_str()));
             REQUIRE(RemoveDirectoryW(folder.c_str()));
             REQUIRE(MoveFileW((p.source / L"Dir2").c_str(), folder.c_str()));
             REQUIRE(MoveFileW((p.source / L"doc.tmp").c_str(), (folder + L"\\doc.txt").c_str()));
             p.Pass();
             return folder + L"\\doc.txt";
         },
         {"v1", "v2"}, 1, 1, 1},  // the old folder's gone line
        {"deleted, and a file of its name made in another folder",
         [](Passes& p) {
             const std::wstring a = p.source / L"A", b = p.source / L"B";
             REQUIRE(CreateDirectoryW(a.c_str(), nullptr));
             REQUIRE(CreateDirectoryW(b.c_str(), nullptr));
             WriteAt(a + L"\\doc.txt", "v1", 0);
             p.Pass();
             WriteAt(b + L"\\doc.txt", "other", 60000);
             REQUIRE(DeleteFileW((a + L"\\doc.txt").c_str()));
             p.Pass();
             return b + L"\\doc.txt";
         },
         {"other"}, 2, 1, 0},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        Passes passes;
        const std::wstring doc = c.scene(passes);
        const std::string name = ToLowerAscii(test::Utf8(doc.substr(doc.rfind(L'\\') + 1)));
        const uint64_t id = IdentityAt(doc);
        std::vector<std::string> history;
        std::set<uint64_t> identities;
        for (const Row& row : FileRows(databaseConnection)) {
            if (row.selfId == id)
                history.push_back(passes.Restored(row));
            const std::string rowName = ToLowerAscii(row.path.substr(row.path.rfind('\\') + 1));
            if (rowName == name || (rowName.size() == name.size() && name.find("sum") != std::string::npos &&
                                    rowName.find("sum") != std::string::npos))
                identities.insert(row.selfId);
        }
        CHECK(history == c.history);
        CHECK(identities.size() == c.identities);
        const std::string log = passes.state.log.text();
        CHECK(Occurrences(log, goneLine) == c.goneLines);
        CHECK(Occurrences(log, takeOverLine) == c.takeOverLines);
    }
}

namespace {

// Refuses the next statement of the given kind on filelist, once.
int refuseAction = 0;
int RefuseOnce(void*, int action, const char* table, const char*, const char*, const char*)
{
    if (action != refuseAction || table == nullptr || std::string(table) != "filelist")
        return SQLITE_OK;
    refuseAction = 0;
    return SQLITE_DENY;
}

bool failNextCopy = false;
BOOL WINAPI FailOnce(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context, LPBOOL cancel,
                     DWORD flags)
{
    if (failNextCopy) {
        failNextCopy = false;
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    return CopyFileExW(source, target, progress, context, cancel, flags);
}

}  // namespace

TEST_CASE("a take-over is done with its file's row, once that row is there, whatever stopped it before")
{
    struct Case {
        const char* title;
        void (*failOnce)();  // arms a failure of the pass after the save
    };
    const Case cases[] = {
        {"the new file's copy fails once", [] { failNextCopy = true; }},
        {"the new file's row is refused once", [] { refuseAction = SQLITE_INSERT; }},
        {"the take-over's update is refused once", [] { refuseAction = SQLITE_UPDATE; }},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        Passes passes;
        const std::wstring doc = passes.source / L"doc.txt";
        WriteAt(doc, "first", 0);
        passes.Pass();
        const uint64_t old = IdentityAt(doc);
        SaveByReplacement(doc, "second", 60000);
        copyFileFunction = FailOnce;
        sqlite3_set_authorizer(databaseConnection, RefuseOnce, nullptr);
        c.failOnce();
        passes.Pass();
        copyFileFunction = CopyFileExW;
        sqlite3_set_authorizer(databaseConnection, nullptr, nullptr);
        refuseAction = 0;
        failNextCopy = false;

        // Nothing passed on: the gone file keeps its version, the new one has none yet.
        std::vector<Row> rows = FileRows(databaseConnection);
        REQUIRE(rows.size() == 1);
        CHECK(rows[0].selfId == old);
        CHECK(Occurrences(passes.state.log.text(), takeOverLine) == 0);

        passes.Pass();
        std::vector<std::string> history;
        for (const Row& row : FileRows(databaseConnection)) {
            CHECK(row.selfId == IdentityAt(doc));
            history.push_back(passes.Restored(row));
        }
        CHECK(history == std::vector<std::string>{"first", "second"});
        CHECK(Occurrences(passes.state.log.text(), takeOverLine) == 1);
        CHECK(Occurrences(passes.state.log.text(), goneLine) == 0);
    }
}

namespace {

FILETIME clockNow;
void WINAPI TestClock(LPFILETIME now) { *now = clockNow; }

}  // namespace

TEST_CASE("a rewrite within the second of its copy is stored; a file written once is stored once")
{
    struct Case {
        const char* title;
        long long writtenAt;     // ms after the base time: the file's last-write time
        long long firstCopyAt;   // the clock at the first pass; each later pass 2 s on
        const char* rewrite;     // other bytes of the same size, written after the first pass
        long long rewrittenAt;
        bool restart;            // the service starts again before the second pass
        std::vector<std::string> stored;  // what three passes store, in order
        long long passGap = 2000;  // ms on the clock from one pass to the next
    };
    const Case cases[] = {
        {"rewritten at the same size within the second of its copy", 300, 500, "second", 700, false,
         {"first!", "second"}},
        {"written once within the second of its copy", 300, 500, nullptr, 0, false, {"first!"}},
        // A file system without sub-second times cannot tell: stored once more, a second later.
        {"written once at a whole second, within the second of its copy", 0, 500, nullptr, 0, false,
         {"first!", "first!"}},
        {"written once, copied in a later second", 300, 1500, nullptr, 0, false, {"first!"}},
        // A file system may stamp writes by a clock a little behind the system's.
        {"rewritten after a copy that began early in the next second, stamped within the second before", 950,
         1050, "second", 980, false, {"first!", "second"}},
        {"rewritten at the same size in a later second", 300, 500, "second", 1700, false, {"first!", "second"}},
        {"written at a time ahead of the clock", 5000, 500, nullptr, 0, false, {"first!"}},
        // FAT keeps times in steps of two seconds, rounded down or up.
        {"a FAT time: rewritten within its two seconds, after a copy in the second after its stamp", 0, 1500,
         "second", 0, false, {"first!", "second"}},
        {"a FAT time: written once, copied in the second after its stamp", 0, 1500, nullptr, 0, false,
         {"first!", "first!"}},
        {"a FAT time rounded up: stamped ahead of its copy, rewritten within its two seconds", 2000, 1500, "second",
         2000, false, {"first!", "second"}, 3000},
        // The checks are held in memory only.
        {"rewritten within the second of its copy, with a restart before the next pass", 300, 500, "second", 700,
         true, {"first!"}},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        Passes passes;
        const std::wstring file = passes.source / L"same.txt";
        WriteAt(file, "first!", c.writtenAt);
        copyClockFunction = TestClock;
        for (int pass = 0; pass < 3; ++pass) {
            clockNow = At(c.firstCopyAt + pass * c.passGap);
            passes.Pass();
            if (pass == 0 && c.rewrite != nullptr)
                WriteAt(file, c.rewrite, c.rewrittenAt);
            if (pass == 0 && c.restart)
                ForgetCopiesToCheckAgain();
        }
        copyClockFunction = GetSystemTimeAsFileTime;

        std::vector<std::string> stored;
        for (const Row& row : FileRows(databaseConnection)) {
            stored.push_back(passes.Restored(row));
            // The stored time stays in whole seconds.
            CHECK(row.modificationTime.compare(row.modificationTime.size() - 4, 4, ".000") == 0);
        }
        CHECK(stored == c.stored);
        CHECK(Occurrences(passes.state.log.text(), " was modified\r\n") == c.stored.size() - 1);
    }
}

namespace {

// The file at this path tells this index, as a file system that gives a freed index again does.
std::string givenIndexAt;
uint64_t givenIndex = 0;
uint64_t IndexGivenAgain(std::string path, uint64_t& volumeId, FileHandleFacts* facts)
{
    const uint64_t id = GetFileId(path, volumeId, facts);
    return id != 0 && ToLowerAscii(path) == givenIndexAt ? givenIndex : id;
}

}  // namespace

TEST_CASE("a gone file's check held in memory goes with it: a file given its index later is not stored for it")
{
    Passes passes;
    const std::wstring file = passes.source / L"same.txt";
    WriteAt(file, "first!", 300);
    copyClockFunction = TestClock;
    clockNow = At(500);
    passes.Pass();
    const uint64_t id = IdentityAt(file);
    REQUIRE(DeleteFileW(file.c_str()));
    clockNow = At(2500);
    passes.Pass();
    // Another file at the path, of the same size and second, given the index.
    WriteAt(file, "other!", 700);
    givenIndexAt = ToLowerAscii(test::Utf8(file));
    givenIndex = id;
    fileIdFunction = IndexGivenAgain;
    clockNow = At(4500);
    passes.Pass();
    fileIdFunction = GetFileId;
    givenIndexAt.clear();
    copyClockFunction = GetSystemTimeAsFileTime;
    CHECK(FileRows(databaseConnection).size() == 1);
}

namespace {

// The files directly in a folder, by identity: their bytes and the stamp of
// their last-write time as a row holds it.
struct FileNow {
    std::string bytes;
    std::string stamp;
};
std::map<uint64_t, FileNow> FilesByIdentity(const std::wstring& folder)
{
    std::map<uint64_t, FileNow> files;
    for (const std::wstring& name : test::ListFolder(folder)) {
        uint64_t volume = 0;
        FileHandleFacts facts;
        const uint64_t id = GetFileId(test::Utf8(folder + L"\\" + name), volume, &facts);
        if (id == 0 || (GetFileAttributesW((folder + L"\\" + name).c_str()) & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        files[id] = FileNow{test::ReadFileBytes(folder + L"\\" + name), test::Utf8(FileTimeToStamp(facts.lastWrite))};
    }
    return files;
}

// Rows, walk and change processing of one pass, with room for a change
// between the walk and the copies.
void PassWithChange(const std::wstring& folder, const std::function<void()>& betweenWalkAndCopy)
{
    KnownFileMap known, current;
    ScanList found;
    REQUIRE(LoadKnownFiles(known, test::Utf8(folder)));
    REQUIRE(WalkFolder(known, found, test::Utf8(folder), nullptr));
    if (betweenWalkAndCopy)
        betweenWalkAndCopy();
    ProcessChanges(found, current, known);
}

// Called once with the source of the next copy, right after the copy.
void (*changeDuringCopy)(const std::wstring& source) = nullptr;
// Called once with the source of the next copy, right before it: the copy
// then holds what the file holds after this change.
void (*changeAsCopyBegins)(const std::wstring& source) = nullptr;

BOOL WINAPI CopyThenChange(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context,
                           LPBOOL cancel, DWORD flags)
{
    void (*begins)(const std::wstring&) = changeAsCopyBegins;
    changeAsCopyBegins = nullptr;
    if (begins != nullptr)
        begins(source);
    const BOOL copied = CopyFileExW(source, target, progress, context, cancel, flags);
    void (*change)(const std::wstring&) = changeDuringCopy;
    changeDuringCopy = nullptr;
    if (copied && change != nullptr)
        change(source);
    return copied;
}

// The file at this path tells the index it has, on another volume.
std::string otherVolumeAt;
uint64_t OtherVolume(std::string path, uint64_t& volumeId, FileHandleFacts* facts)
{
    const uint64_t id = GetFileId(path, volumeId, facts);
    if (ToLowerAscii(path) == otherVolumeAt)
        volumeId += 1;
    return id;
}

void Swap(const std::wstring& one, const std::wstring& other)
{
    REQUIRE(MoveFileW(one.c_str(), (one + L".swap").c_str()));
    REQUIRE(MoveFileW(other.c_str(), one.c_str()));
    REQUIRE(MoveFileW((one + L".swap").c_str(), other.c_str()));
}

}  // namespace

TEST_CASE("a version's row describes its copy: the file as it was right before the copy")
{
    // a.txt ("alpha") and b.txt ("bravo!!") in the watched folder.
    struct Case {
        const char* title;
        bool storedFirst;                          // a pass has stored both before
        void (*edit)(const std::wstring& folder);  // before the walk
        void (*between)(const std::wstring& folder);
        void (*during)(const std::wstring& source);  // during the copy of a.txt's version
        size_t rows;                               // rows the pass with the change adds
        size_t leftLines, mixLines;
        void (*begins)(const std::wstring& source) = nullptr;  // as the copy of a.txt's version begins
    };
    const Case cases[] = {
        {"nothing changes between the walk and the copy", false, nullptr, nullptr, nullptr, 2, 0, 0},
        {"written between the walk and the copy", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60000); },
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited again", 120000); }, nullptr, 1, 0, 0},
        {"truncated between the walk and the copy", false, nullptr,
         [](const std::wstring& f) { REQUIRE(test::WriteFileBytes(f + L"\\a.txt", "")); }, nullptr, 2, 0, 0},
        {"two files swapped between the walk and the copy", false, nullptr,
         [](const std::wstring& f) { Swap(f + L"\\a.txt", f + L"\\b.txt"); }, nullptr, 0, 2, 0},
        {"deleted and made again between the walk and the copy", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60000); },
         [](const std::wstring& f) {
             // The new file is made first, so that it cannot get the old one's index.
             WriteAt(f + L"\\a.new", "a new file", 120000);
             REQUIRE(DeleteFileW((f + L"\\a.txt").c_str()));
             REQUIRE(MoveFileW((f + L"\\a.new").c_str(), (f + L"\\a.txt").c_str()));
         },
         nullptr, 0, 1, 0},
        {"changed during the copy, within one second and at one size", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60200); }, nullptr,
         [](const std::wstring& source) { WriteAt(source, "ALPHA, EDITED", 60600); }, 1, 0, 1},
        {"swapped with another file during the copy", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60000); }, nullptr,
         [](const std::wstring& source) {
             const std::wstring folder = source.substr(0, source.rfind(L'\\'));
             Swap(folder + L"\\a.txt", folder + L"\\b.txt");
         },
         0, 1, 0},
        // The copy was made while the file was there: it is its last content.
        {"deleted right after its copy", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60000); }, nullptr,
         [](const std::wstring& source) { REQUIRE(DeleteFileW(source.c_str())); }, 1, 0, 0},
        {"changed during the copy, to another size and second", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60200); }, nullptr,
         [](const std::wstring& source) { WriteAt(source, "alpha, edited more", 62000); }, 1, 0, 1},
        {"changed during the copy to another size, its time put back", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60200); }, nullptr,
         [](const std::wstring& source) { WriteAt(source, "alpha, edited, longer", 60200); }, 1, 0, 1},
        // Nothing but the copy is left to tell what it holds.
        {"rewritten to another size as its copy begins, and deleted right after it", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60200); }, nullptr,
         [](const std::wstring& source) { REQUIRE(DeleteFileW(source.c_str())); }, 1, 0, 1,
         [](const std::wstring& source) { WriteAt(source, "alpha, rewritten", 61000); }},
        {"cut shorter as its copy begins", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60200); }, nullptr, nullptr, 1, 0, 0,
         [](const std::wstring& source) { REQUIRE(test::WriteFileBytes(source, "cut")); }},
        {"two files of one size swapped between the walk and the copy", false, nullptr,
         [](const std::wstring& f) {
             WriteAt(f + L"\\b.txt", "bravo", 30000);
             Swap(f + L"\\a.txt", f + L"\\b.txt");
         },
         nullptr, 0, 2, 0},
        {"written between the walk and the copy, the path now telling another volume", true,
         [](const std::wstring& f) { WriteAt(f + L"\\a.txt", "alpha, edited", 60000); },
         [](const std::wstring& f) {
             WriteAt(f + L"\\a.txt", "alpha, edited again", 120000);
             otherVolumeAt = ToLowerAscii(test::Utf8(f + L"\\a.txt"));
             fileIdFunction = OtherVolume;
         },
         nullptr, 0, 1, 0},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        Passes passes;
        const std::wstring& folder = passes.source.path();
        WriteAt(folder + L"\\a.txt", "alpha", 0);
        WriteAt(folder + L"\\b.txt", "bravo!!", 0);
        if (c.storedFirst)
            PassWithChange(folder, nullptr);
        if (c.edit != nullptr)
            c.edit(folder);
        const size_t before = FileRows(databaseConnection).size();
        changeDuringCopy = c.during;
        changeAsCopyBegins = c.begins;
        copyFileFunction = CopyThenChange;
        PassWithChange(folder, [&] {
            if (c.between != nullptr)
                c.between(folder);
        });
        copyFileFunction = CopyFileExW;
        changeDuringCopy = nullptr;
        changeAsCopyBegins = nullptr;
        fileIdFunction = GetFileId;
        otherVolumeAt.clear();

        // Each new row holds the identity, size and time of the file whose bytes its copy holds.
        const std::map<uint64_t, FileNow> files = FilesByIdentity(folder);
        const std::vector<Row> rows = FileRows(databaseConnection);
        CHECK(rows.size() - before == c.rows);
        for (size_t i = before; i < rows.size(); ++i) {
            const Row& row = rows[i];
            CAPTURE(row.path);
            const std::string copy = test::ReadFileBytes(test::Wide(row.localPath));
            CHECK(copy.size() == row.size);
            if (c.during != nullptr)
                continue;  // the file has changed since: its newest state is stored below
            const std::map<uint64_t, FileNow>::const_iterator file = files.find(row.selfId);
            CHECK(file != files.end());
            if (file == files.end())
                continue;
            CHECK(copy == file->second.bytes);
            CHECK(row.modificationTime == file->second.stamp);
        }
        // No copy is left without a row.
        CHECK(backup_test::StoredNames(passes.Machine()).size() == rows.size());
        const std::string log = passes.state.log.text();
        CHECK(Occurrences(log, leftLine) == c.leftLines);
        CHECK(Occurrences(log, mixLine) == c.mixLines);

        // The next pass stores what the file holds now, where this one could not.
        PassWithChange(folder, nullptr);
        std::map<uint64_t, std::string> newest;
        for (const Row& row : FileRows(databaseConnection))
            newest[row.selfId] = test::ReadFileBytes(test::Wide(row.localPath));
        for (const auto& file : FilesByIdentity(folder))
            CHECK(newest[file.first] == file.second.bytes);
    }
}

namespace {

std::string appended;  // what the file written without pause holds

void AppendDuringCopy(const std::wstring& source)
{
    appended += "during the copy\n";
    REQUIRE(test::WriteFileBytes(source, appended));
}

}  // namespace

TEST_CASE("a file written without pause is stored at every pass, each copy that may mix two writes said so")
{
    Passes passes;
    const std::wstring file = passes.source / L"log.txt";
    appended = "line 0\n";
    WriteAt(file, appended, 0);
    for (int pass = 1; pass <= 3; ++pass) {
        CAPTURE(pass);
        appended += "line " + std::to_string(pass) + "\n";
        WriteAt(file, appended, pass * 10000);
        changeDuringCopy = AppendDuringCopy;
        copyFileFunction = CopyThenChange;
        PassWithChange(passes.source.path(), nullptr);
        copyFileFunction = CopyFileExW;
        const std::vector<Row> rows = FileRows(databaseConnection);
        REQUIRE(rows.size() == static_cast<size_t>(pass));
        CHECK(test::ReadFileBytes(test::Wide(rows.back().localPath)).size() == rows.back().size);
    }
    const std::string log = passes.state.log.text();
    CHECK(Occurrences(log, " " + test::Utf8(file) + " changed while it was copied to ") == 3);
    CHECK(Occurrences(log, mixLine) == 3);
}

namespace {

// The handle of a.txt tells what the handle of another file tells, as NTFS
// tells of a file written through another of its names while the listing of
// this name stays as it was.
std::string ownRecordOf;
uint64_t OtherOwnRecord(std::string path, uint64_t& volumeId, FileHandleFacts* facts)
{
    const uint64_t id = GetFileId(path, volumeId, nullptr);
    if (facts != nullptr && id != 0) {
        uint64_t ignored = 0;
        GetFileId(path.size() > 6 && path.compare(path.size() - 6, 6, "\\a.txt") == 0 ? ownRecordOf : path, ignored,
                  facts);
    }
    return id;
}

}  // namespace

TEST_CASE("a file whose listing shows other values than its own record is recorded by its record, once")
{
    Passes passes;
    test::TempFolder outside(L"outside");
    WriteAt(passes.source / L"a.txt", "alpha", 0);
    WriteAt(outside / L"record.txt", "what the record holds", 5000);
    ownRecordOf = test::Utf8(outside / L"record.txt");
    fileIdFunction = OtherOwnRecord;
    for (int pass = 0; pass < 3; ++pass)
        PassWithChange(passes.source.path(), nullptr);
    fileIdFunction = GetFileId;
    const std::vector<Row> rows = FileRows(databaseConnection);
    REQUIRE(rows.size() == 1);
    CHECK(rows[0].size == std::string("what the record holds").size());
    CHECK(rows[0].modificationTime == test::Utf8(FileTimeToStamp(At(5000))));
}
