#pragma once
// The catalog: the copy of the state database in the destination's machine
// folder, from which a backup is taken up again once the machine or its
// disk is lost. The watcher keeps one for its whole run.
#include <windows.h>

#include <string>

class Catalog {
public:
    // Writes the state database over the catalog under destination (the
    // Destination setting, a full path). A catalog that this database does not
    // continue is first kept whole beside it. False when the state database
    // fails its check: the catalog is then left as it is, and nothing may be
    // pruned in this pass.
    bool Update(const std::wstring& destination);

private:
    // The catalog path already found continued (or set aside) in this run.
    std::wstring taken_;
};

// The first message of SQLite's quick check of the state database, or empty
// when the database passes it (or cannot be read for a lock held elsewhere,
// which the copy meets too).
std::string StateDatabaseFault();

// The rename that keeps a catalog aside under a name of its own; tests
// replace it to make the keep fail.
typedef BOOL(WINAPI* KeepRenameFunction)(LPCWSTR, LPCWSTR);
extern KeepRenameFunction keepRenameFunction;
