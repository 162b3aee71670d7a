#include "kelto_netns/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelto_core/sha256.hpp"
#include "kelto_netns/namespace.hpp"
#include "kelto_netns/run.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/child.hpp"

namespace kelto::testing::netns {

namespace {

using namespace std::chrono_literals;

std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "/usr/sbin/ip";
}

constexpr const char* kNearMac = "02:00:00:00:00:01";
constexpr const char* kOriginMac = "02:00:00:00:00:0a";

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The HTTPS origin's certificates: a test root (made for this run only) and
// a leaf it issues for the origin names and addresses.
class Certificates {
 public:
  bool write(const std::filesystem::path& dir) {
    EVP_PKEY* root_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* root = make(root_key, root_key, nullptr, "Kelto end-to-end test root", 1, true, "");
    std::string names;
    for (auto host : {kOriginHost, kTlsHost, kOtherHost, kProxyHost, kOrigin6Host}) {
      names += "DNS:" + std::string(host) + ",";
    }
    for (auto address : {kOriginV4, kOtherV4, kOriginV6, kOtherV6}) names += "IP:" + std::string(address) + ",";
    names.pop_back();
    X509* leaf = root ? make(leaf_key, root_key, root, std::string(kTlsHost), 2, false, names) : nullptr;
    const bool ok = root && leaf && pem(dir / "root.pem", [&](FILE* f) { return PEM_write_X509(f, root); }) &&
                    pem(dir / "leaf.pem", [&](FILE* f) { return PEM_write_X509(f, leaf); }) &&
                    pem(dir / "leaf.key", [&](FILE* f) {
                      return PEM_write_PrivateKey(f, leaf_key, nullptr, nullptr, 0, nullptr, nullptr);
                    });
    X509_free(leaf);
    X509_free(root);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(root_key);
    return ok;
  }

 private:
  static X509* make(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const std::string& common_name, long serial,
                    bool authority, const std::string& names) {
    if (!key || !issuer_key) return nullptr;
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions;
    if (authority) {
      extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}};
    } else {
      extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature"},
                    {NID_ext_key_usage, "serverAuth"},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"},
                    {NID_subject_alt_name, names}};
    }
    bool ok = true;
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      ok = ok && ext && X509_add_ext(c, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) {
      X509_free(c);
      return nullptr;
    }
    return c;
  }

  template <typename Write>
  static bool pem(const std::filesystem::path& path, Write write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = write(f) == 1;
    return std::fclose(f) == 0 && ok;
  }
};

}  // namespace

bool accepts(std::string_view address, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string text(address);
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (text.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    // A first SYN sent while the link is still coming up would wait out a
    // whole retransmission timeout (1 s); a fresh attempt every 50 ms doesn't.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool connected = false;
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        connected = true;
      } else if (errno == EINPROGRESS) {
        pollfd done{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&done, 1, 50) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                    error == 0;
      }
      ::close(fd);
    }
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::unique_ptr<OriginNetwork> OriginNetwork::start(const NetworkOptions& options, std::string* why) {
  std::unique_ptr<OriginNetwork> network(new OriginNetwork());
  std::string reason;
  if (!inside()) {
    reason = "the origin network is built only inside the test's namespaces (KELTO_TEST_IN_NETNS)";
  } else if (network->build(options, reason)) {
    return network;
  }
  if (why) *why = reason;
  return nullptr;
}

