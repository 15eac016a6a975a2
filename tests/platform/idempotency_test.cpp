#include "platform/idempotency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
#include "as_nobody.hpp"
#endif
#include "os/process.hpp"
#include "os/security.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace {

namespace stdfs = std::filesystem;
using vesko::idempotency::ClaimResult;
using vesko::idempotency::Ledger;
using vesko::idempotency::make_key;
using vesko::query::ToolResult;
using vesko::testing::TempDir;
using vesko::testing::read_text;
using vesko::testing::write_text;
using namespace std::chrono_literals;

const char kInProcessTimeout[] = "idempotency in-process wait exceeded deadline";
const char kCrossProcessTimeout[] = "idempotency claim wait exceeded deadline";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The replayed content, or a marker when the claim made the caller owner.
std::string replayed(const ClaimResult& r) {
    if (r.claimed || !r.replay) return "<claimed>";
    return r.replay->content;
}

void append_text(const stdfs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

void make_old(const stdfs::path& path) {
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Claimant processes (the helper program) started together behind one pipe:
// each reads descriptor 3 to its end before claiming, and the pipe's write end
// is closed once all are running.
struct ClaimantArgs {
    std::string mode = "run";
    std::string ledger;
    std::string key;
    std::string count_file;
    long hold_ms = 150;
    long wait_ms = 10000;
    long stale_ms = -1;
};

#if defined(_WIN32)
// A child gets its standard handles only here: the barrier is the standard
// input of every claimant.
std::vector<std::string> run_claimants(int count, const ClaimantArgs& args, const stdfs::path& dir) {
    stdfs::create_directories(dir);
    vesko::os::PipePair barrier;
    if (vesko::os::make_pipe(barrier) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::vector<vesko::os::ChildProcess> claimants(static_cast<std::size_t>(count));
    std::vector<std::string> outs;
    for (int i = 0; i < count; ++i) {
        outs.push_back(vesko::testing::utf8_text(dir / ("claimant-" + std::to_string(i) + ".txt")));
        vesko::os::SpawnRequest request;
        request.argv = {VESKO_IDEMPOTENCY_HELPER,       args.mode,     args.ledger,
                        args.key,                       args.count_file, outs.back(),
                        std::to_string(args.hold_ms),   std::to_string(args.wait_ms),
                        std::to_string(args.stale_ms)};
        request.stdin_fd = barrier.read_end.fd();
        request.kill_with_parent_thread = false;
        if (vesko::os::spawn_process(request, claimants[static_cast<std::size_t>(i)]) != 0)
            ADD_FAILURE() << "claimant " << i << " did not start";
    }
    barrier.read_end.close();
    std::this_thread::sleep_for(50ms);  // let every claimant reach the barrier
    barrier.write_end.close();
    for (auto& claimant : claimants) {
        if (!claimant.valid()) continue;
        if (!claimant.wait_for(30000)) {
            claimant.kill_tree(0);
            ADD_FAILURE() << "claimant " << claimant.pid() << " did not finish in time";
            continue;
        }
        EXPECT_EQ(claimant.exit_status().code, 0) << "claimant status";
    }
    std::vector<std::string> results;
    for (const auto& out : outs) results.push_back(read_text(vesko::testing::utf8_path_of(out)));
    return results;
}

// Who may open a file is its access list here, which Wine reads back from
// the Unix mode: there the check tells nothing and is left out.
void expect_private(const stdfs::path& p) {
    if (vesko::testing::running_under_wine()) return;
    const vesko::os::OwnerOnlyCheck check = vesko::os::check_owner_only(vesko::testing::utf8_text(p));
    EXPECT_EQ(check.error, 0) << p;
    EXPECT_EQ(check.verdict, vesko::os::OwnerOnlyVerdict::owner_only) << p;
}

// SHA-256 of the system's own provider (CNG), as hex.
std::string system_sha256(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    std::string hex;
    if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return hex;
    if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()),
                         0) == 0 &&
        ::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (unsigned char c : digest) {
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 15]);
        }
    }
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return hex;
}
#else
std::vector<std::string> run_claimants(int count, const ClaimantArgs& args, const stdfs::path& dir) {
    stdfs::create_directories(dir);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return {};
    }
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int i = 0; i < count; ++i) {
        outs.push_back((dir / ("claimant-" + std::to_string(i) + ".txt")).string());
        std::vector<std::string> words = {VESKO_IDEMPOTENCY_HELPER,
                                          args.mode,
                                          args.ledger,
                                          args.key,
                                          args.count_file,
                                          outs.back(),
                                          std::to_string(args.hold_ms),
                                          std::to_string(args.wait_ms),
                                          std::to_string(args.stale_ms)};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (fds[0] == 3) ::fcntl(3, F_SETFD, 0);
            else ::dup2(fds[0], 3);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) ADD_FAILURE() << "fork failed";
        else pids.push_back(pid);
    }
    ::close(fds[0]);
    std::this_thread::sleep_for(50ms);  // let every claimant reach the barrier
    ::close(fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (pid_t pid : pids) {
        int status = 0;
        for (;;) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "claimant " << pid << " did not finish in time";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "claimant status " << status;
    }
    std::vector<std::string> results;
    for (const auto& out : outs) results.push_back(read_text(out));
    return results;
}
#endif

