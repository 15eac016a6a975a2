// The Windows side of the file and lock primitives: what callers written
// against POSIX rely on must hold here too: a rename over a file another
// handle holds open, a lock that excludes other lockers but not other
// readers and writers, links seen as links, names beyond ASCII and beyond
// MAX_PATH, appends landing whole at the end.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/files.hpp"
#include "os/locks.hpp"
#include "os/win/error.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_files_test {

namespace os = vesko::os;
using vesko::testing::TempDir;


std::string join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

void write_file(const std::string& path, const std::string& content) {
    os::FileHandle file;
    // An ASSERT inside a void helper returns only from the helper. The failure is recorded, but
    // the calling test runs on and usually fails again at its read-back. The false flag is in
    // contrast with the true that the lock and append tests pass for a read-and-append handle.
    ASSERT_EQ(os::open_for_writing(path, 0644, false, file), 0) << path;
    ASSERT_EQ(os::write_all(file.fd(), content.data(), content.size()), 0);
}

std::string read_file(const std::string& path) {
    os::FileHandle file;
    std::string content;
    // Failures come back as marker text rather than as an assertion, so an EXPECT_EQ against the
    // expected content prints which step broke.
    if (os::open_for_reading(path, file) != 0) return "<unreadable>";
    if (os::read_to_end(file.fd(), 0, content) != 0) return "<read error>";
    return content;
}

class WindowsFiles : public ::testing::Test {
protected:
    TempDir temp;
    // Members initialise in declaration order, so temp's folder exists before its path is turned
    // into UTF-8 here; each test gets a fresh folder.
    std::string dir = vesko::testing::utf8_text(temp.path());
};

TEST_F(WindowsFiles, ErrorCodesTranslateIntoErrnoNumbers) {
    struct Row {
        unsigned long code;
        int expected;
    };
    // Several Win32 codes share one errno: both not-found codes give ENOENT, both exists codes
    // give EEXIST and both pipe codes give EPIPE. A sharing violation gives EBUSY while a lock
    // violation gives EACCES. The last row shows that a code outside the table still maps to a
    // nonzero failure, EIO, and never to 0.
    const Row rows[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EBUSY},
        {ERROR_LOCK_VIOLATION, EACCES},
        {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_NO_DATA, EPIPE},
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_PRIVILEGE_NOT_HELD, EPERM},
        {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
        {ERROR_DIRECTORY, ENOTDIR},
        {0x7fffffff, EIO},  // unknown: a failure all the same
    };
    for (const Row& row : rows) {
        // The loop runs every row even after a mismatch, so the streamed code names each row that
        // failed.
        EXPECT_EQ(vesko::os::win::errno_from_win32(row.code), row.expected) << "code " << row.code;
    }
}

TEST_F(WindowsFiles, RenameReplacesATargetAnotherHandleHoldsOpen) {
    const std::string target = join(dir, "target");
    const std::string fresh = join(dir, "fresh");
    write_file(target, "old");
    write_file(fresh, "new");
    // Replacing a target nobody holds: MoveFileExW and the POSIX-semantics
    // rename alike.
    ASSERT_EQ(os::rename_path(fresh, target), 0);
    // Nobody holds either file here, so this first replacement must succeed whichever rename
    // method is used.
    EXPECT_EQ(read_file(target), "new");
    os::FileInfo gone;
    // The second argument of file_info follows links when true: the folder-link test gets symlink
    // with false and directory with true. ENOENT shows that the source name is gone and was not
    // copied.
    EXPECT_EQ(os::file_info(fresh, false, gone), ENOENT);

    // The skip comes after the first half, so under Wine the plain replacement is still checked.
    if (vesko::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine has no POSIX-semantics rename and its classic rename refuses a target that is open";
    }
    // The reader opens target before the second rename, so that rename must replace a file another
    // handle holds open.
    os::FileHandle reader;
    ASSERT_EQ(os::open_for_reading(target, reader), 0);
    write_file(fresh, "newer");
    ASSERT_EQ(os::rename_path(fresh, target), 0);
    EXPECT_EQ(read_file(target), "newer");
    // The reader keeps the file it opened.
    std::string seen;
    // The reader's handle still reaches the file it opened: it reads "new", while the name now
    // leads to "newer".
    ASSERT_EQ(os::read_to_end(reader.fd(), 0, seen), 0);
    EXPECT_EQ(seen, "new");
}

