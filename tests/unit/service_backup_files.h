#pragma once
// Files with chosen times and what stored versions give back, for the tests
// of the pass's histories.
#include <windows.h>

#include <cstdint>
#include <string>

#include "service_backup_fixture.h"

namespace backup_test {

// 2024-03-05 10:20:30 UTC, and times after it.
FILETIME At(long long milliseconds);
// Writes the file and gives it the time At(milliseconds).
void WriteAt(const std::wstring& path, const std::string& bytes, long long milliseconds);
uint64_t IdentityAt(const std::wstring& path, uint64_t* volume = nullptr);
// What the row's stored version gives back through a restore into the folder.
std::string Restored(const Row& row, const std::wstring& folder);

}  // namespace backup_test
