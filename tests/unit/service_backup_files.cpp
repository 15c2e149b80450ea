/*
 * Gives test files chosen contents and last-write times, reads a file's identity and volume, and
 * reads back what a stored row restores to. Each restore writes into a newly numbered file under
 * the given folder and returns that file's bytes, or "<not restored>" when the restore fails.
 */
#include "service_backup_files.h"

#include <doctest/doctest.h>

#include "destination.h"
#include "file_record.h"
#include "folders.h"
#include "service_core_support.h"

namespace backup_test {

FILETIME At(long long milliseconds)
{
    return svctest::Later(svctest::MakeFileTime(2024, 3, 5, 10, 20, 30, 0), milliseconds);
}

void WriteAt(const std::wstring& path, const std::string& bytes, long long milliseconds)
{
    REQUIRE(test::WriteFileBytes(path, bytes));
    REQUIRE(svctest::SetWriteTime(path, At(milliseconds)));
}

uint64_t IdentityAt(const std::wstring& path, uint64_t* volume)
{
    uint64_t volumeId = 0;
    const uint64_t id = GetFileId(test::Utf8(path), volumeId);
    if (volume != nullptr)
        *volume = volumeId;
    return id;
}

std::string Restored(const Row& row, const std::wstring& folder)
{
    // Counts restores across every call in the process, so each lands at a new name (1.txt, 2.txt,
    // ...) and never overwrites an earlier restore.
    static int count = 0;
    const std::wstring root = MakeLongPath(folder);
    const std::wstring target = root + L"\\" + std::to_wstring(++count) + L".txt";
    if (!RestoreFile(test::Wide(row.localPath), target, row.attributes, row.size, root.size()))
        return "<not restored>";
    return test::ReadFileBytes(target);
}

}  // namespace backup_test