TEST_F(WindowsFiles, LockExcludesOtherLockersButNotOtherReadersAndWriters) {
    const std::string path = join(dir, "receipts");
    os::FileHandle owner;
    // The true flag opens the read-and-append kind that the append test calls the receipts kind.
    // The nine bytes written before the lock are what the second handle reads back.
    ASSERT_EQ(os::open_for_writing(path, 0600, true, owner), 0);
    ASSERT_EQ(os::write_all(owner.fd(), "line one\n", 9), 0);
    ASSERT_EQ(os::try_lock_exclusive(owner.fd()), 0);

    // Another handle reads and writes every byte of the data while the lock
    // is held (a lock of the data itself would make both fail).
    os::FileHandle other;
    // With true this handle can write: write_all_at through it succeeds below.
    ASSERT_EQ(os::open_regular_file(path, true, other), 0);
    std::string bytes;
    ASSERT_EQ(os::read_from(other.fd(), 0, bytes), 0);
    EXPECT_EQ(bytes, "line one\n");
    // The unlocked handle overwrites the first four bytes, and the locker then reads them back.
    // This shows the lock leaves the bytes themselves open to every handle.
    ASSERT_EQ(os::write_all_at(other.fd(), 0, "LINE"), 0);
    ASSERT_EQ(os::read_from(owner.fd(), 0, bytes), 0);
    EXPECT_EQ(bytes, "LINE one\n");

    // Its lock fails while the first is held, in this process as in another.
    EXPECT_EQ(os::try_lock_exclusive(other.fd()), EWOULDBLOCK);
    // Both handles are in this process. After the unlock, the other handle's lock succeeds and the
    // first handle is refused in turn, so the lock follows whichever handle took it.
    ASSERT_EQ(os::unlock(owner.fd()), 0);
    EXPECT_EQ(os::try_lock_exclusive(other.fd()), 0);
    EXPECT_EQ(os::try_lock_exclusive(owner.fd()), EWOULDBLOCK);
    EXPECT_EQ(os::unlock(other.fd()), 0);
    EXPECT_EQ(os::unlock(other.fd()), 0) << "dropping a lock not held is no error";
    // Closing the holder's handle frees the lock.
    ASSERT_EQ(os::try_lock_exclusive(owner.fd()), 0);
    // The holder's handle is closed without an unlock; the next lock by the other handle
    // succeeding shows the close released it.
    owner.close();
    EXPECT_EQ(os::try_lock_exclusive(other.fd()), 0);
}

TEST_F(WindowsFiles, PositionedReadsAndWritesLeaveTheFilePosition) {
    const std::string path = join(dir, "claim");
    os::FileHandle file;
    ASSERT_EQ(os::open_for_writing(path, 0600, false, file), 0);
    ASSERT_EQ(os::write_all(file.fd(), "abcdef", 6), 0);
    std::string tail;
    // read_from takes an offset and reads to the end: from offset 2 of "abcdef" it yields "cdef".
    ASSERT_EQ(os::read_from(file.fd(), 2, tail), 0);
    EXPECT_EQ(tail, "cdef");
    // After the six-byte write the position is 6. If positioned calls moved it, writing "XY" at 0
    // would leave it at 2, and the next "gh" would land over "cd", giving "XYghef". Left
    // untouched, "gh" lands at 6 and the file reads "XYcdefgh".
    ASSERT_EQ(os::write_all_at(file.fd(), 0, "XY"), 0);
    // The position is still after "abcdef".
    ASSERT_EQ(os::write_all(file.fd(), "gh", 2), 0);
    ASSERT_EQ(os::read_from(file.fd(), 0, tail), 0);
    EXPECT_EQ(tail, "XYcdefgh");
    // Cutting to 3 keeps "XYc", and handle_info reports the new size through the same handle.
    ASSERT_EQ(os::truncate_file(file.fd(), 3), 0);
    os::FileInfo info;
    ASSERT_EQ(os::handle_info(file.fd(), info), 0);
    EXPECT_EQ(info.size, 3u);
    ASSERT_EQ(os::read_from(file.fd(), 0, tail), 0);
    EXPECT_EQ(tail, "XYc");
}

