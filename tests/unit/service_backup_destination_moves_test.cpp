#include <doctest/doctest.h>

#include <map>
#include <set>

#include "change_processing.h"

#include "destination.h"
#include "folders.h"
#include "globals.h"
#include "service_backup_fixture.h"

using backup_test::FileRows;
using backup_test::MachineFolder;
using backup_test::Row;
using backup_test::RunWatcher;
using backup_test::ServiceState;
using backup_test::StoredNames;
using test::Occurrences;

namespace {

// A watched folder with a file of two versions, another file and a folder
// holding a third, backed up to the destination top\first\backup.
struct MovesSetup {
    ServiceState state;
    test::TempFolder source{L"src"};
    test::TempFolder top{L"top"};
    WatchedFolder folder;
    std::vector<WatchedFolder*> folders;
    std::map<std::wstring, std::string> files;

    MovesSetup()
    {
        REQUIRE(CreateDirectoryPath(top / L"first\\backup\\"));
        SetDestination(L"first\\backup");
        state.settings.Set(L"ScanInterval", L"0");
        state.settings.Set(L"MaxVersions", L"5");
        folder.folderPath = test::Utf8(source.path());
        folders.push_back(&folder);
        REQUIRE(CreateDirectoryW((source / L"sub").c_str(), nullptr));
        files = {{L"a.txt", "a, first"}, {L"b \u00e9.txt", std::string(5000, 'b')}, {L"sub\\c.txt", "c"}};
        for (const auto& file : files)
            REQUIRE(test::WriteFileBytes(source / file.first, file.second));
        Run();
        // A second version of a.txt, of another size.
        files[L"a.txt"] = "a, second version";
        REQUIRE(test::WriteFileBytes(source / L"a.txt", files[L"a.txt"]));
        Run();
        REQUIRE(FileRows(databaseConnection).size() == 5);  // a twice, b, c and the folder sub
    }
    void SetDestination(const std::wstring& below) { state.settings.Set(L"Destination", top / below); }
    std::wstring Machine(const std::wstring& below) const { return MachineFolder(top / below); }
    void Run(int wakeUps = 1) { RunWatcher(folders, wakeUps, 2000); }
    std::vector<Row> RowsOf(const std::wstring& name) const
    {
        std::vector<Row> rows;
        for (const Row& row : FileRows(databaseConnection))
            if (test::Wide(row.path) == source / name)
                rows.push_back(row);
        return rows;
    }
};

bool Below(const std::string& path, const std::wstring& folder)
{
    const std::string prefix = test::Utf8(L"\\\\?\\" + folder + L"\\");
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST_CASE("the backup folder reached by another path stores nothing again, and prunes as before")
{
    // A drive given another letter, or a share mapped anew: here the folder
    // above the backup folder takes another name.
    MovesSetup setup;
    const std::vector<std::wstring> stored = StoredNames(setup.Machine(L"first\\backup"));
    REQUIRE(stored.size() == 4);
    REQUIRE(MoveFileW((setup.top / L"first").c_str(), (setup.top / L"moved").c_str()));
    setup.SetDestination(L"moved\\backup");
    const std::wstring machine = setup.Machine(L"moved\\backup");

    const size_t logBefore = setup.state.log.text().size();
    setup.Run(2);
    std::string log = setup.state.log.text().substr(logBefore);
    CHECK(StoredNames(machine) == stored);
    CHECK(Occurrences(log, " was modified") == 0);
    CHECK(Occurrences(log, "Copied file ") == 0);
    // The newest row of each file names where its copy lies now; the older one
    // of a.txt keeps the path it was stored under.
    for (const auto& file : setup.files) {
        CAPTURE(test::Utf8(file.first));
        const std::vector<Row> rows = setup.RowsOf(file.first);
        REQUIRE(!rows.empty());
        CHECK(Below(rows.back().localPath, machine));
        CHECK(test::ReadFileBytes(test::Wide(rows.back().localPath)) == file.second);
    }
    const std::vector<Row> a = setup.RowsOf(L"a.txt");
    REQUIRE(a.size() == 2);
    CHECK(Below(a[0].localPath, setup.Machine(L"first\\backup")));

    // The version limit holds there: the older version's copy goes with its row.
    setup.state.settings.Set(L"MaxVersions", L"1");
    setup.Run();
    log = setup.state.log.text().substr(logBefore);
    CHECK(Occurrences(log, "Could not delete file") == 0);
    CHECK(setup.RowsOf(L"a.txt").size() == 1);
    CHECK(StoredNames(machine).size() == 3);
    CHECK(Occurrences(log, "Deleting file " + test::Utf8(L"\\\\?\\" + machine + L"\\")) == 1);
}

TEST_CASE("a new destination gets every current file once, and the same one reached anew gets none")
{
    MovesSetup setup;
    const std::wstring first = setup.Machine(L"first\\backup");
    // The new destination does not exist yet: the pass makes it.
    setup.SetDestination(L"second\\backup");
    const std::wstring second = setup.Machine(L"second\\backup");

    const size_t logBefore = setup.state.log.text().size();
    setup.Run();
    const std::string log = setup.state.log.text().substr(logBefore);
    CHECK(StoredNames(second).size() == 3);
    CHECK(StoredNames(first).size() == 4);
    CHECK(Occurrences(log, " was modified") == 3);
    CHECK(FileRows(databaseConnection).size() == 8);
    CHECK(test::FileExists(second + L"\\SystemState2.trdb"));

    // With the first destination gone, the second alone brings every file back.
    test::RemoveTree(setup.top / L"first");
    for (const auto& file : setup.files) {
        CAPTURE(test::Utf8(file.first));
        const Row newest = setup.RowsOf(file.first).back();
        CHECK(Below(newest.localPath, second));
        CHECK(test::ReadFileBytes(test::Wide(newest.localPath)) == file.second);
    }
    // Later passes there store nothing again.
    setup.Run(2);
    CHECK(FileRows(databaseConnection).size() == 8);
    CHECK(StoredNames(second).size() == 3);
}

TEST_CASE("copies the destination no longer holds are stored again: a backup folder emptied at its path, a copy lost")
{
    struct Case {
        const char* title;
        // Loses copies, then runs the watcher.
        void (*lose)(MovesSetup& setup);
        size_t storedAgain;
    };
    const Case cases[] = {
        {"the backup folder emptied while the service was stopped",
         [](MovesSetup& s) {
             test::RemoveTree(s.top / L"first\\backup\\VarnBack");
             s.Run();
         },
         3},
        {"the backup folder emptied between two passes of one run",
         [](MovesSetup& s) {
             RunWatcher(s.folders, 2, 2000, [&s](int cycle) {
                 if (cycle == 2)
                     test::RemoveTree(s.top / L"first\\backup\\VarnBack");
             });
         },
         3},
        {"one copy lost while the service was stopped",
         [](MovesSetup& s) {
             REQUIRE(DeleteFileW(test::Wide(s.RowsOf(L"a.txt").back().localPath).c_str()));
             s.Run();
         },
         1},
        // As before.
        {"nothing lost", [](MovesSetup& s) { s.Run(); }, 0},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.title));
        MovesSetup setup;
        const size_t logBefore = setup.state.log.text().size();
        c.lose(setup);
        CHECK(Occurrences(setup.state.log.text().substr(logBefore), " was modified") == c.storedAgain);
        // Every current file's newest copy is there again.
        for (const auto& file : setup.files) {
            CAPTURE(test::Utf8(file.first));
            CHECK(test::ReadFileBytes(test::Wide(setup.RowsOf(file.first).back().localPath)) == file.second);
        }
        // Once they are, nothing is stored again.
        const size_t rows = FileRows(databaseConnection).size();
        setup.Run(2);
        CHECK(FileRows(databaseConnection).size() == rows);
    }
}

