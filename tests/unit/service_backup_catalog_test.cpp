#include <doctest/doctest.h>

#include <cstdlib>
#include <set>

#include "catalog.h"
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

// One watched folder with two files, a local destination, and the database
// copy (the catalog) that passes write there.
struct CatalogSetup : backup_test::OneFolderSetup {
    std::vector<WatchedFolder*> none;

    CatalogSetup()
    {
        REQUIRE(test::WriteFileBytes(source / L"a.txt", "first"));
        REQUIRE(test::WriteFileBytes(source / L"b \u00e9\u65e5.txt", std::string(3000, 'b')));
    }
    // One run of the watcher: wakeUps passes.
    void Run(bool withFolders, int wakeUps = 1) { RunWatcher(withFolders ? folders : none, wakeUps, 2000); }
    // The catalogs kept beside the copy.
    std::vector<std::wstring> Kept() const
    {
        std::vector<std::wstring> kept;
        for (const std::wstring& name : test::ListFolder(Machine()))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, L".kept") == 0)
                kept.push_back(Machine() + L"\\" + name);
        return kept;
    }
};

std::multiset<std::string> RowTexts(sqlite3* database)
{
    std::multiset<std::string> texts;
    for (const Row& row : FileRows(database))
        texts.insert(row.path + "|" + std::to_string(row.selfId) + "|" + row.modificationTime + "|" + row.localPath);
    return texts;
}

std::multiset<std::string> RowTextsOf(const std::wstring& path)
{
    sqlite3* database = nullptr;
    std::multiset<std::string> texts;
    if (sqlite3_open_v2(test::Utf8(path).c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        texts = RowTexts(database);
    sqlite3_close(database);
    return texts;
}

// The state database as a new install or a lost one leaves it: a fresh file
// with the service's tables. Otherwise the same file, opened again as at a
// start of the service.
void ReopenDatabase(bool fresh)
{
    sqlite3_close(databaseConnection);
    databaseConnection = nullptr;
    if (fresh)
        REQUIRE(DeleteFileW((GetDataFolder() + databaseFileName).c_str()));
    REQUIRE(sqlite3_open(databasePath.c_str(), &databaseConnection) == SQLITE_OK);
    sqlite3_busy_timeout(databaseConnection, backup_test::lockWaitMs);
    sqlite3_exec(databaseConnection, createWatchDirectoriesStatement, nullptr, nullptr, nullptr);
    sqlite3_exec(databaseConnection, createFileListStatement, nullptr, nullptr, nullptr);
}

}  // namespace

TEST_CASE("a catalog that the state database does not continue is kept whole beside the new one")
{
    struct Case {
        const char* what;
        bool fresh;        // the state database is new
        bool withFolders;  // the watched folder is there again in the run after
        bool kept;
    } cases[] = {
        {"the same database at the next start", false, true, false},
        {"the same database at the next start, no folder yet", false, false, false},
        {"a new install: an empty database, no folder added yet", true, false, true},
        {"a lost database: the folder is stored anew", true, true, true},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.what));
        CatalogSetup setup;
        setup.Run(true);
        REQUIRE(StoredNames(setup.Machine()).size() == 2);
        const std::string catalog = test::ReadFileBytes(setup.CopyPath());
        const std::multiset<std::string> catalogRows = RowTextsOf(setup.CopyPath());
        REQUIRE(catalogRows.size() == 2);

        ReopenDatabase(c.fresh);
        // Two passes of one run: the question is asked once.
        setup.Run(c.withFolders, 2);
        const std::string log = setup.state.log.text();
        const std::vector<std::wstring> kept = setup.Kept();
        REQUIRE(kept.size() == (c.kept ? 1u : 0u));
        // The catalog that stands describes the state database as it is.
        CHECK(RowTextsOf(setup.CopyPath()) == RowTexts(databaseConnection));
        CHECK(Occurrences(log, " Catalog::Update() ") == (c.kept ? 1u : 0u));
        if (!c.kept)
            continue;
        // Byte for byte the catalog that was there, its rows naming copies that are all still there.
        CHECK(test::ReadFileBytes(kept[0]) == catalog);
        CHECK(RowTextsOf(kept[0]) == catalogRows);
        CHECK(StoredNames(setup.Machine()).size() == (c.withFolders ? 4u : 2u));
        const std::string name = test::Utf8(kept[0].substr(setup.Machine().size() + 1));
        CHECK(name.compare(0, 19, "SystemState2.trdb.2") == 0);
        CHECK(Occurrences(log, " Catalog::Update() The database copy " + test::Utf8(setup.CopyPath()) +
                                   " names stored copies that the state database does not hold, such as \\\\?\\" +
                                   test::Utf8(setup.Machine()) + "\\") == 1);
        CHECK(Occurrences(log, " (a new install, or a state database lost or replaced): it is kept whole as " +
                                   test::Utf8(kept[0]) + "\r\n") == 1);
    }
}