TEST_F(WindowsFiles, AppendsLandAtTheEndThroughEveryHandle) {
    const std::string path = join(dir, "journal.log");
    os::FileHandle first;
    os::FileHandle second;
    // Two append handles on one file: each write goes to the end as it is at that moment. So the
    // three writes interleave to "one\ntwo\nthree\n" instead of the second handle writing over
    // offset 0.
    ASSERT_EQ(os::open_for_append(path, 0644, first), 0);
    ASSERT_EQ(os::open_for_append(path, 0644, second), 0);
    ASSERT_EQ(os::write_all(first.fd(), "one\n", 4), 0);
    ASSERT_EQ(os::write_all(second.fd(), "two\n", 4), 0);
    ASSERT_EQ(os::write_all(first.fd(), "three\n", 6), 0);
    // A handle of the receipts kind (read and append) appends too.
    os::FileHandle both;
    ASSERT_EQ(os::open_for_writing(path, 0600, true, both), 0);
    // Offset 0 is asked for, yet "four\n" must land after "three\n": an append handle ignores the
    // offset.
    ASSERT_EQ(os::write_all_at(both.fd(), 0, "four\n"), 0);
    EXPECT_EQ(read_file(path), "one\ntwo\nthree\nfour\n");

    std::FILE* stream = nullptr;
    // The stream is written with fputs and closed with fclose, which flushes it; only the fclose
    // result is checked.
    ASSERT_EQ(os::open_append_stream(path, 0644, stream), 0);
    std::fputs("five\n", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    // Text mode would turn "\n" into "\r\n", so the exact string shows the stream was opened in
    // binary mode.
    EXPECT_EQ(read_file(path), "one\ntwo\nthree\nfour\nfive\n") << "binary: no CR before LF";
    // A handle that may only append can still cut the file.
    ASSERT_EQ(os::truncate_file(both.fd(), 4), 0);
    // The cut through the read-and-append handle left "one\n", the first four bytes.
    EXPECT_EQ(read_file(path), "one\n");
}

TEST_F(WindowsFiles, ExclusiveCreationRefusesAnyExistingName) {
    const std::string path = join(dir, "once");
    os::FileHandle file;
    // create_exclusive must give EEXIST for any name that exists, a folder included.
    ASSERT_EQ(os::create_exclusive(path, 0644, file), 0);
    file.close();
    os::FileHandle again;
    EXPECT_EQ(os::create_exclusive(path, 0644, again), EEXIST);
    EXPECT_EQ(os::create_exclusive(dir, 0644, again), EEXIST) << "a folder of that name";
    // link_path makes a hard link; its second call meets the name just made and gives EEXIST.
    EXPECT_EQ(os::link_path(path, join(dir, "twice")), 0);
    EXPECT_EQ(os::link_path(path, join(dir, "twice")), EEXIST);
    os::FileInfo a;
    os::FileInfo b;
    ASSERT_EQ(os::file_info(path, true, a), 0);
    ASSERT_EQ(os::file_info(join(dir, "twice"), true, b), 0);
    // Device and inode match, so both names reach one file. The nonzero check keeps two unset zero
    // fields from passing as a match.
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.inode, b.inode) << "a hard link is the same file";
    EXPECT_NE(a.inode, 0u);
}