namespace {

// A destination of a chosen size: its free space is that size less what lies
// below the destination folder, and a copy that does not fit fails as on a
// full disk.
uint64_t diskSize = 0;
std::wstring diskFolder;

uint64_t UsedBelow(const std::wstring& folder)
{
    uint64_t used = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            used += UsedBelow(folder + L"\\" + name);
        else
            used += (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return used;
}

BOOL WINAPI SmallDiskFreeSpace(LPCWSTR, PULARGE_INTEGER available, PULARGE_INTEGER total, PULARGE_INTEGER free)
{
    const uint64_t used = UsedBelow(diskFolder);
    const uint64_t left = diskSize > used ? diskSize - used : 0;
    available->QuadPart = left;
    total->QuadPart = diskSize;
    free->QuadPart = left;
    return TRUE;
}

BOOL WINAPI SmallDiskCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context,
                          LPBOOL cancel, DWORD flags)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(source, GetFileExInfoStandard, &data))
        return FALSE;
    if (UsedBelow(diskFolder) + data.nFileSizeLow > diskSize) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return CopyFileExW(source, target, progress, context, cancel, flags);
}

std::set<std::wstring> CatalogNames(const std::wstring& catalog)
{
    std::set<std::wstring> names;
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(test::Utf8(catalog).c_str(), &copy, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        for (const Row& row : FileRows(copy))
            names.insert(test::Wide(row.localPath.substr(row.localPath.rfind('\\') + 1)));
    sqlite3_close(copy);
    return names;
}

}  // namespace

