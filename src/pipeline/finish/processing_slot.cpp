/*
 * Gives one run at a time the right to a recording folder by pairing an entry in a mutex-guarded,
 * process-wide list with the folder's lock. Both take overloads claim the list entry first and
 * build a slot only once they have the lock too. Release, whether explicit, by assignment or by
 * destruction, undoes both.
 */
#include "pipeline/finish/finish.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvanta::pipeline::finish {
namespace fs = std::filesystem;
namespace {

struct Folders {
    std::mutex mutex;
    // Paths match by spelling, not by target: "rec/a" and "rec/./a" are two entries.
    std::vector<fs::path> list;
};

Folders& processing_folders() {
    static Folders f;
    return f;
}

// Adds the folder unless it is there; false when it was.
bool add_folder(const fs::path& folder) {
    auto& f = processing_folders();
    std::lock_guard lock(f.mutex);
    if (std::ranges::find(f.list, folder) != f.list.end()) return false;
    f.list.push_back(folder);
    return true;
}

void remove_folder(const fs::path& folder) noexcept {
    auto& f = processing_folders();
    std::lock_guard lock(f.mutex);
    std::erase(f.list, folder);
}

}  // namespace

Result<ProcessingSlot> ProcessingSlot::take(const fs::path& folder) {
    if (!add_folder(folder)) return fail(std::string(kAlreadyProcessing));
    auto lock = records::FolderLock::try_take(folder);
    // The outer check is an error, the inner one a lock held elsewhere; no slot exists yet to drop
    // the entry just added.
    if (!lock || !*lock) {
        remove_folder(folder);
        if (!lock) return fail(std::move(lock.error()));
        return fail(std::string(kAlreadyProcessing));
    }
    return ProcessingSlot(folder, std::move(**lock));
}

Result<ProcessingSlot> ProcessingSlot::take(records::FolderLock&& held) {
    // A copy, because the path is still needed after `held` is moved from.
    const fs::path folder = held.folder();
    if (!add_folder(folder)) return fail(std::string(kAlreadyProcessing));
    return ProcessingSlot(folder, std::move(held));
}

ProcessingSlot::ProcessingSlot(fs::path folder, records::FolderLock lock)
    : folder_(std::move(folder)), lock_(std::move(lock)) {}

ProcessingSlot::ProcessingSlot(ProcessingSlot&& other) noexcept
    : folder_(std::move(other.folder_)), lock_(std::move(other.lock_)) {
    // A moved-from optional stays engaged, so without this reset the old slot's destructor would
    // still run its release.
    other.lock_.reset();
}

ProcessingSlot& ProcessingSlot::operator=(ProcessingSlot&& other) noexcept {
    if (this != &other) {
        release_processing_slot();
        folder_ = std::move(other.folder_);
        lock_ = std::move(other.lock_);
        other.lock_.reset();
    }
    return *this;
}

ProcessingSlot::~ProcessingSlot() { release_processing_slot(); }

void ProcessingSlot::release_processing_slot() noexcept {
    if (!lock_) return;  // moved from, or released
    remove_folder(folder_);
    lock_.reset();
}

bool being_processed(const fs::path& folder) {
    auto& f = processing_folders();
    std::lock_guard lock(f.mutex);
    // Only a snapshot: the answer may change once the mutex is released.
    return std::ranges::find(f.list, folder) != f.list.end();
}

}  // namespace corvanta::pipeline::finish
