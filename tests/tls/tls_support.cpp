// Certificates and openssl child processes for the TLS suites.
#include "tls/tls_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/test_support.h"

// Makes a throwaway set of certificates with the openssl command line and drives child processes
// through pipes. The set is built on the first TestPki::Get, shared by later calls, and its
// directory is removed when the process's statics are destroyed. A Child collects what its process
// prints in one growing buffer, which ReadUntil and Wait both feed; its destructor kills and reaps
// a process that was not waited for.
extern char** environ;

namespace norv_test {
namespace {

// Runs in dir, so commands can use bare file names; their output is appended to pki.log there. On
// failure the reason holds the command.
bool Run(const std::string& dir, const std::string& command, std::string* reason) {
    std::string line = "cd '" + dir + "' && " + command + " >>pki.log 2>&1";
    if (std::system(line.c_str()) != 0) {
        *reason = "openssl failed: " + command;
        return false;
    }
    return true;
}

// Returns the command's standard output without trailing line ends, so it can be compared or
// joined directly; if the pipe can't be opened the result is empty.
std::string Slurp(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Holds either the finished set or the reason there is none. The scratch directory lives as long
// as this object.
struct Made {
    std::unique_ptr<TestPki> pki;
    std::string reason;
    ~Made() {
        if (pki) {
            std::string line = "rm -rf '" + pki->dir_ + "'";
            int ignored = std::system(line.c_str());
            (void)ignored;
        }
    }
};

Made* MakeAll() {
    auto* made = new Made;
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        made->reason = "openssl (the command line tool) is not installed";
        return made;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/norv-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        made->reason = "no scratch directory";
        return made;
    }
    auto pki = std::make_unique<TestPki>();
    pki->dir_ = pattern;
    // With -nodes the keys are stored unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    auto ca = [&](const std::string& name) {
        return Run(pki->dir_,
                   "openssl req -x509 " + ec + " -keyout " + name + ".key -subj '/CN=" + name +
                       "' -days 30 -out " + name + ".crt",
                   &made->reason);
    };
    // Makes a key and a signing request, then has the issuer sign it. The alternative names go in
    // through an extension file at the signing step; an empty san leaves them out.
    auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& days,
                    const std::string& san) {
        std::string ext = san.empty() ? "" : " -extfile " + name + ".ext";
        if (!san.empty()) {
            // The temporary stream closes at the end of this statement, so the file is complete
            // before openssl reads it.
            std::ofstream(pki->dir_ + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        }
        return Run(pki->dir_,
                   "openssl req -new " + ec + " -keyout " + name + ".key -subj '/CN=" + name +
                       "' -out " + name + ".csr",
                   &made->reason) &&
               Run(pki->dir_,
                   "openssl x509 -req -in " + name + ".csr -CA " + issuer + ".crt -CAkey " +
                       issuer + ".key -CAcreateserial -days " + days + ext + " -out " + name +
                       ".crt",
                   &made->reason);
    };
    if (ca("ca") && ca("other-ca") && leaf("server", "ca", "30", "IP:127.0.0.1,DNS:localhost") &&
        leaf("client", "ca", "30", "") && leaf("expired", "ca", "-1", "IP:127.0.0.1") &&
        leaf("other", "other-ca", "30", "IP:127.0.0.1") &&
        leaf("elsewhere", "ca", "30", "IP:127.0.0.9,DNS:elsewhere.test")) {
        made->pki = std::move(pki);
    } else {
        // made->pki is still null here, so ~Made would not remove the directory.
        std::string line = "rm -rf '" + pki->dir_ + "'";
        int ignored = std::system(line.c_str());
        (void)ignored;
    }
    return made;
}

}  // namespace

// The static is initialised once, even with concurrent callers, and a failure is remembered as
// well: later calls return null with the same reason. The static keeps ownership of the result.
const TestPki* TestPki::Get(std::string* reason) {
    static std::unique_ptr<Made> made(MakeAll());
    *reason = made->reason;
    return made->pki.get();
}

