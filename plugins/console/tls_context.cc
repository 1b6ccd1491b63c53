/*
 * Builds the console's TLS server context and, when asked for a self-signed pair, first makes the
 * two PEM files it is built from. makeTlsContext drives the rest: makePair and writeWhole run only
 * when a file of that pair is missing, then both files are read back from disk through readPem, so
 * new and existing files pass the same checks. The certificate is loaded before the key so that
 * the two can be compared. Failures come back as text in TlsSetup::error rather than as exceptions
 * from the file and key checks, with OpenSSL's reason taken from its error queue.
 */
#include "tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace admin {
namespace ssl = boost::asio::ssl;

namespace {

// Bounds the buffer readPem sizes from fstat. 1 << 20 is 1048576 bytes, and a file of exactly that
// size still passes.
constexpr size_t kMaxPemFile = 1 << 20;
constexpr long kValidDays = 3650;

// A file read whole; `error` says why not.
struct FileText {
  std::string text;
  std::string error;
  // Permission bits of the file that was opened. They stay 0 when readPem fails before reading, so
  // look at `error` first.
  unsigned mode = 0;
};

FileText readPem(const std::string& path) {
  FileText f;
  // Not blocking: a FIFO in place of a file must not hold the start up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.error = std::string("cannot open: ") + strerror(errno);
    return f;
  }
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    f.error = "not a regular file";
    return f;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPemFile) {
    close(fd);
    f.error = "larger than " + std::to_string(kMaxPemFile) + " bytes: no PEM file";
    return f;
  }
  f.mode = st.st_mode & 07777;
  f.text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return fewer bytes than asked, so it repeats until the size seen by fstat is filled.
  // An end of file before that is an error, as the rest of the buffer would be zero bytes. An
  // empty file skips the loop and returns empty text without an error, which the PEM parser then
  // refuses.
  while (got < f.text.size()) {
    const ssize_t n = read(fd, &f.text[got], f.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      f.error = n < 0 ? std::string("cannot read: ") + strerror(errno) : "shrank while read";
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return f;
}

// The reason OpenSSL gives for its latest error ("no start line (PEM
// routines)"), or `fallback` when it gave none; clears the queue.
std::string opensslReason(const std::string& fallback) {
  const unsigned long e = ERR_peek_last_error();
  std::string text = fallback;
  // Some error codes have no reason text; the fallback then stands.
  if (const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr) {
    text = reason;
    if (const char* lib = ERR_lib_error_string(e)) text += std::string(" (") + lib + ")";
  }
  ERR_clear_error();
  return text;
}

// Gives the SHA-256 digest as upper case hex pairs joined by colons: bytes 0xAB 0xCD become
// "AB:CD", and the full 32 bytes make 95 characters. Empty when the digest fails.
std::string hexFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string timeText(const ASN1_TIME* t) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return "?";
  ASN1_TIME_print(b, t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before BIO_free.
  std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return text;
}

// Writes `text` to `path` through a file beside it renamed over it.
std::string writeWhole(const std::string& path, const std::string& text, mode_t mode) {
  const std::string fresh = path + ".new";
  // Clears a leftover from an interrupted run; O_EXCL would otherwise fail on it.
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "cannot create " + fresh + ": " + strerror(errno);
  // The umask may have taken bits from the mode given to open; this sets it exactly.
  fchmod(fd, mode);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Synced before the rename, so that the name does not come to point at contents that have not
  // reached the disk.
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !synced || !closed || rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string why = strerror(errno);
    unlink(fresh.c_str());
    return "cannot write " + path + ": " + why;
  }
  return {};
}

// Runs an OpenSSL PEM writer on a memory BIO and returns what it wrote. Failure gives an empty
// string, which makePair tests for. The void pointer lets one helper serve both certificate and
// key, through lambdas without captures.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  std::string text;
  if (write(b, object) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n > 0) text.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return text;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject here, as it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so that key must be set before this is called.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// A new EC P-256 key and a self-signed certificate for it, as PEM texts.