TEST_CASE("a destination that fills keeps a catalog naming every copy it holds; the files left wait for room")
{
    backup_test::OneFolderSetup setup;
    for (int i = 0; i < 20; ++i)
        REQUIRE(test::WriteFileBytes(setup.source / (L"file" + std::to_wstring(i) + L".dat"),
                                     std::string(150 * 1024, static_cast<char>('a' + i))));
    // Rows of other files make the state database, and so the catalog, a
    // size that the room left after the copies could not hold.
    sqlite3_exec(databaseConnection, "begin", nullptr, nullptr, nullptr);
    for (uint64_t i = 1; i <= 3000; ++i)
        backup_test::AddRow(Row{"C:\\elsewhere\\file" + std::to_string(i), FILE_ATTRIBUTE_ARCHIVE, 1, 0x7700000000ull + i,
                                "20240101 000000.000", 1, 1,
                                "\\\\?\\C:\\elsewhere\\VarnBack\\PC\\copy-" + std::to_string(i)});
    sqlite3_exec(databaseConnection, "commit", nullptr, nullptr, nullptr);
    diskFolder = setup.dest.path();
    diskSize = 3200 * 1024;
    freeSpaceFunction = SmallDiskFreeSpace;
    copyFileFunction = SmallDiskCopy;
    setup.Pass();

    const std::vector<std::wstring> stored = StoredNames(setup.Machine());
    CHECK(!stored.empty());
    CHECK(stored.size() < 20);
    // The catalog fits beside the copies, and names each of them.
    CHECK(UsedBelow(diskFolder) <= diskSize);
    const std::set<std::wstring> named = CatalogNames(setup.CopyPath());
    for (const std::wstring& name : stored)
        CHECK(named.count(name) == 1);
    CHECK(Occurrences(setup.state.log.text(), " directoryWatcher() The destination is full: " +
                                                  std::to_string(20 - stored.size()) + " files wait for room") == 1);

    // With room again, the files left are stored.
    diskSize = 64 * 1024 * 1024;
    setup.Pass();
    freeSpaceFunction = GetDiskFreeSpaceExW;
    copyFileFunction = CopyFileExW;
    CHECK(StoredNames(setup.Machine()).size() == 20);
    CHECK(CatalogNames(setup.CopyPath()).size() == 3020);
    CHECK(FileRows(databaseConnection).size() == 3020);
}