// Exactly one claimant ran the side effect and every other one got its result.
void expect_exactly_one_owner(const std::vector<std::string>& results, const stdfs::path& count_file) {
    std::vector<std::string> runs = lines_of(read_text(count_file));
    ASSERT_EQ(runs.size(), 1u) << read_text(count_file);
    int owners = 0;
    for (const auto& r : results) {
        if (r == "claimed " + runs[0]) {
            ++owners;
        } else {
            EXPECT_EQ(r, "replay 0 result-" + runs[0]);
        }
    }
    EXPECT_EQ(owners, 1);
}

class LedgerFiles : public ::testing::Test {
protected:
    TempDir dir;
    stdfs::path ledger = dir / ".vesko" / "idempotency" / "ops.jsonl";
    stdfs::path count = dir / "side-effects.txt";
    const std::string key = make_key("/project", "write_file", "op-1");

    stdfs::path claim(const std::string& k) const { return ledger.string() + ".claims/" + k; }
};

TEST(IdempotencyKey, HashesThePartsSeparatedByZeroBytes) {
#if defined(_WIN32)
    std::string key = make_key("a", "b", "c");
    // The same digest from the system's SHA-256 of the bytes a NUL b NUL c.
    EXPECT_EQ(key, system_sha256(std::string_view("a\0b\0c", 5)));
    EXPECT_EQ(key, make_key("a", "b", "c"));
    EXPECT_NE(make_key("a", "bc", "d"), make_key("ab", "c", "d"));
    EXPECT_NE(make_key("", "", "x"), make_key("", "x", ""));
#else
    std::string key = make_key("a", "b", "c");
    // The same digest from sha256sum of the bytes a NUL b NUL c.
    auto peer = vesko::testing::run_command("printf 'a\\000b\\000c' | sha256sum");
    ASSERT_EQ(peer.status, 0) << "sha256sum is required";
    EXPECT_EQ(key, peer.out.substr(0, 64));
    EXPECT_EQ(key, make_key("a", "b", "c"));
    EXPECT_NE(make_key("a", "bc", "d"), make_key("ab", "c", "d"));
    EXPECT_NE(make_key("", "", "x"), make_key("", "x", ""));
#endif
}