TEST_F(WindowsFiles, NonAsciiNamesRoundTripThroughCreateListAndInfo) {
    // The name is in UTF-8 bytes: the library takes and returns UTF-8 and widens it to UTF-16 for
    // the system.
    const std::string name = "d\xc3\xbc-\xe2\x82\xac";  // "dü-€"
    const std::string sub = join(dir, name);
    // The folder is made with the wide API directly, so its name is set without going through the
    // library under test.
    ASSERT_TRUE(::CreateDirectoryW(vesko::os::win::widen(sub).c_str(), nullptr));
    const std::string file = join(sub, name + ".txt");
    write_file(file, "x");
    // Looking the file up under its widened name shows that write_file's UTF-8 path reached the
    // system as the same UTF-16 name.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(vesko::os::win::widen(file))));

    std::vector<std::string> names;
    ASSERT_EQ(os::list_directory_names(dir, names), 0);
    // The temp folder holds only the subfolder, so the whole listing must be exactly that one
    // UTF-8 name.
    EXPECT_EQ(names, std::vector<std::string>{name});

    std::vector<os::DirKindItem> kinds;
    ASSERT_EQ(os::list_directory_kinds(sub, kinds), 0);
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0].name, name + ".txt");
    EXPECT_EQ(kinds[0].type, os::FileType::regular);

    // list_directory reports a failure to open and a failure while reading in separate fields;
    // both must be 0 before the items are checked.
    os::DirListing listing = os::list_directory(dir);
    ASSERT_EQ(listing.open_error, 0);
    ASSERT_EQ(listing.read_error, 0);
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.items[0].name, name);
    EXPECT_EQ(listing.items[0].info.type, os::FileType::directory);

    os::FileInfo by_path;
    ASSERT_EQ(os::file_info(sub, false, by_path), 0);
    EXPECT_EQ(by_path.type, os::FileType::directory);
    // The listing and a status of the path name the same file.
    EXPECT_EQ(listing.items[0].info.device, by_path.device);
    // The listing and a status of the path must give the same device and inode.
    EXPECT_EQ(listing.items[0].info.inode, by_path.inode);

    os::FileInfo info;
    ASSERT_EQ(os::file_info(file, true, info), 0);
    EXPECT_EQ(info.type, os::FileType::regular);
    EXPECT_EQ(info.size, 1u);
    // Windows keeps no mode bits: 0644 is what a file without the read-only attribute reads back
    // as. uid reads 0, the value effective_uid gives on Windows.
    EXPECT_EQ(info.mode, 0644u);
    EXPECT_EQ(info.uid, 0u);
    // Last write time: within a day of now, in nanoseconds since 1970.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Windows stamps count 100 ns steps from 1601. A value in nanoseconds since 1970 that falls
    // within a day of now shows that both the epoch and the unit were converted, with room left
    // for clock slack.
    EXPECT_LT(std::llabs(now_ns - info.mtime_ns), 86400LL * 1000000000LL);
    EXPECT_EQ(read_file(file), "x");
}

TEST_F(WindowsFiles, PathsBeyondMaxPathWork) {
    std::string deep = dir;
    // Each level adds 41 characters, a backslash and forty 'n', until the path reaches 400. The
    // folders are made through long_path because the plain path soon passes MAX_PATH (260).
    while (deep.size() < 400) {
        deep = join(deep, std::string(40, 'n'));
        ASSERT_TRUE(::CreateDirectoryW(vesko::os::win::long_path(deep).c_str(), nullptr)) << deep.size();
    }
    const std::string file = join(deep, "leaf.txt");
    // The leaf's full path is over MAX_PATH, so every library call below must handle a long path
    // itself.
    ASSERT_GT(file.size(), static_cast<std::size_t>(MAX_PATH));
    write_file(file, "deep");
    EXPECT_EQ(read_file(file), "deep");
    os::FileInfo info;
    ASSERT_EQ(os::file_info(file, false, info), 0);
    EXPECT_EQ(info.size, 4u);
    std::vector<std::string> names;
    ASSERT_EQ(os::list_directory_names(deep, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"leaf.txt"});
    ASSERT_EQ(os::rename_path(file, join(deep, "moved.txt")), 0);
    EXPECT_EQ(os::remove_file(join(deep, "moved.txt")), 0);
    // Slashes are as good as backslashes, in a long path too.
    std::string slashed = deep;
    // Every separator becomes a slash, those inside dir included, so file_info gets a long path
    // written wholly with slashes.
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    ASSERT_EQ(os::file_info(slashed, true, info), 0);
    EXPECT_EQ(info.type, os::FileType::directory);
}

