/*
 * Runs the openssl program on files in the object's own TempDir to make a self-signed authority
 * and server certificates signed by it, and changes environment variables for a scope. The
 * constructor writes the authority's certificate and key, and each issue() call signs with them.
 * The paths handed out are good only while the TestCa lives.
 */
#include "test_ca.hpp"

#include <cstdlib>
#include <stdexcept>

#include "child_process.hpp"

namespace qvn::test {
namespace {

constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = qvn test authority
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

// After the insert, args.at(1) is the subcommand, so a failure reads "openssl req failed".
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  if (run_program(args) != 0) throw std::runtime_error("openssl " + args.at(1) + " failed");
}

// -nodes leaves the key unencrypted, so openssl asks for no passphrase.
std::vector<std::string> new_ec_key(const std::filesystem::path& key) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string()};
}

}  // namespace

// dir_ is declared before cert_ and key_, so the folder exists when their paths are built from it.
TestCa::TestCa() : cert_(dir_ / "ca.pem"), key_(dir_ / "ca.key") {
  const auto config = dir_.write("ca.cnf", kConfig);
  std::vector<std::string> args{"req", "-x509", "-config", config.string(), "-extensions", "ca_ext", "-days", "2",
                                "-out", cert_.string()};
  const auto key = new_ec_key(key_);
  args.insert(args.end(), key.begin(), key.end());
  openssl(args);
}

TestCa::Leaf TestCa::issue(const std::vector<std::string>& alt_names) {
  // The counter keeps leaves apart in the shared folder: leaf1, then leaf2.
  const std::string stem = "leaf" + std::to_string(++issued_);
  Leaf leaf{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  const auto csr = dir_ / (stem + ".csr");
  std::vector<std::string> req{"req", "-new", "-subj", "/CN=qvn test server", "-out", csr.string()};
  const auto key = new_ec_key(leaf.key);
  req.insert(req.end(), key.begin(), key.end());
  openssl(req);

  std::string ext =
      "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
      "authorityKeyIdentifier = keyid\n";
  if (!alt_names.empty()) {
    ext += "subjectAltName = ";
    for (std::size_t i = 0; i < alt_names.size(); ++i) ext += (i ? "," : "") + alt_names[i];
    ext += "\n";
  }
  const auto ext_file = dir_.write(stem + ".ext", ext);
  openssl({"x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(), "-CAcreateserial",
           "-days", "2", "-extfile", ext_file.string(), "-out", leaf.cert.string()});
  return leaf;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied first, because setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name, std::nullopt_t) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // An empty old_ means the variable was unset, which differs from set to "".
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace qvn::test
