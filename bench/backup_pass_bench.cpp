// Times a first backup pass and a pass without change of the real watcher code
// over one folder tree, and the parts a pass spends its time in.
//   backup_pass_bench SOURCE DESTINATION
// Writes the settings, the Data and Logs folders and a fresh state database
// of its prefix; run it in a prefix of its own (bench/backup_pass_bench.sh).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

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

size_t StoredFiles(const std::wstring& folder)
{
    size_t count = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (wcslen(data.cFileName) == 36)
            ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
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
    const size_t stored = StoredFiles(destination + L"\\" + serviceName + L"\\" + GetComputerNameString());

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

    // The parts, measured on their own over the same tree.
    benchservice::StopByte() = 0;
    KnownFileMap known;
    ScanList found;
    double start = BenchNow();
    WalkFolder(known, found, folder.folderPath, &folder.abortRequested);
    const double walk = BenchNow() - start;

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

    // A first pass writes about five lines per file (walk, added twice, copied, insert).
    const std::string line = "File " + folder.folderPath + "\\folder07\\sub3\\file0042.dat was Added";
    start = BenchNow();
    for (size_t i = 0; i < found.size() * 5; ++i)
        LogMessageA("%s", line.c_str());
    const double log = BenchNow() - start;

    printf("entries %u stored %u\n", static_cast<unsigned>(found.size()), static_cast<unsigned>(stored));
    printf("first_pass %.3f\n", first);
    printf("first_pass_copy %.3f\n", firstCopy);
    printf("unchanged_pass %.3f\n", unchanged);
    printf("moved_first_pass %.3f\n", movedFirst);
    printf("moved_unchanged_pass %.3f\n", movedAgain);
    printf("walk_only %.3f\n", walk);
    printf("insert_only %.3f\n", insert);
    printf("log_only %.3f\n", log);
    printf("log_bytes_per_deleted_file_and_pass %.0f\n", perDeletedFile);
    return 0;
}
