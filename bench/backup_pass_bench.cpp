// Times a first backup pass and a pass without change of the real watcher code
// over one folder tree, watched as one folder and as the folders directly
// inside it; a pass that prunes one version of every file; and the parts a
// pass spends its time in (walk, row inserts, copies, log lines).
//   backup_pass_bench SOURCE DESTINATION
// Writes the settings, the Data and Logs folders and a fresh state database
// of its prefix, and DESTINATION-two, -moved and -copies beside DESTINATION;
// shifts the last-write times of the files under SOURCE and sets them back at
// its end. Run it in a prefix of its own (bench/backup_pass_bench.sh).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "change_processing.h"
#include "destination.h"
#include "file_rows.h"
#include "service_bench_support.h"

namespace {

double copySeconds = 0;

BOOL WINAPI TimedCopy(LPCWSTR source, LPCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID context, LPBOOL cancel,
                      DWORD flags)
{
    const double start = BenchNow();
    const BOOL result = CopyFileExW(source, target, progress, context, cancel, flags);
    copySeconds += BenchNow() - start;
    return result;
}

double Pass(std::vector<WatchedFolder*>& folders)
{
    copySeconds = 0;
    return BenchWatcherPass(folders);
}

uint64_t LogBytes()
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring log = GetLogsFolder() + L"\\" + logWriterConfig.baseName + L".0.txt";
    if (!GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What one deleted file adds to the log of every later pass: files of a
// folder of their own (paths as long as the tree's), stored, then deleted; the
// log of a pass over that folder, less that of a pass over it before the files
// were made, per file.
double LogBytesPerDeletedFile(const std::wstring& folder, int files)
{
    const std::wstring inner = folder + L"\\folder07\\sub3";
    CreateDirectoryPath(inner + L"\\");
    WatchedFolder watched;
    watched.folderPath = FormatString("%S", folder.c_str());
    std::vector<WatchedFolder*> folders{&watched};
    BenchWatcherPass(folders);  // records the folders
    uint64_t start = LogBytes();
    BenchWatcherPass(folders);
    const uint64_t empty = LogBytes() - start;
    std::vector<std::wstring> paths;
    for (int i = 0; i < files; ++i) {
        paths.push_back(inner + FormatWString(L"\\file%04d.dat", i));
        HANDLE file = CreateFileW(paths.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, "deleted", 7, &written, nullptr);
        CloseHandle(file);
    }
    BenchWatcherPass(folders);
    for (const std::wstring& path : paths)
        DeleteFileW(path.c_str());
    BenchWatcherPass(folders);  // the pass that sees them go
    start = LogBytes();
    BenchWatcherPass(folders);
    const uint64_t gone = LogBytes() - start;
    return (static_cast<double>(gone) - static_cast<double>(empty)) / files;
}

// The entries of a folder, less "." and "..".
std::vector<WIN32_FIND_DATAW> Entries(const std::wstring& folder)
{
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
            entries.push_back(data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

// The stored copies under destination: the names of UUID length in its machine folder.
size_t StoredUnder(const std::wstring& destination)
{
    size_t count = 0;
    for (const WIN32_FIND_DATAW& entry :
         Entries(destination + L"\\" + serviceName + L"\\" + GetComputerNameString()))
        count += wcslen(entry.cFileName) == 36 ? 1 : 0;
    return count;
}

// The folders directly inside source, each to be a watched folder of its own.
std::vector<std::string> TopFolders(const std::wstring& source)
{
    std::vector<std::string> folders;
    for (const WIN32_FIND_DATAW& entry : Entries(source))
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(FormatString("%S\\%S", source.c_str(), entry.cFileName));
    return folders;
}

// Sets the last-write time of a file; one that cannot be opened for that keeps its own.
void SetLastWrite(const std::string& path, const FILETIME& time)
{
    std::wstring widePath;
    Utf8ToWide(path, widePath, CP_UTF8);
    HANDLE file = CreateFileW(widePath.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
}

// Every file of the walk gets the last-write time the walk read, moved by
// ticks. A minute back is whole seconds apart from the time its row holds,
// so the next pass stores each file again, and long enough past that those
// copies do not fall in the second of their write (which would have them
// checked again at the pass after).
void ShiftLastWrites(const ScanList& found, int64_t ticks)
{
    for (const FileRecord& record : found) {
        if (record.attributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        ULARGE_INTEGER time;
        time.LowPart = record.exactLastWrite.dwLowDateTime;
        time.HighPart = record.exactLastWrite.dwHighDateTime;
        time.QuadPart += ticks;
        FILETIME shifted;
        shifted.dwLowDateTime = time.LowPart;
        shifted.dwHighDateTime = time.HighPart;
        SetLastWrite(record.path, shifted);
    }
}

// Copies every file of the walk into folder, under names of its own, as the
// pass would copy them but with nothing else: the copies' floor.
double CopyAll(const ScanList& found, const std::wstring& folder)
{
    CreateDirectoryPath(folder + L"\\");
    unsigned number = 0;
    const double start = BenchNow();
    for (const FileRecord& record : found) {
        if (record.attributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        std::wstring source;
        Utf8ToWide(record.path, source, CP_UTF8);
        const std::wstring target = folder + FormatWString(L"\\%08u", ++number);
        CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, 0);
    }
    return BenchNow() - start;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: backup_pass_bench SOURCE DESTINATION\n");
        return 2;
    }
    const std::wstring source = argv[1];
    const std::wstring destination = argv[2];

    BenchStartService(destination);
    copyFileFunction = TimedCopy;

    WatchedFolder folder;
    folder.folderPath = FormatString("%S", source.c_str());
    std::vector<WatchedFolder*> folders{&folder};

    const double first = Pass(folders);
    const double firstCopy = copySeconds;
    const double unchanged = Pass(folders);
    const size_t stored = StoredUnder(destination);

    // The walk on its own over the same tree, as a first pass walks it (no
    // stored rows to hold its records against).
    benchservice::StopByte() = 0;
    KnownFileMap known;
    ScanList found;
    double start = BenchNow();
    WalkFolder(known, found, folder.folderPath, &folder.abortRequested);
    const double walk = BenchNow() - start;

    // A pass that prunes: every file has one version over the limit, and
    // nothing has changed since its last copy.
    const int64_t minute = 60LL * 10000000;
    ShiftLastWrites(found, -minute);
    const double secondVersion = Pass(folders);
    const size_t storedTwice = StoredUnder(destination);
    BenchSetSetting(maxVersionsValueName, L"1");
    const double pruning = Pass(folders);
    const size_t pruned = storedTwice - StoredUnder(destination);
    BenchSetSetting(maxVersionsValueName, L"5");

    const double perDeletedFile = LogBytesPerDeletedFile(source + L"-deleted", 200);

    // The same backup folder reached by another path, as after a change of
    // drive letter: the first pass there, and one more.
    const std::wstring moved = destination + L"-moved";
    MoveFileW(destination.c_str(), moved.c_str());
    BenchSetSetting(destinationValueName, moved);
    const double movedFirst = Pass(folders);
    const double movedAgain = Pass(folders);
    MoveFileW(moved.c_str(), destination.c_str());
    BenchSetSetting(destinationValueName, destination);

    // The same tree as two watched folders (the folders directly inside
    // source), from a fresh database into a destination of its own.
    std::vector<WatchedFolder> twoFolders;
    for (const std::string& path : TopFolders(source)) {
        twoFolders.push_back(WatchedFolder());
        twoFolders.back().folderPath = path;
    }
    std::vector<WatchedFolder*> split;
    for (WatchedFolder& watched : twoFolders)
        split.push_back(&watched);
    sqlite3_close(databaseConnection);
    BenchOpenDatabase(GetDataFolder() + databaseFileName);
    ForgetCopiesToCheckAgain();
    const std::wstring splitDestination = destination + L"-two";
    CreateDirectoryPath(splitDestination + L"\\");
    BenchSetSetting(destinationValueName, splitDestination);
    const double splitFirst = Pass(split);
    const double splitUnchanged = Pass(split);
    const size_t splitStored = StoredUnder(splitDestination);
    BenchSetSetting(destinationValueName, destination);

    sqlite3_close(databaseConnection);
    BenchOpenDatabase(GetDataFolder() + L"\\insert-bench.trdb");
    start = BenchNow();
    for (FileRecord record : found) {
        record.localPath = "\\\\?\\C:\\bench\\VarnBack\\HOST\\01234567-89ab-cdef-0123-456789abcdef";
        InsertFileRow(record);
    }
    const double insert = BenchNow() - start;
    sqlite3_close(databaseConnection);
    databaseConnection = nullptr;

    const double copy = CopyAll(found, destination + L"-copies");

    // A first pass writes about five lines per file (walk, added twice, copied, insert).
    const std::string line = "File " + folder.folderPath + "\\folder07\\sub3\\file0042.dat was Added";
    start = BenchNow();
    for (size_t i = 0; i < found.size() * 5; ++i)
        LogMessageA("%s", line.c_str());
    const double log = BenchNow() - start;

    // The tree as it was, for the next run.
    ShiftLastWrites(found, 0);

    printf("entries %u stored %u\n", static_cast<unsigned>(found.size()), static_cast<unsigned>(stored));
    printf("first_pass %.3f\n", first);
    printf("first_pass_copy %.3f\n", firstCopy);
    printf("unchanged_pass %.3f\n", unchanged);
    printf("moved_first_pass %.3f\n", movedFirst);
    printf("moved_unchanged_pass %.3f\n", movedAgain);
    printf("walk_only %.3f\n", walk);
    printf("insert_only %.3f\n", insert);
    printf("copy_only %.3f\n", copy);
    printf("log_only %.3f\n", log);
    printf("log_bytes_per_deleted_file_and_pass %.0f\n", perDeletedFile);
    printf("two_folders %u stored %u\n", static_cast<unsigned>(split.size()), static_cast<unsigned>(splitStored));
    printf("two_folders_first_pass %.3f\n", splitFirst);
    printf("two_folders_unchanged_pass %.3f\n", splitUnchanged);
    printf("second_version_pass %.3f\n", secondVersion);
    printf("pruning_pass %.3f\n", pruning);
    printf("pruned_versions %u\n", static_cast<unsigned>(pruned));
    return 0;
}