TEST(IdempotencyMemory, SecondClaimantWaitsForTheOwnerAndGetsItsResult) {
    Ledger ledger;
    ASSERT_TRUE(ledger.claim("k").claimed);
    auto waiter = std::async(std::launch::async, [&] { return ledger.claim("k"); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(ledger.complete("k", {"first result", false, true}));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    ClaimResult second = waiter.get();
    EXPECT_FALSE(second.claimed);
    ASSERT_TRUE(second.replay);
    EXPECT_EQ(second.replay->content, "first result");
    EXPECT_TRUE(second.replay->halt);  // in memory the whole record is kept

    ledger.release("k");
    EXPECT_TRUE(ledger.claim("k").claimed);
}

TEST(IdempotencyMemory, ReleaseLetsAWaiterBecomeOwnerAndAnAbsentOwnerTimesOut) {
    Ledger ledger;
    ledger.set_claim_wait_ms(5000);
    ASSERT_TRUE(ledger.claim("k").claimed);
    auto waiter = std::async(std::launch::async, [&] { return ledger.claim("k"); });
    std::this_thread::sleep_for(50ms);
    ledger.release("k");
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get().claimed);

    ledger.set_claim_wait_ms(100);
    auto start = std::chrono::steady_clock::now();
    ClaimResult timed_out = ledger.claim("k");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(timed_out.claimed);
    ASSERT_TRUE(timed_out.replay);
    EXPECT_EQ(timed_out.replay->content, kInProcessTimeout);
    EXPECT_TRUE(timed_out.replay->is_error);
    EXPECT_FALSE(timed_out.replay->halt);
}

TEST_F(LedgerFiles, CompleteWritesOneSortedReceiptLineAndRemovesTheClaim) {
    Ledger first(ledger.string());
    ASSERT_TRUE(stdfs::is_directory(ledger.string() + ".claims"));
    ASSERT_TRUE(first.claim(key).claimed);
    ASSERT_TRUE(stdfs::exists(claim(key)));
#if defined(_WIN32)
    expect_private(claim(key));
#else
    struct stat st {};
    ASSERT_EQ(::stat(claim(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    std::string pending = read_text(claim(key));
    EXPECT_FALSE(pending.empty());
    EXPECT_EQ(pending.find_first_not_of("0123456789"), std::string::npos) << pending;

    EXPECT_TRUE(first.complete(key, {"out \"q\"\n\xff", true, true}));
    EXPECT_FALSE(stdfs::exists(claim(key)));
    std::string receipts = read_text(ledger);
    const std::string head = "{\"c\":\"out \\\"q\\\"\\n\xef\xbf\xbd\",\"e\":true,\"k\":\"" + key +
                             "\",\"s\":\"completed\",\"t\":";
    ASSERT_EQ(receipts.compare(0, head.size(), head), 0) << receipts;
    std::string tail = receipts.substr(head.size());
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(tail.substr(tail.size() - 2), "}\n");
    EXPECT_EQ(tail.substr(0, tail.size() - 2).find_first_not_of("0123456789"), std::string::npos);
#if defined(_WIN32)
    expect_private(ledger);
#else
    ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // In the same ledger the whole record comes back; from the file, halt is false.
    ClaimResult again = first.claim(key);
    ASSERT_FALSE(again.claimed);
    EXPECT_TRUE(again.replay->halt);
    Ledger later(ledger.string());
    ClaimResult loaded = later.claim(key);
    ASSERT_FALSE(loaded.claimed);
    EXPECT_EQ(loaded.replay->content, "out \"q\"\n\xef\xbf\xbd");
    EXPECT_TRUE(loaded.replay->is_error);
    EXPECT_FALSE(loaded.replay->halt);
}

TEST_F(LedgerFiles, MalformedReceiptLinesAreSkipped) {
    const std::map<std::string, std::string> bad_lines = {
        {"not json", "this is not json"},
        {"array", "[1,2,3]"},
        {"number", "42"},
        {"no key", "{\"c\":\"x\",\"e\":false}"},
        {"key not a string", "{\"c\":\"x\",\"k\":7}"},
        {"content not a string", "{\"c\":5,\"k\":\"K-content\"}"},
        {"error flag not a bool", "{\"c\":\"x\",\"e\":\"yes\",\"k\":\"K-flag\"}"},
        {"content an object", "{\"c\":{\"a\":1},\"k\":\"K-object\"}"},
        {"truncated", "{\"c\":\"x\",\"k\":\"K-cut\""},
    };
    std::string file;
    for (const auto& [name, line] : bad_lines) file += line + "\n\n";
    file += "{\"c\":\"good\",\"e\":false,\"k\":\"K-good\",\"s\":\"completed\",\"t\":1}\n";
    write_text(ledger, file);

    std::unique_ptr<Ledger> loaded;
    ASSERT_NO_THROW(loaded = std::make_unique<Ledger>(ledger.string()));
    ClaimResult good = loaded->claim("K-good");
    ASSERT_FALSE(good.claimed);
    EXPECT_EQ(good.replay->content, "good");
    for (const char* k : {"K-content", "K-flag", "K-object", "K-cut"}) {
        ClaimResult r;
        ASSERT_NO_THROW(r = loaded->claim(k)) << k;
        EXPECT_TRUE(r.claimed) << k;
    }
    // Lines appended later are read on the next claim the same way.
    append_text(ledger, "{\"c\":1,\"k\":\"K-late\"}\n{\"c\":\"late\",\"k\":\"K-late2\"}\n");
    EXPECT_TRUE(loaded->claim("K-late").claimed);
    ClaimResult late = loaded->claim("K-late2");
    ASSERT_FALSE(late.claimed);
    EXPECT_EQ(late.replay->content, "late");
}

TEST_F(LedgerFiles, MalformedOrAbandonedClaimFilesAreNeverThrownOrHonoured) {
    Ledger reader(ledger.string());
    reader.set_claim_wait_ms(150);
    // Regular files that hold no completed record and no live owner: taken over.
    const std::map<std::string, std::string> takeable = {
        {"pending-number", "1700000000000"},
        {"empty", ""},
        {"garbage", "\x01\x02 not json"},
        {"completed-not-bool", "{\"c\":\"x\",\"completed\":\"yes\"}"},
        {"completed-false", "{\"c\":\"x\",\"completed\":false}"},
        {"content-not-string", "{\"c\":5,\"completed\":true}"},
        {"flag-not-bool", "{\"c\":\"x\",\"completed\":true,\"e\":1}"},
        {"array", "[true]"},
    };
    for (const auto& [name, content] : takeable) {
        write_text(claim(name), content);
        ClaimResult r;
        ASSERT_NO_THROW(r = reader.claim(name)) << name;
        EXPECT_TRUE(r.claimed) << name;
        reader.release(name);
    }
    // A completed claim file left behind (its receipt never written) is honoured.
    write_text(claim("done"), "{\"c\":\"kept\",\"completed\":true,\"e\":true,\"t\":5}");
    ClaimResult done = reader.claim("done");
    ASSERT_FALSE(done.claimed);
    EXPECT_EQ(done.replay->content, "kept");
    EXPECT_TRUE(done.replay->is_error);

    // Things that are not regular files are neither read nor replaced: the
    // claim ends with the error result, bounded, and the target is untouched.
    write_text(dir / "outside.json", "{\"c\":\"forged\",\"completed\":true}");
#if defined(_WIN32)
    // Wine makes no symbolic links and no FIFO files: the folder stands for them.
    stdfs::create_directory(claim("directory"));
    for (const char* name : {"directory"}) {
#else
    stdfs::create_symlink(dir / "outside.json", claim("symlink"));
    stdfs::create_directory(claim("directory"));
    ASSERT_EQ(::mkfifo(claim("fifo").c_str(), 0600), 0);
    for (const char* name : {"symlink", "directory", "fifo"}) {
#endif
        ClaimResult r;
        ASSERT_NO_THROW(r = reader.claim(name)) << name;
        EXPECT_FALSE(r.claimed) << name;
        EXPECT_EQ(replayed(r), kCrossProcessTimeout) << name;
    }
    EXPECT_EQ(read_text(dir / "outside.json"), "{\"c\":\"forged\",\"completed\":true}");
}

TEST_F(LedgerFiles, KeysThatAreNotPlainNamesStayInsideTheClaimsFolder) {
    Ledger first(ledger.string());
    const std::string odd = "../../escape";
    ASSERT_TRUE(first.claim(odd).claimed);
    std::string file = first.claim_file(odd);
    EXPECT_EQ(stdfs::path(file).parent_path(), stdfs::path(ledger.string() + ".claims"));
    EXPECT_EQ(stdfs::path(file).filename().string()[0], '~');
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(dir / ".vesko" / "escape"));
    ASSERT_TRUE(first.complete(odd, {"odd", false, false}));
    Ledger second(ledger.string());
    EXPECT_EQ(replayed(second.claim(odd)), "odd");
}

TEST_F(LedgerFiles, ReceiptsAreReadWholeWhenCutReplacedOrStillBeingAppended) {
    Ledger writer(ledger.string());
    Ledger reader(ledger.string());
    ASSERT_TRUE(writer.claim("K1").claimed);
    ASSERT_TRUE(writer.complete("K1", {std::string(500, 'x'), false, false}));
    EXPECT_EQ(replayed(reader.claim("K1")), std::string(500, 'x'));

    // Cut to a shorter file: read again from its start.
    write_text(ledger, "{\"c\":\"short\",\"k\":\"K2\"}\n");
    EXPECT_EQ(replayed(reader.claim("K2")), "short");

    // Replaced by another file of the same or a greater size: read from its start.
    const std::string replacement = "{\"c\":\"swap\",\"k\":\"K3\"}\n" + std::string(600, '\n');
    stdfs::path temp = ledger.string() + ".new";
    write_text(temp, replacement);
    stdfs::rename(temp, ledger);
    EXPECT_EQ(replayed(reader.claim("K3")), "swap");

    // A line caught half-written is read once it is whole.
    append_text(ledger, "{\"c\":\"torn\",\"e\":false,");
    EXPECT_TRUE(reader.claim("other").claimed);  // reads the file with the fragment
    append_text(ledger, "\"k\":\"K4\"}\n");
    ClaimResult torn = reader.claim("K4");
    ASSERT_FALSE(torn.claimed);
    EXPECT_EQ(torn.replay->content, "torn");

    // An append after a fragment without a line feed starts its own line.
    append_text(ledger, "{\"broken");
    ASSERT_TRUE(writer.claim("K5").claimed);
    ASSERT_TRUE(writer.complete("K5", {"five", false, false}));
    Ledger fresh(ledger.string());
    EXPECT_EQ(replayed(fresh.claim("K5")), "five");
}

TEST_F(LedgerFiles, LinesOfOtherLedgersAppendedInBetweenAreNotSkipped) {
    Ledger a(ledger.string());
    Ledger b(ledger.string());
    ASSERT_TRUE(a.claim("A").claimed);
    ASSERT_TRUE(b.claim("B").claimed);
    ASSERT_TRUE(b.complete("B", {"from b", false, false}));
    // a appends after b's line without having read it.
    ASSERT_TRUE(a.complete("A", {"from a", false, true}));
    ClaimResult seen = a.claim("B");
    ASSERT_FALSE(seen.claimed);
    EXPECT_EQ(seen.replay->content, "from b");
    ClaimResult own = a.claim("A");
    ASSERT_FALSE(own.claimed);
    EXPECT_TRUE(own.replay->halt);  // its own line read back keeps the record it holds
    EXPECT_EQ(replayed(b.claim("A")), "from a");
}

TEST_F(LedgerFiles, CompletedClaimFileStandsInWhenTheReceiptCannotBeWritten) {
    stdfs::create_directories(ledger);  // the receipts "file" is a folder: appends fail
    Ledger owner(ledger.string());
    ASSERT_TRUE(owner.claim(key).claimed);
    EXPECT_TRUE(owner.complete(key, {"only in the claim", false, false}));
    ASSERT_TRUE(stdfs::exists(claim(key)));
    Ledger other(ledger.string());
    ClaimResult r = other.claim(key);
    ASSERT_FALSE(r.claimed);
    EXPECT_EQ(r.replay->content, "only in the claim");

    // Neither form can be written: false, and the result lives on in memory.
    stdfs::remove_all(ledger.string() + ".claims");
    EXPECT_FALSE(owner.complete("lost", {"memory only", false, false}));
    EXPECT_EQ(replayed(owner.claim("lost")), "memory only");
}

TEST_F(LedgerFiles, AClaimFileRemovedByItsOwnerLeavesNoOwnerlessEntryBehind) {
    Ledger reader(ledger.string());
    reader.set_claim_wait_ms(30000);  // far beyond the bound below, whatever the machine's load
    write_text(claim(key), "{\"c\":\"elsewhere\",\"completed\":true}");
    EXPECT_EQ(replayed(reader.claim(key)), "elsewhere");
    stdfs::remove(claim(key));  // the other owner released the key
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.claim(key).claimed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A claims folder that cannot take a claim file fails the claim at once with
// a clear error, rather than waiting out the claim time for an owner that
// does not exist: ".vesko" is a file, or the project is read-only (checked
// as nobody, since root ignores permission bits).
TEST_F(LedgerFiles, ClaimFailsAtOnceWhenTheClaimFileCannotBeCreated) {
    auto claim_problems = [this](const stdfs::path& path, const char* reason) -> std::string {
        Ledger ledger_at(path.string());
        ledger_at.set_claim_wait_ms(60000);
        const auto started = std::chrono::steady_clock::now();
        ClaimResult r = ledger_at.claim(key);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (r.claimed) return "claimed without a claim file";
        if (!r.replay || !r.replay->is_error) return "no error result";
        const std::string& text = r.replay->content;
        if (text.rfind("idempotency: cannot create a claim file in " + path.string() + ".claims: ", 0) != 0)
            return "error text: " + text;
        if (text.find(reason) == std::string::npos) return "reason missing: " + text;
        if (waited > 20s) return "waited for the claim time-out";
        return "";
    };

    write_text(dir / "file-project" / ".vesko", "not a folder");
    EXPECT_EQ(claim_problems(dir / "file-project" / ".vesko" / "idempotency" / "ops.jsonl", "Not a directory"), "");

#if !defined(_WIN32)  // dropping root for nobody
    // The project's folders exist (made by root, 0755) but nobody may write there.
    stdfs::create_directories(dir / "read-only" / ".vesko" / "idempotency" / "ops.jsonl.claims");
    for (stdfs::path p = dir / "read-only" / ".vesko" / "idempotency" / "ops.jsonl.claims"; p != dir.path().parent_path();
         p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    std::string report = vesko::testing::as_nobody(
        [&] { return claim_problems(dir / "read-only" / ".vesko" / "idempotency" / "ops.jsonl", "Permission denied"); });
    EXPECT_EQ(report, "");
#endif
}

TEST_F(LedgerFiles, WriteFileDurableCreatesOwnerOnlyAppendsAndReplaces) {
#if defined(_WIN32)
    using vesko::idempotency::write_file_durable;
    stdfs::path file = dir / "durable.txt";
    const std::string text = vesko::testing::utf8_text(file);
    ASSERT_TRUE(write_file_durable(text, "one\n", true));
    ASSERT_TRUE(write_file_durable(text, "two\n", true));
    EXPECT_EQ(read_text(file), "one\ntwo\n");
    expect_private(file);
    ASSERT_TRUE(write_file_durable(text, "three", false));
    EXPECT_EQ(read_text(file), "three");
    // A folder is not a regular file (Wine makes no symbolic links).
    stdfs::create_directory(dir / "folder.txt");
    EXPECT_FALSE(write_file_durable(vesko::testing::utf8_text(dir / "folder.txt"), "x", true));
    EXPECT_FALSE(write_file_durable(vesko::testing::utf8_text(dir / "missing" / "f"), "x", true));
    EXPECT_EQ(read_text(file), "three");
#else
    using vesko::idempotency::write_file_durable;
    stdfs::path file = dir / "durable.txt";
    mode_t old_mask = ::umask(027);
    bool written = write_file_durable(file.string(), "one\n", true);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    ASSERT_TRUE(write_file_durable(file.string(), "two\n", true));
    EXPECT_EQ(read_text(file), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_file_durable(file.string(), "three", false));
    EXPECT_EQ(read_text(file), "three");
    stdfs::create_symlink(file, dir / "link.txt");
    EXPECT_FALSE(write_file_durable((dir / "link.txt").string(), "x", true));
    EXPECT_FALSE(write_file_durable((dir / "missing" / "f").string(), "x", true));
    EXPECT_EQ(read_text(file), "three");
#endif
}

TEST_F(LedgerFiles, RacingProcessesRunTheSideEffectExactlyOnce) {
    for (int round = 0; round < 2; ++round) {
        ClaimantArgs args;
        args.ledger = ledger.string();
        args.key = make_key("/project", "append", "round-" + std::to_string(round));
        args.count_file = count.string();
        stdfs::remove(count);
        std::vector<std::string> results = run_claimants(8, args, dir.path());
        expect_exactly_one_owner(results, count);
        EXPECT_FALSE(stdfs::exists(claim(args.key)));

        // Later claimants, here and in another process, get the recorded result.
        std::string owner = lines_of(read_text(count)).at(0);
        Ledger here(ledger.string());
        ClaimResult r = here.claim(args.key);
        ASSERT_FALSE(r.claimed);
        EXPECT_EQ(r.replay->content, "result-" + owner);
        std::vector<std::string> later = run_claimants(1, args, dir / "later");
        EXPECT_EQ(later.at(0), "replay 0 result-" + owner);
        EXPECT_EQ(lines_of(read_text(count)).size(), 1u);
    }
}

TEST_F(LedgerFiles, AnAbandonedClaimIsTakenOverByExactlyOneClaimant) {
    for (int round = 0; round < 3; ++round) {
        ClaimantArgs args;
        args.ledger = ledger.string();
        args.key = make_key("/project", "append", "stale-" + std::to_string(round));
        args.count_file = count.string();
        stdfs::create_directories(claim("x").parent_path());
        if (round == 0) {
            // Left by a process that died long ago, as the older rule saw it.
            write_text(claim(args.key), "1600000000000");
            make_old(claim(args.key));
        } else if (round == 1) {
            // Left moments ago by a process that died: no live owner holds it.
            write_text(claim(args.key), std::to_string(std::time(nullptr) * 1000));
        } else {
            // A real claimant that becomes owner and dies without completing.
            ClaimantArgs dying = args;
            dying.mode = "abandon";
            std::vector<std::string> died = run_claimants(1, dying, dir / "dying");
            ASSERT_EQ(died.at(0).rfind("claimed ", 0), 0u) << died.at(0);
            ASSERT_TRUE(stdfs::exists(claim(args.key)));
        }
        stdfs::remove(count);
        std::vector<std::string> results = run_claimants(8, args, dir.path());
        expect_exactly_one_owner(results, count);
    }
}

TEST_F(LedgerFiles, ALiveOwnerKeepsItsClaimPastTheStaleAge) {
    ClaimantArgs args;
    args.ledger = ledger.string();
    args.key = key;
    args.count_file = count.string();
    args.hold_ms = 400;
    args.stale_ms = 1;  // every claim looks old at once; only the lock tells liveness
    std::vector<std::string> results = run_claimants(8, args, dir.path());
    expect_exactly_one_owner(results, count);
}

TEST_F(LedgerFiles, AnOwnerInThisProcessBlocksOtherProcessesUntilItCompletes) {
    Ledger owner(ledger.string());
    ASSERT_TRUE(owner.claim(key).claimed);

    // A claimant that gives up first gets the cross-process error result.
    ClaimantArgs impatient;
    impatient.ledger = ledger.string();
    impatient.key = key;
    impatient.count_file = count.string();
    impatient.wait_ms = 150;
    EXPECT_EQ(run_claimants(1, impatient, dir / "impatient").at(0),
              std::string("replay 1 ") + kCrossProcessTimeout);

    // Release by a ledger that does not hold the claim leaves it in place.
    Ledger bystander(ledger.string());
    bystander.release(key);
    EXPECT_TRUE(stdfs::exists(claim(key)));

    // A patient claimant gets the result once the owner completes.
    ClaimantArgs patient = impatient;
    patient.wait_ms = 10000;
    auto waiting = std::async(std::launch::async,
                              [&] { return run_claimants(1, patient, dir / "patient"); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(owner.complete(key, {"done here", false, false}));
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get().at(0), "replay 0 done here");
    EXPECT_FALSE(stdfs::exists(count));
}

}  // namespace