TEST_CASE("a catalog is replaced as before once pruning has removed versions it names")
{
    CatalogSetup setup;
    const std::wstring file = setup.source / L"a.txt";
    // Four versions of a.txt, each in a run of its own.
    setup.Run(true);
    for (int version = 2; version <= 4; ++version) {
        const FILETIME later = {static_cast<DWORD>(version) * 10000000u, 0x01d00000u};
        REQUIRE(test::WriteFileBytes(file, "version " + std::to_string(version)));
        HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(handle != INVALID_HANDLE_VALUE);
        SetFileTime(handle, nullptr, nullptr, &later);
        CloseHandle(handle);
        setup.Run(true);
    }
    REQUIRE(FileRows(databaseConnection).size() == 5);
    // The limit lowered: each run prunes one version after writing the catalog,
    // so the next run finds a catalog that names a version already gone.
    setup.state.settings.Set(L"MaxVersions", L"1");
    for (int run = 0; run < 4; ++run)
        setup.Run(true);
    CHECK(FileRows(databaseConnection).size() == 2);
    CHECK(StoredNames(setup.Machine()).size() == 2);
    CHECK(setup.Kept().empty());
    CHECK(Occurrences(setup.state.log.text(), " Catalog::Update() ") == 0);
    CHECK(RowTextsOf(setup.CopyPath()) == RowTexts(databaseConnection));
}

namespace {

// Damages the state database's file as a disk can: random bytes over pages 7
// to 10 (rows), or one byte of the stored schema on page 1, which leaves no
// statement, the check's own included, that can be prepared.
enum Damage { rowPages, schemaOnPage1 };

void DamageStateDatabase(Damage damage)
{
    sqlite3_close(databaseConnection);
    databaseConnection = nullptr;
    const std::wstring local = GetDataFolder() + databaseFileName;
    std::string bytes = test::ReadFileBytes(local);
    REQUIRE(bytes.size() >= 20 * 4096);
    if (damage == rowPages) {
        srand(7);
        for (size_t at = 6 * 4096; at < 10 * 4096; ++at)
            bytes[at] = static_cast<char>(rand());
    } else {
        const size_t at = bytes.find("localpath text)");
        REQUIRE(at < 4096);
        bytes[at + 14] = '(';
    }
    REQUIRE(test::WriteFileBytes(local, bytes));
    ReopenDatabase(false);
}

}  // namespace

TEST_CASE("a damaged state database leaves the catalog as it is and prunes nothing")
{
    for (const Damage damage : {rowPages, schemaOnPage1}) {
        CAPTURE(damage);
        CatalogSetup setup;
        // Enough rows of other files for pages 7 to 10 to hold some of them.
        for (int i = 0; i < 500; ++i)
            backup_test::AddRow(Row{"C:\\elsewhere\\" + std::string(150, 'x') + std::to_string(i), 32, 1,
                                    static_cast<uint64_t>(1000 + i), "20240101 000000.000", 1, 2,
                                    "\\\\?\\C:\\nowhere\\" + std::to_string(i)});
        // And a file of two versions, one above the limit the next run has.
        const std::wstring older = L"\\\\?\\" + setup.Machine() + L"\\00000000-0000-0000-0000-000000000001";
        const std::wstring newer = L"\\\\?\\" + setup.Machine() + L"\\00000000-0000-0000-0000-000000000002";
        backup_test::AddRow(
            Row{"C:\\elsewhere\\two.txt", 32, 1, 5000, "20240101 000000.000", 5, 2, test::Utf8(older)});
        backup_test::AddRow(
            Row{"C:\\elsewhere\\two.txt", 32, 1, 5000, "20240102 000000.000", 5, 2, test::Utf8(newer)});
        setup.Run(true);
        REQUIRE(test::WriteFileBytes(older, "older"));
        REQUIRE(test::WriteFileBytes(newer, "newer"));
        setup.state.settings.Set(L"MaxVersions", L"1");
        REQUIRE(test::WriteFileBytes(setup.source / L"a.txt", "second, longer"));
        const std::string catalog = test::ReadFileBytes(setup.CopyPath());
        REQUIRE(catalog.size() >= 20 * 4096);
        const std::vector<std::wstring> stored = StoredNames(setup.Machine());

        DamageStateDatabase(damage);
        const size_t before = setup.state.log.text().size();
        setup.Run(true, 2);
        const std::string log = setup.state.log.text().substr(before);
        CHECK(test::ReadFileBytes(setup.CopyPath()) == catalog);
        CHECK(setup.Kept().empty());
        CHECK(Occurrences(log, " Catalog::Update() The state database fails its check (") == 2);
        CHECK(Occurrences(log, "): the database copy at the destination is left as it is and nothing is pruned\r\n") ==
              2);
        if (damage == schemaOnPage1)
            CHECK(Occurrences(log, "fails its check (malformed database schema (filelist)") == 2);
        CHECK(Occurrences(log, " Max Versions is ") == 0);
        CHECK(StoredNames(setup.Machine()) == stored);
        CHECK(test::ReadFileBytes(older) == "older");
    }
}

