/*
 * Turns a probed HostProfile into a DeployPlan of command texts in one of three branches. Windows
 * hosts get PowerShell commands and a background Start-Process. Linux hosts that allow it get a
 * systemd unit, written with tee and enabled with systemctl; all others get a nohup fallback. The
 * anonymous helpers quote for the POSIX shell (word) and for PowerShell (ps_quote), and strip
 * control bytes from text placed in a unit file. Nothing runs here; env_cmd expects env_file_text
 * on its standard input.
 */
#include "cluster/strategy.hpp"

#include "cluster/deploy_files.hpp"
#include "platform/subprocess.hpp"

namespace vesko::cluster::deploy {
namespace {

std::string word(std::string_view text) {
    std::string out;
    subprocess::quote_arg(text, out);
    return out;
}

// Replaces each byte below 0x20 and DEL with '?', so a node id holding a newline cannot end the
// Description line and add unit directives.
std::string without_controls(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

// PowerShell single-quoted string: "'" doubled.
std::string ps_quote(std::string_view text) {
    // For example, O'Neil becomes 'O''Neil'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string env_file_text(std::string_view worker_token) {
    std::string out = std::string(kTokenVariable) + "=";
    subprocess::quote_arg(worker_token, out);  // read by sh (".") and by systemd alike
    return out + "\n";
}

std::string remote_path_word(std::string_view path) {
    if (path == "~") return "~";
    // "~/a b" gives ~/ followed by the rest as one quoted word, and "~/" alone stays "~/".
    if (path.substr(0, 2) == "~/") return path.size() == 2 ? std::string("~/") : "~/" + word(path.substr(2));
    return word(path);
}

DeployPlan plan_host_deploy(const HostProfile& host, std::string_view node_id, std::string_view install_override,
                            std::string_view base_name, std::int32_t port, std::string_view worker_token,
                            bool allow_systemd, std::string_view sandbox) {
    DeployPlan plan;
    const std::string port_text = std::to_string(port);
    const bool token = !worker_token.empty();

    if (host.os == OsKind::windows) {
        plan.windows = true;
        std::string home = host.home;
        // Backslashes become slashes so the home joins with "/" like the other folder choices.
        for (char& c : home) {
            if (c == '\\') c = '/';
        }
        // Order of choice: the override, then ProgramData for an admin, then <home>/.vesko, then
        // the public folder.
        if (!install_override.empty()) plan.install_dir = install_override;
        else if (host.admin) plan.install_dir = "C:/ProgramData/vesko";
        else if (!home.empty()) plan.install_dir = home + "/.vesko";
        else plan.install_dir = "C:/Users/Public/vesko";
        plan.executable_path = plan.install_dir + "/" + std::string(base_name) + ".exe";
        const std::string dir = ps_quote(plan.install_dir);
        plan.mkdir_cmd = "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force " + dir + " | Out-Null\"";
        // A PowerShell array for -ArgumentList: port 7070 gives '--worker-serve','7070'.
        std::string args = "'--worker-serve','" + port_text + "'";
        if (!sandbox.empty()) args += ",'--sandbox'," + ps_quote(sandbox);
        const std::string env_file = ps_quote(plan.install_dir + "/worker.env");
        std::string load;
        if (token) {
            // $input is the piped standard input, so the token reaches the file without appearing
            // on a command line.
            plan.env_cmd = "powershell -NoProfile -Command \"$input | Set-Content -Path " + env_file + "\"";
            // Each line is split at its first "=" into a name and a value and set as a process
            // variable before Start-Process, so the worker started next inherits it.
            load = "Get-Content " + env_file +
                   " | ForEach-Object { $k,$v = $_ -split '=',2; Set-Item -Path ('env:' + $k) -Value $v }; ";
        }
        plan.start_cmd = "powershell -NoProfile -Command \"" + load + "Start-Process -WindowStyle Hidden " +
                         ps_quote(plan.executable_path) + " -ArgumentList " + args + "\"";
        plan.method = std::string(host.admin ? "admin" : "user") + " Start-Process (background)";
        if (!host.admin) plan.note = "no admin: user-local install, no Windows service";
        return plan;
    }

    // uid 0 only; the unprobed default of -1 counts as not root.
    const bool root = host.uid == 0;
    // /usr/local/bin needs both root and a writable system folder; the last choice leaves
    // "~/.vesko" for the remote shell to expand.
    if (!install_override.empty()) plan.install_dir = install_override;
    else if (root && host.syswrite) plan.install_dir = "/usr/local/bin";
    else if (!host.home.empty()) plan.install_dir = host.home + "/.vesko";
    else plan.install_dir = "~/.vesko";
    plan.executable_path = plan.install_dir + "/" + std::string(base_name);
    const std::string dir = remote_path_word(plan.install_dir);
    const std::string exe = remote_path_word(plan.executable_path);
    plan.mkdir_cmd = "mkdir -p -- " + dir;
    plan.post_cmd = "chmod +x -- " + exe;

    std::string args = "--worker-serve " + port_text;
    if (!sandbox.empty()) args += " --sandbox " + word(sandbox);

    // A unit is used only when it is allowed, systemd is present and the login is root or may use
    // sudo; every other case falls through to nohup.
    if (allow_systemd && host.systemd && (root || host.sudo)) {
        const std::string s = root ? "" : "sudo ";
        const std::string unit = "qeb-worker-" + sanitize_name(node_id);
        const std::string env_path = "/etc/vesko/" + unit + ".env";
        // The unit names the executable by its full path: a "~/" folder is
        // the login's home, which the remote shell fills in ("$HOME").
        std::string exec_path = plan.executable_path;
        std::string unit_exec;
        std::string text = "[Unit]\nDescription=Vesko worker (" + without_controls(node_id) +
                           ")\nAfter=network-online.target\n\n[Service]\nType=simple\nExecStart=";
        std::string tail = " --worker-serve " + port_text;
        if (!sandbox.empty()) tail += " --sandbox " + unit_word(sandbox, true);
        tail += "\n";
        if (token) tail += "EnvironmentFile=" + env_path + "\n";
        tail += "Restart=on-failure\nRestartSec=3\n\n[Install]\nWantedBy=multi-user.target\n";
        std::string unit_text;
        // A unit file gets no shell expansion, so for "~/.vesko/x" printf's middle argument is the
        // remote shell's $HOME joined with "/" and the quoted ".vesko/x".
        if (exec_path.substr(0, 2) == "~/") {
            // printf prints the three parts; the middle one is "$HOME"/rest.
            unit_text = "printf '%s%s%s' " + word(text) + " \"$HOME\"/" + word(unit_word(exec_path.substr(2), true)) +
                        " " + word(tail);
        } else {
            unit_text = "printf '%s' " + word(text + unit_word(exec_path, true) + tail);
        }
        // tee runs under sudo so the root-owned unit path is writable, which a plain shell
        // redirect would not be; daemon-reload comes before enable so systemd knows the new unit.
        plan.start_cmd = unit_text + " | " + s + "tee " + word("/etc/systemd/system/" + unit + ".service") +
                         " >/dev/null && " + s + "systemctl daemon-reload && " + s + "systemctl enable --now " +
                         word(unit);
        if (token) {
            // install makes /etc/vesko owner-only, and umask 077 inside the sudo'd shell creates
            // the env file owner-only before cat writes the token.
            plan.env_cmd = s + "install -d -m 0700 /etc/vesko && " + s + "sh -c " +
                           word("umask 077 && cat > " + word(env_path));
        }
        plan.method = std::string("systemd (") + (root ? "root" : "sudo") + ") durable";
        return plan;
    }

    const std::string env_path = remote_path_word(plan.install_dir + "/worker.env");
    std::string load;
    if (token) {
        // umask 077 before the redirect creates worker.env readable by the owner only.
        plan.env_cmd = "umask 077 && cat > " + env_path;
        // set -a exports every variable the file assigns, so the nohup'd worker inherits the
        // token.
        load = "set -a && . " + env_path + " && set +a && ";
    }
    // Only the worker goes to the background, its streams away from ssh's:
    // a backgrounded list ("a && b &") runs in a subshell that bash keeps
    // waiting on the worker with ssh's output open, so ssh would not return.
    plan.start_cmd = load + "{ nohup " + exe + " " + args + " > " +
                     remote_path_word(plan.install_dir + "/worker.log") + " 2>&1 < /dev/null & }";
    plan.method = std::string(root ? "root" : "user") + " nohup (background)";
    // A root login with systemd lands here only when systemd is not allowed, and then gets no
    // note.
    if (!root) plan.note = "no root: user-local install, nohup (no auto-restart)";
    else if (allow_systemd && !host.systemd) plan.note = "no systemd on host: nohup fallback";
    return plan;
}

}  // namespace vesko::cluster::deploy
