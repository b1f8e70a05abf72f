// Fixtures of the TLS suites: certificates made with the openssl command line in a scratch
// directory (ECDSA P-256), and openssl s_client / s_server run as child processes.
#ifndef NORV_TESTS_TLS_TLS_SUPPORT_H
#define NORV_TESTS_TLS_TLS_SUPPORT_H

#include <norv/ipc.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace norv_test {

// The certificates of the suite, made once per test program in a directory of its own (removed
// at exit). Every leaf is signed by ca, but for other (signed by other-ca):
//   server        CN=server, SAN IP:127.0.0.1 DNS:localhost
//   client        CN=client
//   expired       CN=expired, expired yesterday
//   other         CN=other, signed by a CA nobody trusts
//   elsewhere     CN=elsewhere, SAN IP:127.0.0.9 DNS:elsewhere.test (a wrong name for us)
class TestPki {
  public:
    // The certificates, or null when openssl is missing or failed (why: in *reason).
    static const TestPki* Get(std::string* reason);

    std::string Path(const std::string& file) const { return dir_ + "/" + file; }
    // Options with name.crt / name.key and ca.crt.
    norv::IPCTlsOptions Options(const std::string& name, int verify = kVerifyRequired) const;
    // The "sha256=HEX;subject=..." of name.crt as openssl prints it.
    std::string Identity(const std::string& name) const;
    // The SHA-256 fingerprint of name.crt in upper-case hex, as openssl prints it.
    std::string Fingerprint(const std::string& name) const;
    // Runs a shell command in the directory (its output goes to pki.log); false with the
    // command in *reason when it failed. For certificates and keys a test makes of its own.
    bool Run(const std::string& command, std::string* reason) const;

    static constexpr int kVerifyRequired = 2;
    std::string dir_;
};

// A child process with its stdin and stdout (stderr merged) on pipes. Killed and reaped by the
// destructor.
class Child {
  public:
    // errors: whether its stderr goes to the same pipe (else to /dev/null, or to the file
    // errorFile).
    explicit Child(const std::vector<std::string>& argv, bool errors = true);
    Child(const std::vector<std::string>& argv, const std::string& errorFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() const { return pid_ > 0; }
    bool Write(const std::string& bytes);
    void CloseInput();
    // Reads until done(output so far) holds or budget runs out; true when it held.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds budget);
    const std::string& output() const { return output_; }
    // Waits for the child to end within budget; its exit status, or -1.
    int Wait(std::chrono::milliseconds budget);

  private:
    void Spawn(const std::vector<std::string>& argv, bool errors, const std::string& errorFile);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// Starts the process's TLS handshake pool (it runs from the first TLS listener on, for the
// life of the process, with a wake pipe per thread) by making and closing a TLS listener, so
// that a test that counts descriptors or threads around a listener counts only its own.
void StartHandshakePool(const TestPki& pki);

// A port free on 127.0.0.1 at this moment (for s_server, which prints no port it chose); it
// may be taken by the time it is used, so a server started on it may fail to listen.
int FreePort();

}  // namespace norv_test

#endif  // NORV_TESTS_TLS_TLS_SUPPORT_H
