#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_record.h"

// The room a destination has left: a copy is made only while the state
// database's next copy (the catalog, which names every stored copy) still
// fits beside it, so that a destination that fills keeps a catalog naming all
// it holds. Free space is asked of the file system at the first copy and
// again only when the count kept from it comes near the limit.
class DestinationRoom {
public:
    // Whether a copy of bytes may go into folder (the machine folder).
    bool Allows(const std::wstring& folder, uint64_t bytes);
    unsigned Waiting() const { return waiting_; }
    // The room the catalog's next copy needs, as last reckoned.
    uint64_t CatalogNeeds() const { return catalog_; }

private:
    void Ask(const std::wstring& folder);

    std::wstring folder_;  // where free_ was asked; empty: not asked yet
    bool known_ = false;   // the file system told free_
    uint64_t free_ = 0;    // bytes free there, less the copies made since
    uint64_t catalog_ = 0;
    unsigned waiting_ = 0;  // copies left for room in this pass
};

// What one backup pass sees of all its watched folders, built before any
// folder's changes are processed, and read by the rules that look past the
// folder at hand: a file is one file across the folders, so an identity that
// any folder's walk saw is not gone, whatever another folder's rows say.
class BackupPass {
public:
    // checkCopies: whether to ask, for every unchanged file, that its newest
    // copy is at the destination (the first pass of a run asks; a pass that
    // finds the machine folder without its catalog asks too).
    explicit BackupPass(bool checkCopies = false) : checkCopies_(checkCopies) {}

    void AddWalk(const ScanList& found);
    bool Seen(const FileIdentity& identity) const { return seen_.count(identity) != 0; }

    // Asked at the first connect that reaches the machine folder.
    bool CheckCopies(const std::wstring& machineFolder);
    // Whether the stored copy at the recorded path (under the destination
    // named now) is there; reads each machine folder once a pass.
    bool CopyThere(const std::string& localPath);
    // Whether the next pass is to ask too: this one found a copy missing
    // (the next looks again, until none is), or was to ask and reached no
    // machine folder to ask in.
    bool CheckOwed() const { return copiesMissing_ || (checkCopies_ && !checkDecided_); }

    DestinationRoom room;

    // One line for the pass when copies waited for room.
    void LogRoom() const;

private:
    std::set<FileIdentity> seen_;
    bool checkCopies_;
    bool checkDecided_ = false;
    bool copiesMissing_ = false;
    std::map<std::string, std::vector<std::string>> copyNames_;  // lower-case folder -> sorted lower-case names
};

void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known);
// The same for one folder of a pass whose every walk is in pass.
void ProcessChanges(const ScanList& found, KnownFileMap& current, KnownFileMap& known, BackupPass& pass);

// The files whose last copy fell within the second of their last write, each
// checked again by the next pass over it (see StoreAgainIfChangedUnseen in
// change_processing.cpp). Held in memory for the life of the process; this
// forgets them all.
void ForgetCopiesToCheckAgain();

// The clock read when a copy begins (GetSystemTimeAsFileTime in the service);
// tests replace it, to put a copy in the second of a file's last write.
typedef void(WINAPI* CopyClockFunction)(LPFILETIME);
extern CopyClockFunction copyClockFunction;

// The free-space question behind DestinationRoom (GetDiskFreeSpaceExW in the
// service); tests replace it to give a destination of a chosen size.
typedef BOOL(WINAPI* FreeSpaceFunction)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
extern FreeSpaceFunction freeSpaceFunction;