bool OriginNetwork::build(const NetworkOptions& options, std::string& why) {
  const std::string ip = ip_program();
  auto step = [&](const std::vector<std::string>& argv, std::string_view what) {
    if (run(argv) == 0) return true;
    why = std::string(what) + " failed";
    return false;
  };
  if (!step({ip, "link", "set", "lo", "up"}, "bringing up the loopback")) return false;

  // Names and resolver, for this process and every one it starts (the
  // origins' namespace shares this mount namespace).
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (auto [address, host] : {std::pair{kOriginV4, kOriginHost}, {kOriginV4, kTlsHost}, {kOtherV4, kOtherHost},
                               {kOtherV4, kProxyHost}, {kOriginV6, kOrigin6Host}}) {
    hosts += std::string(address) + " " + std::string(host) + "\n";
  }
  for (const auto& line : options.extra_hosts) hosts += line + "\n";
  for (auto [name, text] : {std::pair<std::string, std::string>{"hosts", hosts},
                            {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"}}) {
    const auto source = dir_ / name;
    const auto target = "/etc/" + name;
    if (!write_file(source, text) || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = "bind-mounting " + target + " failed";
      return false;
    }
    mounted_.push_back(target);
  }

  if (!Certificates().write(dir_.path())) {
    why = "making the test root and the origin's certificate failed";
    return false;
  }

  // The origins start alone in a network namespace of their own; binding
  // the wildcard address needs no interface yet.
  platform::SpawnOptions origin;
  origin.program = "/usr/bin/unshare";
  origin.args = {"-n",     "--",    KELTO_NETNS_ORIGIN,
                 "--cert", (dir_ / "leaf.pem").string(),
                 "--key",  (dir_ / "leaf.key").string(),
                 "--log",  (dir_ / "origin.log").string()};
  origin.environment.set("PATH", "/usr/bin:/bin");
  origin.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn(origin);
  if (!child) {
    why = "starting the origins failed";
    return false;
  }
  origin_pid_ = child->pid;
  pollfd ready{child->stdout_pipe.get(), POLLIN, 0};
  char line[16] = {};
  if (::poll(&ready, 1, 10000) != 1 || ::read(child->stdout_pipe.get(), line, sizeof line - 1) <= 0 ||
      std::string_view(line) != "ready\n") {
    why = "the origins never said they were ready";
    return false;
  }

  const std::string pid = std::to_string(origin_pid_);
  const std::vector<std::string> there = {"/usr/bin/nsenter", "-t", pid, "-n", ip};
  auto in_origins = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = there;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  const bool linked =
      step({ip, "link", "add", "e2e0", "address", kNearMac, "type", "veth", "peer", "name", "e2e1", "address",
            kOriginMac, "netns", pid},
           "creating the veth pair") &&
      step({ip, "addr", "add", std::string(kNearV4) + "/24", "dev", "e2e0"}, "addressing e2e0") &&
      step({ip, "-6", "addr", "add", std::string(kNearV6) + "/64", "dev", "e2e0", "nodad"}, "addressing e2e0") &&
      step({ip, "link", "set", "e2e0", "up"}, "bringing up e2e0") &&
      step(in_origins({"link", "set", "lo", "up"}), "bringing up the origins' loopback") &&
      step(in_origins({"addr", "add", std::string(kOriginV4) + "/24", "dev", "e2e1"}), "addressing e2e1") &&
      step(in_origins({"addr", "add", std::string(kOtherV4) + "/24", "dev", "e2e1"}), "addressing e2e1") &&
      step(in_origins({"-6", "addr", "add", std::string(kOriginV6) + "/64", "dev", "e2e1", "nodad"}),
           "addressing e2e1") &&
      step(in_origins({"-6", "addr", "add", std::string(kOtherV6) + "/64", "dev", "e2e1", "nodad"}),
           "addressing e2e1") &&
      step(in_origins({"link", "set", "e2e1", "up"}), "bringing up e2e1");
  if (!linked) return false;
  if (options.private_subnet &&
      !(step({ip, "addr", "add", "10.0.0.2/8", "dev", "e2e0"}, "addressing the private subnet") &&
        step(in_origins({"addr", "add", std::string(kPrivateV4) + "/8", "dev", "e2e1"}),
             "addressing the private subnet"))) {
    return false;
  }
  // IPv6 neighbour discovery on a fresh pair answers only after about a
  // second; fixed entries make both sides reachable at once.
  for (auto address : {kOriginV6, kOtherV6}) {
    if (!step({ip, "-6", "neigh", "replace", std::string(address), "lladdr", kOriginMac, "dev", "e2e0", "nud",
               "permanent"},
              "fixing the origins' neighbour entries")) {
      return false;
    }
  }
  if (!step(in_origins({"-6", "neigh", "replace", std::string(kNearV6), "lladdr", kNearMac, "dev", "e2e1", "nud",
                        "permanent"}),
            "fixing the near neighbour entry")) {
    return false;
  }
  std::vector<std::string_view> served{kOriginV4, kOtherV4, kOriginV6, kOtherV6};
  if (options.private_subnet) served.push_back(kPrivateV4);
  for (auto address : served) {
    if (!accepts(address, kHttpPort, 5s)) {
      why = "the origins did not answer at " + std::string(address);
      return false;
    }
  }
  return true;
}

OriginNetwork::~OriginNetwork() {
  if (origin_pid_ > 0) {
    ::kill(origin_pid_, SIGKILL);
    int status = 0;
    ::waitpid(origin_pid_, &status, 0);
  }
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string OriginNetwork::root_sha256() const {
  return kelto::sha256_hex(read_file(root_certificate())).value_or("");
}

std::vector<std::string> OriginNetwork::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "origin.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kelto::testing::netns