TEST_F(WindowsFiles, ReadersOfRegularFilesRefuseEverythingElse) {
    const std::string file = join(dir, "plain");
    write_file(file, "12345");
    struct Row {
        const char* what;
        std::string path;
        int expected;
    };
    // A pipe name that no server serves gives EINVAL, like the null device, and not the ENOENT
    // that a missing file in the folder gives.
    const Row rows[] = {
        {"a regular file", file, 0},
        {"a folder", dir, EISDIR},
        {"the null device", "NUL", EINVAL},
        {"a named pipe", "\\\\.\\pipe\\vesko-test-no-such-pipe", EINVAL},
        {"a missing name", join(dir, "missing"), ENOENT},
    };
    for (const Row& row : rows) {
        os::FileHandle handle;
        os::FileInfo info;
        EXPECT_EQ(os::open_regular_for_reading(row.path, true, handle, info), row.expected) << row.what;
        // info is checked only after a successful open.
        if (row.expected == 0) {
            EXPECT_EQ(info.size, 5u);
            EXPECT_EQ(info.type, os::FileType::regular);
        }
    }
    os::ReadBuffer buffer;
    // The second argument caps the size: 0 reads all five bytes, while 4 refuses the five-byte
    // file as too_large. A folder and the null device are not_regular; a missing name gets the
    // separate failed result.
    EXPECT_EQ(os::read_regular_file(file, 0, buffer), os::RegularRead::read);
    EXPECT_EQ(buffer.view(), "12345");
    EXPECT_EQ(os::read_regular_file(file, 4, buffer), os::RegularRead::too_large);
    EXPECT_EQ(os::read_regular_file(dir, 0, buffer), os::RegularRead::not_regular);
    EXPECT_EQ(os::read_regular_file("NUL", 0, buffer), os::RegularRead::not_regular);
    EXPECT_EQ(os::read_regular_file(join(dir, "missing"), 0, buffer), os::RegularRead::failed);

    os::FileHandle regular;
    // For a folder the flag changes the error: EINVAL without it, EISDIR with it.
    EXPECT_EQ(os::open_regular_file(dir, false, regular), EINVAL);
    EXPECT_EQ(os::open_regular_file(dir, true, regular), EISDIR);
    std::string head;
    ASSERT_EQ(os::open_regular_file(file, false, regular), 0);
    // read_at_most reads up to 3 bytes from the start of the five-byte file.
    ASSERT_EQ(os::read_at_most(regular.fd(), 3, head), 0);
    EXPECT_EQ(head, "123");
}