// An empty name leaves the certificate and key unset, for a side that presents none. The CA file
// is ca.crt whatever the name, so "other", signed by other-ca, does not chain to it.
norv::IPCTlsOptions TestPki::Options(const std::string& name, int verify) const {
    norv::IPCTlsOptions options;
    if (!name.empty()) {
        options.certificateFile = Path(name + ".crt");
        options.keyFile = Path(name + ".key");
    }
    options.caFile = Path("ca.crt");
    options.verifyPeer = verify;
    return options;
}

// Builds the text form of a peer's identity; for "server" it is "sha256=", the fingerprint, then
// ";subject=CN=server".
std::string TestPki::Identity(const std::string& name) const {
    std::string file = Path(name + ".crt");
    std::string subject = Slurp("openssl x509 -in '" + file +
                                "' -noout -subject -nameopt RFC2253 | sed 's/^subject=//'");
    return "sha256=" + Fingerprint(name) + ";subject=" + subject;
}

// sed drops everything up to the equals sign and then the colons, so "...=AB:CD" becomes "ABCD".
std::string TestPki::Fingerprint(const std::string& name) const {
    return Slurp("openssl x509 -in '" + Path(name + ".crt") +
                 "' -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g'");
}

bool TestPki::Run(const std::string& command, std::string* reason) const {
    return norv_test::Run(dir_, command, reason);
}

Child::Child(const std::vector<std::string>& argv, bool errors) {
    Spawn(argv, errors, "/dev/null");
}

Child::Child(const std::vector<std::string>& argv, const std::string& errorFile) {
    Spawn(argv, false, errorFile);
}

void Child::Spawn(const std::vector<std::string>& argv, bool errors, const std::string& errorFile) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other spawned processes, where a stray write
    // end would hold back end-of-file. The dup2 actions below give the child its own copies
    // without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errors) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The pointers borrow argv's strings, which outlive the spawn call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid;
    // Returns an error number rather than setting errno; on failure pid_ is left as it was.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: while it held out[1], reading out_
    // would never reach end-of-file.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

// Wait sets pid_ to -1 once it has reaped the child, so a process id that may have been reused is
// not signalled here.
Child::~Child() {
    CloseInput();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
        close(out_);
    }
}

// A pipe may take only part of the bytes, so this loops until the rest is written; it can block
// while the child does not read.
bool Child::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives the child end-of-file on its standard input. Later calls do nothing, so the destructor can
// call it again.
void Child::CloseInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// The predicate sees all output gathered so far, including that from earlier calls, and is tested
// before any waiting. Returns false when the budget runs out, or when the output ends without
// satisfying it.
bool Child::ReadUntil(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        if (done(output_)) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // A timeout or an interrupted poll goes round again, where the remaining time is
            // worked out afresh.
            continue;
        }
        char buffer[65536];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return done(output_);  // The child ended.
        }
    }
}

// Returns the exit status, 128 if the child did not exit normally, or -1 if the budget ran out or
// there is no child to wait for. Output is drained meanwhile, so a child that prints a lot does
// not block on a full pipe and fail to exit.
int Child::Wait(std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    bool outputEnded = out_ < 0;
    while (pid_ > 0) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return -1;
        }
        // Its output is watched until it ends (poll would return at once from then on); after
        // that, only the exit is waited for, in slices of 10 ms.
        pollfd p{outputEnded ? -1 : out_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n > 0) {
                output_.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                outputEnded = true;
            }
        }
    }
    return -1;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The socket is
// closed again, so the number is not reserved; 0 means failure.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// The channel is local, so the listener it opens lasts only until this returns. Failures are not
// reported to the caller.
void StartHandshakePool(const TestPki& pki) {
    norv::IPCPacketChannel channel;
    norv::IPCTlsOptions options = pki.Options("server", norv::kTlsVerifyNone);
    if (channel.SetTls(&options)) {
        channel.CreateServer(0, "127.0.0.1");
    }
}

}  // namespace norv_test
