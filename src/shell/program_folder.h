#pragma once
// The installed program folder and how a release replaces it.
//
// An install keeps each version in a folder of its own beside a link that
// names the current one:
//
//   <libdir>/qelvo -> qelvo-1.1.0        the link: bin/qelvo and the desktop
//   <libdir>/qelvo-1.1.0/                entry start <libdir>/qelvo/qelvo
//       qelvo  qelvo-window  qelvo-imaging.so  ffmpeg -> /usr/bin/ffmpeg
//
// Each program finds its siblings beside its own resolved path, so a running
// studio keeps to the folder it started from, and every start after a switch
// runs the new folder whole.
//
// A release (a gzip-compressed tar of the folder's contents) is downloaded
// into a nameless file in a fresh hidden folder beside the link and verified
// there; it is unpacked into that folder,
// its programs are asked for their version, the folder takes its versioned
// name, and a new link is renamed over the old one: that rename is the one
// step that switches versions. Killed at any moment, the link names either
// the old folder or the new one, both whole.
//
// Every running program holds a shared lock on the folder it runs from
// (hold_own_folder), and a folder goes only while nobody holds it. So the old
// folder is removed after the switch only when no studio runs from it any
// more; otherwise the first install or start after its last studio ends
// removes it. Only what an update left goes: its hidden `.qelvo-…` entries,
// and the versioned folders it marked that the link does not name: the old
// one (`.qelvo-retired-<version>`, written before the switch) and the ones it
// made (`.qelvo-made-<version>`, written before the folder is named, kept
// while it is there). A versioned folder put there by anything else, such as
// an installer still copying it, stays: `cmake --install` drops both marks of
// its version before it copies a file, under the lock that excludes clean-ups
// (`.qelvo-lock`).
//
// Installs made before versioned folders have a real folder at <libdir>/qelvo.
// A link cannot be renamed over a folder, so the new link and the old folder
// trade places in one exchanging rename (renameat2 RENAME_EXCHANGE); where
// the file system cannot do that, the update is refused and the studio stays
// as it is.
//
// Nothing of the archive lands outside the hidden folder: every entry's name
// and link target is checked as the bytes the system calls get, and what an
// install made goes again when it is refused. What it unpacks to is capped
// (kMaxUnpacked), and so are its names (kMaxEntryDepth, kMaxEntryName); the
// side-car is never the archive's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qelvo::program_folder {

// The programs every release holds, and the module they open.
inline constexpr const char* kLauncher = "qelvo";
inline constexpr const char* kWindowProgram = "qelvo-window";
inline constexpr const char* kImagingModule = "qelvo-imaging.so";
// The FFmpeg side-car: a link to the machine's FFmpeg, not part of the release.
inline constexpr const char* kSidecar = "ffmpeg";

// The program folder's link (or, in installs made before, the folder) for a
// program at `executable`, a resolved path: `<libdir>/qelvo` when the
// program lies in the folder the link names now. Empty for a program outside
// an install (a build folder) or in a folder no longer current.
std::filesystem::path link_of(const std::filesystem::path& executable);

// What a release may unpack to in all: each entry's content and 4 KiB for
// each entry and folder it makes; and also what its archive may inflate to
// in all, every byte counted (what is left out, after the end or in another
// gzip member too).
inline constexpr uint64_t kMaxUnpacked = uint64_t{2} << 30;

// How deep and how long an entry's name may be: a release needs a handful of
// levels, and a deeper tree would only cost every removal of it.
inline constexpr size_t kMaxEntryDepth = 64;
inline constexpr size_t kMaxEntryName = 1024;

// A cap as the installer's messages name it: "2 GiB", "64 MiB", "1000 bytes".
std::string cap_text(uint64_t bytes);

struct InstallHooks {
    // Called at the named points of an install ("unpacking" once the first
    // file is written, "checked", "marked", "named", "switched"), for tests
    // that stop an install half-way.
    std::function<void(std::string_view step)> step;
    // Tests only: a smaller cap than kMaxUnpacked.
    uint64_t unpacked_cap = kMaxUnpacked;
};

// Writes the release archive into `fd`, a file of the install's hidden
// folder that has no name, and checks its signature: empty when it verified,
// else why not.
using Download = std::function<std::string(int fd)>;

// Installs the release of `version` that `download` gets as the program
// folder behind `link`. Empty on success (also when that version or a newer
// one is already the current folder), else why nothing was changed.
std::string install(const std::filesystem::path& link, const std::string& version,
                    const Download& download, const InstallHooks& hooks = {});

// The unpacking step of install() alone, for the fuzz target: the archive
// read from `archive` into the empty folder `folder`, under `cap`, with
// every entry checked as an install checks it. Empty, or why it was refused
// (what it made then stays: the caller removes the folder).
std::string unpack_release(int archive, int folder, uint64_t cap);

// Removes what an update left beside the program folder (an interrupted
// install's entries, the folders it switched away from) that no program runs
// from; does nothing while an install runs. Never fails.
void clean_leftovers(const std::filesystem::path& link);

// Holds, for the life of this process, a shared lock on the folder this
// program runs from, so that its module and side-car stay until it ends.
// Empty, or why this program cannot run: its folder was being removed as it
// started. Outside a removal (a build folder, a file system without locks)
// it holds what it can and succeeds.
std::string hold_own_folder();

// Before this process execs another program of its own folder: the hold
// passes to that program, so the folder is never unheld in between. The
// other program's hold_own_folder() takes it over.
void pass_hold_on_exec();

}  // namespace qelvo::program_folder