TEST_F(WindowsFiles, ModesMapOntoTheReadOnlyAttribute) {
    const std::string file = join(dir, "guarded");
    write_file(file, "keep");
    // A mode without write bits sets the read-only attribute, and file_info reads 0444 back from
    // it, as the attribute check below confirms.
    ASSERT_EQ(os::change_mode_no_follow(file, 0444), 0);
    os::FileInfo info;
    ASSERT_EQ(os::file_info(file, true, info), 0);
    EXPECT_EQ(info.mode, 0444u);
    EXPECT_NE(::GetFileAttributesW(vesko::os::win::widen(file).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // unlink(2) removes a file whatever its mode; so does remove_file.
    ASSERT_EQ(os::remove_file(file), 0);
    // DeleteFileW refuses a file with the read-only attribute, so the removal succeeding above
    // shows that remove_file gets past it. A second removal then gives ENOENT, and a folder gives
    // EISDIR.
    EXPECT_EQ(os::file_info(file, true, info), ENOENT);
    EXPECT_EQ(os::remove_file(file), ENOENT);
    EXPECT_EQ(os::remove_file(dir), EISDIR);

    os::FileHandle created;
    ASSERT_EQ(os::create_exclusive(file, 0600, created), 0);
    // Only the owner write bit counts: 0400 sets the read-only attribute and reads back as 0444,
    // while 0644 clears it and reads back as 0644.
    ASSERT_EQ(os::set_mode(created.fd(), 0400), 0);
    ASSERT_EQ(os::handle_info(created.fd(), info), 0);
    EXPECT_EQ(info.mode, 0444u);
    ASSERT_EQ(os::set_mode(created.fd(), 0644), 0);
    ASSERT_EQ(os::handle_info(created.fd(), info), 0);
    EXPECT_EQ(info.mode, 0644u);
    EXPECT_EQ(os::sync_file(created.fd()), 0);
    EXPECT_EQ(os::sync_directory(dir), 0);
    // A missing folder is reported as ENOENT rather than synced as if it were there.
    EXPECT_EQ(os::sync_directory(join(dir, "missing")), ENOENT);
}

// A junction (a mount point: no privilege needed), else a symbolic link to a
// folder; false when the system makes neither.
bool make_folder_link(const std::string& link, const std::string& target) {
    const std::wstring wide_link = vesko::os::win::widen(link);
    std::wstring substitute = L"\\??\\" + vesko::os::win::widen(target);
    const std::wstring print = vesko::os::win::widen(target);
    // A junction is a reparse point set on an empty folder, so the folder is made first and
    // removed again if the reparse point cannot be set.
    if (::CreateDirectoryW(wide_link.c_str(), nullptr)) {
        // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all, and
        // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself rather than what it leads to.
        HANDLE handle = ::CreateFileW(wide_link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            // REPARSE_DATA_BUFFER of a mount point: tag, length, reserved,
            // then four name offsets and the names, each with its NUL.
            const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
            // The buffer holds 8 header bytes, 8 bytes of name offsets and lengths, then both
            // names. For a target "C:\t", the substitute has 8 characters and the print name 4, so
            // names is (8+1+4+1)*2 = 28 and the buffer is 44 bytes.
            std::vector<unsigned char> buffer(8 + 8 + names);
            // Writes a 16-bit field low byte first, the little-endian order of the structure.
            auto put16 = [&](std::size_t at, std::size_t value) {
                buffer[at] = static_cast<unsigned char>(value & 0xff);
                buffer[at + 1] = static_cast<unsigned char>(value >> 8);
            };
            const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
            std::memcpy(buffer.data(), &tag, 4);
            // The data length counts what follows the 8-byte header: the offsets plus the names,
            // 36 in the example above.
            put16(4, 8 + names);
            put16(8, 0);
            // The substitute length is in bytes without its NUL. The print name's offset then
            // skips the substitute and its NUL.
            put16(10, substitute.size() * sizeof(wchar_t));
            put16(12, (substitute.size() + 1) * sizeof(wchar_t));
            put16(14, print.size() * sizeof(wchar_t));
            std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
            std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                        (print.size() + 1) * sizeof(wchar_t));
            DWORD returned = 0;
            const BOOL set = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
            ::CloseHandle(handle);
            // On success the junction stands. Otherwise the empty folder is removed so a symbolic
            // link can take its name.
            if (set) return true;
        }
        ::RemoveDirectoryW(wide_link.c_str());
    }
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // The call with the unprivileged flag is tried first; if it fails, the call is repeated
    // without that flag.
    if (!::CreateSymbolicLinkW(wide_link.c_str(), print.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged) &&
        !::CreateSymbolicLinkW(wide_link.c_str(), print.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        return false;
    // Wine answers success and makes nothing.
    return ::GetFileAttributesW(wide_link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST_F(WindowsFiles, FolderLinksAreSymlinksWhenNotFollowed) {
    const std::string target = join(dir, "real");
    const std::string link = join(dir, "link");
    ASSERT_TRUE(::CreateDirectoryW(vesko::os::win::widen(target).c_str(), nullptr));
    write_file(join(target, "inside"), "i");
    if (!make_folder_link(link, target)) {
        GTEST_SKIP() << "this system makes neither a junction nor a folder symbolic link here"
                     << (vesko::testing::running_under_wine() ? " (Wine has no reparse points)"
                                                              : " (no privilege, or a file system without them)");
    }
    os::FileInfo info;
    // Not followed, the link reports symlink even when it is a junction; followed, it reports the
    // folder.
    ASSERT_EQ(os::file_info(link, false, info), 0);
    EXPECT_EQ(info.type, os::FileType::symlink);
    ASSERT_EQ(os::file_info(link, true, info), 0);
    EXPECT_EQ(info.type, os::FileType::directory);

    std::vector<os::DirKindItem> kinds;
    ASSERT_EQ(os::list_directory_kinds(dir, kinds), 0);
    os::DirListing listing = os::list_directory(dir);
    // dir holds only the real folder and the link. list_directory_kinds must report the link as a
    // symlink and not follow it.
    for (const os::DirKindItem& item : kinds) {
        EXPECT_EQ(item.type, item.name == "link" ? os::FileType::symlink : os::FileType::directory) << item.name;
    }
    bool seen = false;
    // list_directory gives each entry's own info and also the status of what it leads to, with
    // target_error 0 here.
    for (const os::DirItem& item : listing.items) {
        if (item.name != "link") continue;
        seen = true;
        EXPECT_EQ(item.info.type, os::FileType::symlink);
        EXPECT_EQ(item.target_error, 0);
        EXPECT_EQ(item.target.type, os::FileType::directory);
    }
    // The loop checks nothing if the link is absent, so seen makes sure it appeared.
    EXPECT_TRUE(seen);
    // Listing through the link lists the folder it names.
    std::vector<std::string> names;
    ASSERT_EQ(os::list_directory_names(link, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"inside"});

    os::FileHandle through;
    os::FileInfo ignored;
    EXPECT_EQ(os::open_regular_for_reading(join(link, "inside"), true, through, ignored), 0);
    // Changing the mode of the link itself gives EOPNOTSUPP.
    EXPECT_EQ(os::change_mode_no_follow(link, 0700), EOPNOTSUPP);
    // Removing the link leaves the folder and its content.
    ASSERT_EQ(os::remove_file(link), 0);
    // The target's file still reads back, so remove_file took only the link.
    EXPECT_EQ(read_file(join(target, "inside")), "i");
}

// One file answers to several spellings on Windows; the permission rules
// compare paths as text, so what decides is the name the file is stored
// under. The short name, another letter case and the name with a trailing
// dot all lead back to it; a name already as stored, a missing entry and a
// name with a wildcard (which the lookup would take as a pattern) give none.
TEST_F(WindowsFiles, StoredEntryNameUndoesOtherSpellingsOfOneName) {
    // The stored name has mixed case and a blank, so the rows can spell it in other cases and with
    // a trailing dot.
    const std::string folder = join(dir, "Secret Stuff");
    ASSERT_TRUE(::CreateDirectoryW(vesko::os::win::widen(folder).c_str(), nullptr));
    write_file(join(folder, "key.txt"), "k");

    struct Row {
        std::string path;
        std::string expected;
    };
    // An empty expected string means no other spelling was undone. That holds when the path
    // already names the stored entry, the entry is missing, the name carries a wildcard or the
    // path ends in a separator.
    std::vector<Row> rows = {
        {join(dir, "SECRET STUFF"), "Secret Stuff"},
        {join(dir, "secret stuff."), "Secret Stuff"},
        {join(dir, "Secret Stuff") + "\\", ""},
        {join(dir, "Secret Stuff"), ""},
        {join(folder, "KEY.TXT."), "key.txt"},
        {join(folder, "key.txt"), ""},
        {join(folder, "missing.txt"), ""},
        {join(folder, "k*"), ""},
        {join(folder, "key.tx?"), ""},
        {join(folder, "key<"), ""},
    };
    // When short names are off, the call returns the long name and no row is added.
    std::wstring short_name(MAX_PATH, L'\0');
    const DWORD length = ::GetShortPathNameW(vesko::os::win::widen(folder).c_str(), short_name.data(), MAX_PATH);
    // A return of 0 is a failure, and one of MAX_PATH or more is the buffer size needed, so only a
    // length between the two is a result.
    if (length > 0 && length < MAX_PATH) {
        short_name.resize(length);
        const std::string text = vesko::os::win::narrow(short_name);
        // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, taking the whole
        // text.
        const std::string leaf = text.substr(text.find_last_of("\\/") + 1);
        if (leaf != "Secret Stuff") rows.push_back({join(dir, leaf), "Secret Stuff"});
    }
    for (const Row& row : rows) {
        EXPECT_EQ(os::stored_entry_name(row.path), row.expected) << row.path;
    }
}

// A new file takes the name Windows makes of the one asked for: trailing
// dots and blanks go. The permission rules judge a file still to be made by
// that name.
TEST_F(WindowsFiles, NewEntriesLoseTrailingDotsAndBlanks) {
    struct Row {
        std::string asked;
        std::string created;
    };
    // Trailing dots and blanks go together and repeatedly, so "a. . " ends as "a". A leading dot
    // stays, and names made only of dots keep every dot.
    const Row rows[] = {
        {"deploy.cfg.", "deploy.cfg"}, {"prod.env ", "prod.env"}, {"a. . ", "a"}, {"plain", "plain"},
        {".env", ".env"},              {".", "."},                {"..", ".."},   {"...", "..."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(os::entry_name_as_created(row.asked), row.created) << row.asked;
        // Names made only of dots are checked as text only and are never made as files.
        if (row.asked == "." || row.asked == ".." || row.asked == "...") continue;
        write_file(join(dir, row.asked), "x");
        std::vector<std::string> names;
        ASSERT_EQ(os::list_directory_names(dir, names), 0);
        EXPECT_NE(std::find(names.begin(), names.end(), row.created), names.end()) << row.asked;
        // Removing by the created name shows that name reaches the file, and it empties the folder
        // so the next row's listing has no leftover.
        ASSERT_EQ(os::remove_file(join(dir, row.created)), 0) << row.asked;
    }
}

}  // namespace windows_files_test

#endif
