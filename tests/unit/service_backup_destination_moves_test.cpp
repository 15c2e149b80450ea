#include <doctest/doctest.h>

#include <map>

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
