#include "catalog.h"

#include <set>
#include <string>

#include "destination.h"
#include "folders.h"
#include "globals.h"
#include "log.h"
#include "service_state.h"
#include "text.h"

KeepRenameFunction keepRenameFunction = MoveFileW;

namespace {

bool Locked(int code)
{
    code &= 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// A stored copy's own name: the piece after the last backslash of its
// localpath. UUID names are never given twice, so the name tells the copy
// apart wherever the destination was reached when it was recorded.
std::string CopyName(const std::string& localPath)
{
    const size_t slash = localPath.rfind('\\');
    return slash == std::string::npos ? localPath : localPath.substr(slash + 1);
}

enum Stock { catalogContinued, catalogNotContinued, catalogUnreadable, catalogBusy };

// Whether the new copy continues the catalog at copyPath: it holds every
// stored copy that the catalog names and that is still at the destination. A
// copy the catalog names and the new copy does not is either gone (pruned
// after the catalog was written) or a version that only the catalog still
// knows: a new install, or a database lost or replaced, whose copy would leave
// that version with nothing that names it. newCopy is the connection to the
// new copy, a snapshot of the state database. example takes the first such
// stored copy found; error the database's words when the catalog cannot be read.
Stock TakeStock(const std::wstring& copyPath, sqlite3* newCopy, const std::wstring& destination,
                std::wstring& example, std::string& error)
{
    if (GetFileAttributesW(copyPath.c_str()) == INVALID_FILE_ATTRIBUTES)
        return catalogContinued;
    std::set<std::string> held;
    sqlite3_stmt* statement = nullptr;
    // A database without the table (it cannot be prepared) names no stored copy.
    int step = sqlite3_prepare_v2(newCopy, "select localpath from filelist", -1, &statement, nullptr);
    if (step == SQLITE_OK) {
        while ((step = sqlite3_step(statement)) == SQLITE_ROW)
            held.insert(CopyName(ColumnText(statement, 0)));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE && statement != nullptr) {
        // Nothing tells what the new copy holds: it replaces nothing this time.
        error = sqlite3_errmsg(newCopy);
        return catalogBusy;
    }

    std::string copyPathText;
    WideToUtf8(copyPath, copyPathText, CP_UTF8);
    sqlite3* catalog = nullptr;
    step = sqlite3_open_v2(copyPathText.c_str(), &catalog, SQLITE_OPEN_READONLY, nullptr);
    SetDatabaseBusyTimeout(catalog);
    Stock stock = catalogContinued;
    statement = nullptr;
    if (step == SQLITE_OK)
        step = sqlite3_prepare_v2(catalog, "select count(*) from sqlite_master where type = 'table' and name = 'filelist'",
                                  -1, &statement, nullptr);
    bool hasRows = false;
    if (step == SQLITE_OK) {
        step = sqlite3_step(statement);
        hasRows = step == SQLITE_ROW && sqlite3_column_int(statement, 0) > 0;
        if (step == SQLITE_ROW)
            step = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    statement = nullptr;
    if (step == SQLITE_OK && hasRows) {
        const StoredCopies copies(destination);
        step = sqlite3_prepare_v2(catalog, "select localpath from filelist", -1, &statement, nullptr);
        while (step == SQLITE_OK || step == SQLITE_ROW) {
            step = sqlite3_step(statement);
            if (step != SQLITE_ROW)
                break;
            const std::string recorded = ColumnText(statement, 0);
            if (held.count(CopyName(recorded)) != 0)
                continue;
            const std::wstring copy = copies.Find(recorded);
            if (FileThere(copy)) {
                example = copy;
                stock = catalogNotContinued;
                step = SQLITE_DONE;
            }
        }
        if (step == SQLITE_DONE)
            step = SQLITE_OK;
    }
    if (step != SQLITE_OK) {
        error = catalog != nullptr ? sqlite3_errmsg(catalog) : "out of memory";
        // A file that cannot even be opened now (another program holds it
        // without sharing) is no more to be replaced than read.
        stock = Locked(step) || (step & 0xFF) == SQLITE_CANTOPEN ? catalogBusy : catalogUnreadable;
    }
    sqlite3_finalize(statement);
    sqlite3_close(catalog);
    return stock;
}

// A name of its own beside the catalog: the catalog's name, the time (UTC)
// and ".kept"; never one that is taken.
bool KeepAside(const std::wstring& copyPath, std::wstring& keptPath, DWORD& code)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    const std::wstring stem = copyPath + FormatWString(L".%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
                                                       now.wHour, now.wMinute, now.wSecond);
    code = 0;
    for (unsigned n = 1; n <= 100; ++n) {
        keptPath = stem + (n == 1 ? std::wstring() : FormatWString(L"-%u", n)) + L".kept";
        if (keepRenameFunction(copyPath.c_str(), keptPath.c_str())) {
            // A journal that could not be rolled back belongs to the file
            // it was written for: whoever opens the kept catalog rolls it back.
            const std::wstring journal = copyPath + L"-journal";
            if (GetFileAttributesW(journal.c_str()) != INVALID_FILE_ATTRIBUTES)
                MoveFileW(journal.c_str(), (keptPath + L"-journal").c_str());
            return true;
        }
        code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

// True when the catalog may be replaced now: it is continued, or it has been
// kept whole under a name of its own.
bool MayReplace(const std::wstring& copyPath, sqlite3* newCopy, const std::wstring& destination)
{
    std::wstring example;
    std::string error;
    const Stock stock = TakeStock(copyPath, newCopy, destination, example, error);
    if (stock == catalogContinued)
        return true;
    if (stock == catalogBusy) {
        LogMessageW(L"%s", FormatWString(L"Catalog::Update() The database copy %s is in use (%S): it is left as it is "
                                         L"until a later pass",
                                         copyPath.c_str(), error.c_str())
                               .c_str());
        return false;
    }
    std::wstring keptPath;
    DWORD code = 0;
    if (!KeepAside(copyPath, keptPath, code)) {
        LogMessageW(L"%s", FormatWString(L"Catalog::Update() Could not keep the database copy %s under a name of its "
                                         L"own, error(%lu) %s: it is left as it is until a later pass",
                                         copyPath.c_str(), code, Win32ErrorTextW(code).c_str())
                               .c_str());
        return false;
    }
    if (stock == catalogNotContinued)
        LogMessageW(L"%s", FormatWString(L"Catalog::Update() The database copy %s names stored copies that the state "
                                         L"database does not hold, such as %s (a new install, or a state database "
                                         L"lost or replaced): it is kept whole as %s",
                                         copyPath.c_str(), example.c_str(), keptPath.c_str())
                               .c_str());
    else
        LogMessageW(L"%s", FormatWString(L"Catalog::Update() The database copy %s cannot be read (%S): it is kept "
                                         L"whole as %s",
                                         copyPath.c_str(), error.c_str(), keptPath.c_str())
                               .c_str());
    return true;
}

}  // namespace

std::string StateDatabaseFault()
{
    sqlite3_stmt* statement = nullptr;
    int step = sqlite3_prepare_v2(databaseConnection, "pragma quick_check", -1, &statement, nullptr);
    std::string fault;
    if (step == SQLITE_OK) {
        step = sqlite3_step(statement);
        if (step == SQLITE_ROW) {
            const std::string first = ColumnText(statement, 0);
            if (first != "ok")
                fault = first.empty() ? std::string("no message") : first;
        }
    }
    if (step != SQLITE_OK && step != SQLITE_ROW && step != SQLITE_DONE && !Locked(step))
        fault = sqlite3_errmsg(databaseConnection);
    sqlite3_finalize(statement);
    return fault;
}

// Copies the state database to the machine folder. The new copy is written
// under a name of its own and takes the copy's name only once it is complete,
// in one replacing rename, so the copy's name always holds a whole copy: the
// newest that was completed.
bool Catalog::Update(const std::wstring& destination)
{
    const std::wstring localPath = GetDataFolder() + databaseFileName;
    const std::wstring copyPath =
        destination + L"\\" + serviceName + L"\\" + GetComputerNameString() + databaseFileName;
    LogMessageW(L"DB paths are %s, %s", localPath.c_str(), copyPath.c_str());

    // A damaged database must never take the place of a sound catalog, and
    // pruning by its rows could take versions that the rows no longer name.
    const std::string fault = StateDatabaseFault();
    if (!fault.empty()) {
        LogMessageA("%s", ("Catalog::Update() The state database fails its check (" + fault +
                           "): the database copy at the destination is left as it is and nothing is pruned")
                              .c_str());
        return false;
    }

    // Where earlier passes set the previous copy aside while writing in place.
    const std::wstring setAsidePath = copyPath + L".temp";
    const std::wstring partialPath = copyPath + L".partial";

    // A destination folder made since the setting named it: the catalog goes
    // there from the first pass, before any file has been stored.
    CreateDirectoryPath(copyPath);

    // A pass that ended after setting the copy aside left it only under ".temp".
    if (GetFileAttributesW(copyPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW(setAsidePath.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !MoveFileW(setAsidePath.c_str(), copyPath.c_str())) {
        const DWORD code = GetLastError();
        LogMessageW(L"Could not rename %s to %s, error(%lu) %s", setAsidePath.c_str(), copyPath.c_str(), code,
                    Win32ErrorTextW(code).c_str());
    }
    // A copy once written in place by a pass that did not finish has its
    // journal beside it: opening the copy rolls the previous whole copy back.
    const std::wstring journalPath = copyPath + L"-journal";
    if (GetFileAttributesW(journalPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::string copyPathUtf8;
        WideToUtf8(copyPath, copyPathUtf8, CP_UTF8);
        sqlite3* previous = nullptr;
        if (sqlite3_open_v2(copyPathUtf8.c_str(), &previous, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_exec(previous, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_close(previous);
    }

    // What a write that did not finish left behind.
    DeleteFileW(partialPath.c_str());
    DeleteFileW((partialPath + L"-journal").c_str());

    std::string partialPathUtf8;
    WideToUtf8(partialPath, partialPathUtf8, CP_UTF8);
    sqlite3* copy = nullptr;
    if (sqlite3_open(partialPathUtf8.c_str(), &copy) != SQLITE_OK) {
        LogMessageA("Could not open database %s", partialPathUtf8.c_str());
        sqlite3_close(copy);
        DeleteFileW(partialPath.c_str());
        return true;
    }
    int stepResult = SQLITE_ERROR;
    int finishResult = SQLITE_ERROR;
    sqlite3_backup* backup =
        databaseConnection ? sqlite3_backup_init(copy, "main", databaseConnection, "main") : nullptr;
    if (backup != nullptr) {
        stepResult = sqlite3_backup_step(backup, -1);
        finishResult = sqlite3_backup_finish(backup);
    }
    int code = sqlite3_errcode(copy);
    // A busy source leaves no error on the copy's connection.
    if (code == SQLITE_OK && stepResult != SQLITE_DONE)
        code = stepResult;
    LogMessageA("Backup API returned error code %d", code);
    if (code != SQLITE_OK)
        LogMessageW(L"%s", FormatWString(L"Catalog::Update() The database copy %s could not be written: %S",
                                         copyPath.c_str(),
                                         (code & 0xFF) == SQLITE_FULL ? "the destination is full" : sqlite3_errstr(code))
                               .c_str());
    // Asked once per run and catalog, of the whole new copy: within a run
    // every copy is written by this database, which goes on from there.
    bool replace = true;
    if (stepResult == SQLITE_DONE && finishResult == SQLITE_OK && taken_ != copyPath) {
        replace = MayReplace(copyPath, copy, destination);
        if (replace)
            taken_ = copyPath;
    }
    const int closeResult = sqlite3_close(copy);
    if (!replace || stepResult != SQLITE_DONE || finishResult != SQLITE_OK || closeResult != SQLITE_OK) {
        DeleteFileW(partialPath.c_str());
        DeleteFileW((partialPath + L"-journal").c_str());
        return true;
    }
    // A journal that could not be rolled back above must not meet the new
    // copy: whoever opens it would roll the journal into it.
    DeleteFileW(journalPath.c_str());
    if (!MoveFileExW(partialPath.c_str(), copyPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        LogMessageW(L"Could not replace the database copy %s, error(%lu) %s", copyPath.c_str(), error,
                    Win32ErrorTextW(error).c_str());
        DeleteFileW(partialPath.c_str());
        return true;
    }
    // Older than the copy that now stands.
    DeleteFileW(setAsidePath.c_str());
    return true;
}