namespace {
DWORD keepError = 0;
int keepCalls = 0;

BOOL WINAPI KeepFails(LPCWSTR, LPCWSTR)
{
    ++keepCalls;
    SetLastError(keepError);
    return FALSE;
}
}  // namespace

TEST_CASE("a catalog that cannot be kept is left as it is until a pass can keep it")
{
    struct Case {
        DWORD error;
        int callsPerPass;
    } cases[] = {
        {ERROR_ACCESS_DENIED, 1},
        {ERROR_ALREADY_EXISTS, 100},  // every name of its own taken
    };
    for (const Case& c : cases) {
        CAPTURE(c.error);
        CatalogSetup setup;
        setup.Run(true);
        const std::string catalog = test::ReadFileBytes(setup.CopyPath());
        // A new install: the catalog names versions the new database does not hold.
        ReopenDatabase(true);
        keepError = c.error;
        keepCalls = 0;
        keepRenameFunction = KeepFails;
        setup.Run(true, 2);
        keepRenameFunction = MoveFileW;
        CHECK(keepCalls == 2 * c.callsPerPass);
        CHECK(test::ReadFileBytes(setup.CopyPath()) == catalog);
        CHECK(setup.Kept().empty());
        CHECK(Occurrences(setup.state.log.text(), " Catalog::Update() Could not keep the database copy " +
                                                      test::Utf8(setup.CopyPath()) + " under a name of its own, error(" +
                                                      std::to_string(c.error) + ") ") == 2);
        // The next run keeps it before it writes the new copy.
        setup.Run(true);
        const std::vector<std::wstring> kept = setup.Kept();
        REQUIRE(kept.size() == 1);
        CHECK(test::ReadFileBytes(kept[0]) == catalog);
        CHECK(RowTextsOf(setup.CopyPath()) == RowTexts(databaseConnection));
    }
}

TEST_CASE("a catalog in use at a run's first pass is weighed again at the next, and kept before it is replaced")
{
    CatalogSetup setup;
    setup.Run(true);
    const std::string catalog = test::ReadFileBytes(setup.CopyPath());
    ReopenDatabase(true);
    // Another program holds it, without sharing, through the first pass only.
    HANDLE held = INVALID_HANDLE_VALUE;
    RunWatcher(setup.folders, 2, 2000, [&held, &setup](int cycle) {
        if (cycle == 1)
            held = CreateFileW(setup.CopyPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        else if (cycle == 2)
            CloseHandle(held);
    });
    REQUIRE(held != INVALID_HANDLE_VALUE);
    const std::string log = setup.state.log.text();
    CHECK(Occurrences(log, " Catalog::Update() The database copy " + test::Utf8(setup.CopyPath()) + " is in use (") ==
          1);
    const std::vector<std::wstring> kept = setup.Kept();
    REQUIRE(kept.size() == 1);
    CHECK(test::ReadFileBytes(kept[0]) == catalog);
    CHECK(Occurrences(log, " names stored copies that the state database does not hold, such as ") == 1);
    CHECK(RowTextsOf(setup.CopyPath()) == RowTexts(databaseConnection));
}
