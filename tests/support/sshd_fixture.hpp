// An OpenSSH server on loopback for a test: its own configuration, host key,
// port and authorised key, started by the test (never the system's sshd) and
// ended when the object goes. Logins go to a non-root test user, created
// here when missing (the tests run as root); the client side is an ssh
// configuration with strict host-key checking against the fixture's own
// known_hosts, in batch mode, so nothing ever prompts.
//
// The remote side finds the programs of `remote_bin()` first on its PATH
// (the authorised key sets PATH and HOME through sshd's user environment),
// so a test places its worker there, for example the vesko binary copied in
// as `vesko_agent`. Everything the test user must read lives in the
// fixture's folder, which every user may enter, so nothing depends on the
// modes of folders above the checkout.
//
// The test user's login shell runs every remote command, so a test can show
// that what it sends works under each shell a host may give its logins:
// each shell has a test user of its own ("/bin/sh": kSshTestUser), so
// fixtures for different shells can run side by side.
//
// `shim_dir()` holds `ssh` and `scp` scripts that add `-F <config>`: a test
// that drives a program calling plain `ssh` puts it first on PATH. Hosts:
// `host()` and the aliases "node1" to "node4" all reach this server.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_server.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::testing {

inline constexpr const char* kSshTestUser = "vesko-ssh-test";

// The test user whose login shell is `login_shell`.
inline std::string ssh_test_user(const std::string& login_shell) {
    if (login_shell == "/bin/sh") return kSshTestUser;
    return "vesko-ssh-" + std::filesystem::path(login_shell).filename().string();
}

class SshdFixture {
public:
    explicit SshdFixture(std::string login_shell = "/bin/sh")
        : dir_(tmp_.path()), shell_(std::move(login_shell)), user_(ssh_test_user(shell_)) {
        namespace fs = std::filesystem;
        if (!fs::exists("/usr/sbin/sshd") || !have_program("ssh") || !have_program("ssh-keygen")) {
            ADD_FAILURE() << "the sshd fixture needs openssh-server and openssh-client (scripts/setup.sh installs them)";
            return;
        }
        if (!std::filesystem::exists(shell_)) {
            ADD_FAILURE() << "the sshd fixture needs the login shell " << shell_;
            return;
        }
        if (!ensure_user()) return;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "shim");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "work");
        chown_to_user(dir_ / "home");
        chown_to_user(dir_ / "work");
        if (!keygen("host_key") || !keygen("client_key")) return;
        fs::create_directories("/run/sshd");  // sshd's privilege-separation folder

        port_ = free_port();
        const std::string d = dir_.string();
        write_text(dir_ / "authorized_keys", "environment=\"PATH=" + d + "/bin:/usr/bin:/bin\",environment=\"HOME=" + d +
                                                 "/home\" " + read_text(dir_ / "client_key.pub"));
        write_text(dir_ / "sshd_config",
                   "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                       "/host_key\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                       "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin no\n"
                       "PermitUserEnvironment yes\nAllowUsers " + user_ +
                       "\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\nMaxStartups 64:30:128\nMaxSessions 64\n");
        write_text(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + read_text(dir_ / "host_key.pub"));
        write_text(dir_ / "ssh_config",
                   "Host " + host() + " node1 node2 node3 node4\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                       "\n  User " + user_ + "\n  IdentityFile " + d +
                       "/client_key\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking yes\n"
                       "  UserKnownHostsFile " + d + "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                       "  ConnectTimeout 10\n  LogLevel ERROR\n");
        for (const char* program : {"ssh", "scp"}) {
            const fs::path shim = dir_ / "shim" / program;
            write_text(shim, std::string("#!/bin/sh\nexec /usr/bin/") + program + " -F " + sh_quote(config()) + " \"$@\"\n");
            fs::permissions(shim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }

        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const std::string cfg = (dir_ / "sshd_config").string();
            const std::string log = (dir_ / "sshd.log").string();
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", log.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!port_open(port_) && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready_ = port_open(port_);
        EXPECT_TRUE(ready_) << "sshd did not start on port " << port_ << ": " << read_text(dir_ / "sshd.log");
    }

    ~SshdFixture() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, WNOHANG);
        }
    }

    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // The login of every connection, and its shell.
    const std::string& user() const { return user_; }
    const std::string& login_shell() const { return shell_; }
    // The host name the configuration knows.
    std::string host() const { return "vesko-test-sshd"; }
    std::string config() const { return (dir_ / "ssh_config").string(); }
    // Arguments that make a plain ssh use this fixture.
    std::vector<std::string> ssh_args() const { return {"-F", config()}; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path remote_bin() const { return dir_ / "bin"; }
    // A folder the test user owns.
    std::filesystem::path work_dir() const { return dir_ / "work"; }
    std::filesystem::path shim_dir() const { return dir_ / "shim"; }
    std::string log() const { return read_text(dir_ / "sshd.log"); }

    // Copies a program into remote_bin() under `name`, executable by all.
    void install_remote_program(const std::filesystem::path& program, const std::string& name) const {
        namespace fs = std::filesystem;
        fs::copy_file(program, dir_ / "bin" / name, fs::copy_options::overwrite_existing);
        fs::permissions(dir_ / "bin" / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    }

private:
    // The test user: a system account whose home is "/" (sshd changes into
    // it before the key's HOME applies; nothing is written there) and whose
    // password field is not locked ("*": no password login, but sshd lets a
    // key in, which it does not for a locked "!" account).
    bool ensure_user() const {
        if (::getpwnam(user_.c_str()) == nullptr) {
            if (::geteuid() != 0) {
                ADD_FAILURE() << "the sshd fixture needs the user " << user_ << " (run once as root to create it)";
                return false;
            }
            const auto made = run_command("useradd --system -M -d / -s " + sh_quote(shell_) + " " + user_ + " 2>&1");
            if (::getpwnam(user_.c_str()) == nullptr) {
                ADD_FAILURE() << "useradd " << user_ << " failed: " << made.out;
                return false;
            }
        }
        if (::geteuid() == 0) {
            run_command("usermod -d / -p '*' " + user_ + " >/dev/null 2>&1");
            if (const passwd* pw = ::getpwnam(user_.c_str()); pw != nullptr && shell_ != pw->pw_shell)
                run_command("usermod -s " + sh_quote(shell_) + " " + user_ + " >/dev/null 2>&1");
        }
        const passwd* pw = ::getpwnam(user_.c_str());
        if (pw == nullptr || shell_ != pw->pw_shell) {
            ADD_FAILURE() << "the login shell of " << user_ << " is not " << shell_;
            return false;
        }
        return true;
    }

    void chown_to_user(const std::filesystem::path& path) const {
        if (const passwd* pw = ::getpwnam(user_.c_str())) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    }

    bool keygen(const std::string& name) {
        const auto made = run_command("ssh-keygen -q -t ed25519 -N '' -C vesko-test -f " + sh_quote((dir_ / name).string()) +
                                      " 2>&1");
        if (made.status != 0) ADD_FAILURE() << "ssh-keygen failed: " << made.out;
        std::filesystem::permissions(dir_ / (name + ".pub"),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
        return made.status == 0;
    }

    TempDir tmp_;
    std::filesystem::path dir_;
    std::string shell_;
    std::string user_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace vesko::testing