std::string makePair(const TlsFiles& files, std::string& certPem, std::string& keyPem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  BIGNUM* serial = BN_new();
  std::string error;
  const std::string host = files.hostName.empty() ? "localhost" : files.hostName;
  std::string names = "DNS:" + host;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(files.address, ec);
  if (!ec && !address.is_unspecified()) names += ",IP:" + address.to_string();
  X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  // The chain stops at its first failure, so the null checks must lead and the signature, which
  // covers all the fields, must come last. Version 2 means X.509 v3, since the count starts at 0,
  // and extensions need v3. A serial of 127 bits stays positive and within the 20 bytes allowed.
  // The start lies 3600 seconds back, so a client whose clock runs up to an hour slow still
  // accepts it.
  const bool ok =
      key != nullptr && cert != nullptr && serial != nullptr && subject != nullptr &&
      X509_set_version(cert, 2) == 1 &&
      BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert), kValidDays, 0, nullptr) != nullptr &&
      X509_set_pubkey(cert, key) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, subject) == 1 &&
      addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(cert, NID_ext_key_usage, "serverAuth") &&
      addExtension(cert, NID_subject_key_identifier, "hash") &&
      addExtension(cert, NID_subject_alt_name, names) && X509_sign(cert, key, EVP_sha256()) > 0;
  if (ok) {
    certPem = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
    keyPem = pemOf(
        [](BIO* b, void* k) {
          return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                          nullptr);
        },
        key);
  }
  if (!ok || certPem.empty() || keyPem.empty()) {
    error = "cannot make a self-signed certificate: " + opensslReason("no reason given");
  }
  // These accept null, so one exit serves every failure above. `subject` belongs to the
  // certificate and is not freed on its own.
  BN_free(serial);
  X509_free(cert);
  EVP_PKEY_free(key);
  return error;
}

}  // namespace

std::string hostName() {
  // Zeroed and filled to one byte less than its size, so the name stays terminated even if it is
  // cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

TlsSetup makeTlsContext(const TlsFiles& files) {
  TlsSetup r;
  // Errors left in this thread's queue by earlier calls would otherwise show up as the reason for
  // a failure here.
  ERR_clear_error();
  const std::string certName = files.selfSigned ? std::string(kSelfSignedCert) : "console.tls_cert " + files.cert;
  const std::string keyName = files.selfSigned ? std::string(kSelfSignedKey) : "console.tls_key " + files.key;
  const std::string certPath = files.selfSigned ? kSelfSignedCert : files.cert;
  const std::string keyPath = files.selfSigned ? kSelfSignedKey : files.key;

  // One missing file is enough to replace both, since a certificate fits only the key it was made
  // for.
  if (files.selfSigned && (access(certPath.c_str(), F_OK) != 0 || access(keyPath.c_str(), F_OK) != 0)) {
    std::string certPem, keyPem;
    r.error = makePair(files, certPem, keyPem);
    if (r.error.empty()) r.error = writeWhole(keyPath, keyPem, 0600);
    if (r.error.empty()) r.error = writeWhole(certPath, certPem, 0600);
    if (!r.error.empty()) return r;
    r.made = true;
  }

  const FileText cert = readPem(certPath);
  if (!cert.error.empty()) {
    r.error = certName + ": " + cert.error;
    return r;
  }
  const FileText key = readPem(keyPath);
  if (!key.error.empty()) {
    r.error = keyName + ": " + key.error;
    return r;
  }
  // Any group or other bit refuses the key: 0640 & 077 is 040, while 0600 and 0400 give 0. The
  // self-signed key goes through this check too.
  if ((key.mode & 077) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", key.mode & 07777u);
    r.error = keyName + " may be read by others (mode " + mode +
              "): the key is not used until only its owner may read it (chmod 600)";
    return r;
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    r.error = "cannot limit TLS to versions 1.2 and 1.3: " + opensslReason("no reason given");
    return r;
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  // The first certificate in the file becomes the server's own and the others are sent as its
  // chain, so their order in the file matters.
  ctx->use_certificate_chain(boost::asio::buffer(cert.text), ec);
  if (ec) {
    r.error = certName + ": not a PEM certificate: " + opensslReason(ec.message());
    return r;
  }
  ctx->use_private_key(boost::asio::buffer(key.text), ssl::context::pem, ec);
  if (ec) {
    // Taken once into a variable because opensslReason empties the queue. The message in `ec`
    // stands in when the queue holds nothing.
    const std::string reason = opensslReason(ec.message());
    // A key of another certificate reads fine and fails the match.
    r.error = reason.find("mismatch") != std::string::npos
                  ? keyName + " is not the key of the certificate in " + certName + ": " + reason
                  : keyName + ": not a PEM private key: " + reason;
    return r;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    r.error = keyName + " is not the key of the certificate in " + certName + ": " +
              opensslReason("key values mismatch");
    return r;
  }
  // Borrowed from the context, so it must not be freed here.
  X509* leaf = SSL_CTX_get0_certificate(native);
  if (leaf == nullptr) {
    r.error = certName + ": no certificate";
    return r;
  }
  r.fingerprint = hexFingerprint(leaf);
  // The comparison gives 0 for a date it cannot read, which raises neither warning. Warnings do
  // not stop the context from being returned.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    r.warnings.push_back(certName + " expired on " + timeText(X509_get0_notAfter(leaf)) +
                         ": browsers will refuse it");
  } else if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    r.warnings.push_back(certName + " is valid only from " + timeText(X509_get0_notBefore(leaf)) +
                         ": browsers will refuse it until then (or the clock is wrong)");
  }
  ERR_clear_error();
  // Set last, so each early return above leaves the context null beside its error.
  r.context = std::move(ctx);
  return r;
}

}  // namespace admin
